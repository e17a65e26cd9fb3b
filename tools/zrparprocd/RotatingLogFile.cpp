/*
 * Appends lines to one log file and tracks its size. Before a line would pass the size, the
 * numbered files shift up by one and the file starts again empty.
 */
#include "RotatingLogFile.h"

#include "FdWrite.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int OpenAppend(const std::string& path)
{
    // A link planted where the log goes is not followed.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

} // namespace

TZrRotatingLogFile::~TZrRotatingLogFile()
{
    if (fd_ >= 0)
        close(fd_);
}

// When the new file cannot be opened, any file already open stays in use. The size starts from the
// existing file, so appending continues where an earlier run stopped.
bool TZrRotatingLogFile::Open(const std::string& path, std::uint64_t maxBytes, unsigned files, std::string& reason)
{
    const int fd = OpenAppend(path);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        reason = "cannot open the log file " + path + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    path_ = path;
    maxBytes_ = std::max<std::uint64_t>(maxBytes, 1);
    files_ = std::max(files, 1u);
    size_ = static_cast<std::uint64_t>(st.st_size);
    trouble_.clear();
    return true;
}

void TZrRotatingLogFile::Write(std::string_view line)
{
    if (fd_ < 0)
        return;
    // Rotates only a non-empty file, so a line longer than maxBytes is still written whole into a
    // fresh file. With 100 bytes, a size of 90 and a line of 20, the file rotates first.
    if (size_ > 0 && size_ + line.size() > maxBytes_)
        Rotate();
    if (fd_ < 0)
        return;
    // After a failed write the descriptor is closed, so every later Write returns at once.
    if (!ZrWriteAll(fd_, line.data(), line.size())) {
        trouble_ = "cannot write the log file " + path_ + ": " + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return;
    }
    size_ += line.size();
}

void TZrRotatingLogFile::Rotate()
{
    close(fd_);
    fd_ = -1;
    const auto numbered = [this](unsigned n) { return n == 0 ? path_ : path_ + "." + std::to_string(n); };
    // The oldest goes; each other moves up by one; with one file only, the
    // file itself starts again.
    unlink(numbered(files_ - 1).c_str());
    // With 3 files, path.2 is removed, path.1 becomes path.2 and path becomes path.1. With 1 file,
    // the unlink removes path itself and this loop does nothing.
    for (unsigned n = files_ - 1; n > 0; --n)
        rename(numbered(n - 1).c_str(), numbered(n).c_str());
    fd_ = OpenAppend(path_);
    if (fd_ < 0) {
        trouble_ = "cannot open the log file " + path_ + " again after rotating it: " + std::strerror(errno);
        return;
    }
    size_ = 0;
}
