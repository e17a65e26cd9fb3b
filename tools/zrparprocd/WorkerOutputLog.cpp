/*
 * Writes a worker's output to a file up to a byte limit and keeps a rolling tail of the latest
 * bytes in memory. Open resets every count. Close is also run by the destructor and by the next
 * Open; it adds the dropped-bytes note once and marks the file closed.
 */
#include "WorkerOutputLog.h"

#include "FdWrite.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

TZrWorkerOutputLog::~TZrWorkerOutputLog()
{
    Close();
}

bool TZrWorkerOutputLog::Open(const std::string& path, std::uint64_t limit, std::size_t tailBytes, std::string& reason)
{
    Close();
    // A link planted where the log goes is not followed: the log stays in
    // the daemon's directory.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    openError_ = fd_ < 0 ? errno : 0;
    if (fd_ < 0) {
        reason = "cannot create the output log " + path + ": " + std::strerror(openError_);
        return false;
    }
    limit_ = limit;
    tailBytes_ = tailBytes;
    total_ = written_ = dropped_ = 0;
    tail_.clear();
    return true;
}

void TZrWorkerOutputLog::Append(const char* data, std::size_t size)
{
    total_ += size;
    // With limit 100, 90 bytes written and 30 arriving, keep is 10 and the other 20 count as
    // dropped.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(size, limit_ - written_));
    // When no file is open or a write fails, limit_ falls to written_, so from then on every byte
    // is only counted.
    if (fd_ >= 0 && keep > 0 && ZrWriteAll(fd_, data, keep))
        written_ += keep;
    else if (keep > 0)
        limit_ = written_; // a file that fails once (disk full) gets nothing more
    dropped_ = total_ - written_;

    if (size >= tailBytes_) {
        tail_.assign(data + size - tailBytes_, tailBytes_);
    } else {
        tail_.append(data, size);
        if (tail_.size() > tailBytes_)
            tail_.erase(0, tail_.size() - tailBytes_);
    }
}

void TZrWorkerOutputLog::Close()
{
    if (fd_ < 0)
        return;
    if (dropped_ > 0) {
        const std::string note = "\n[" + std::to_string(dropped_) + " more bytes of output were not kept]\n";
        ZrWriteAll(fd_, note.data(), note.size());
    }
    close(fd_);
    fd_ = -1;
}
