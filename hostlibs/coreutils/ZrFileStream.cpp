/*
 * Reads a whole file, or writes a file by replacing it. A read stream opens the path, either
 * plainly or through the trust check, and notes the size it had at open. A write stream puts its
 * bytes into a new hidden file in the same directory, buffering small writes. Close then flushes,
 * syncs and renames that file over the target. Destroying a write stream without Close, or calling
 * Discard, deletes the new file and leaves the target as it was.
 */
#include "ZrFileStream.h"

#include "ZrFileTrust.h"
#include "ZrTempFileName.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes are gathered up to 64 KiB; a single write of at least this size goes straight to the
// descriptor.
constexpr std::size_t kWriteBuffer = 1 << 16;

[[noreturn]] void ThrowSys(const TZrPath& path, const char* what, int err)
{
    throw std::runtime_error(path.toSysStr() + ": " + what + ": " + std::strerror(err));
}

// A name for the temporary file beside `target`, hidden from directory
// listings.
std::string TempNameFor(const TZrPath& target)
{
    // Each thread seeds its own generator once, so threads never share generator state.
    static thread_local std::mt19937_64 rng(std::random_device{}());
    const std::string& sys = target.toSysStr();
    const std::size_t sep = sys.rfind('/');
    // The directory part keeps its trailing slash, so the temporary file sits next to the target
    // and the final rename stays within one directory.
    const std::string dir = sep == std::string::npos ? std::string() : sys.substr(0, sep + 1);
    const std::string name = sep == std::string::npos ? sys : sys.substr(sep + 1);
    return dir + ZrTempFileName(name, ::getpid(), rng());
}

// write may take fewer bytes than asked, so this loops until all are written and retries on EINTR;
// any other error returns false and leaves errno set.
bool WriteAll(int fd, const char* data, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Only ZrFileModeRead and ZrFileModeWrite are accepted; any other mode throws
// std::invalid_argument. The third argument is not used.
TZrFileStream::TZrFileStream(const TZrPath& path, unsigned mode, unsigned, int permissions) : path_(path), mode_(mode)
{
    const std::string& target = path_.toSysStr();
    if (target.empty())
        throw std::runtime_error("cannot open a file with an empty name");

    if (mode == ZrFileModeRead) {
        fd_ = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            ThrowSys(path_, "cannot open for reading", errno);
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            ThrowSys(path_, "cannot open for reading", EISDIR);
        }
        // If fstat failed, st is still zeroed, so the size is 0 and ReadAll starts with 64 KiB.
        sizeAtOpen_ = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
        return;
    }
    if (mode != ZrFileModeWrite)
        throw std::invalid_argument(target + ": unknown open mode " + std::to_string(mode));
    OpenForWriting(permissions);
}

// A read stream that opens only through ZrOpenTrustedFile; the check's problem text becomes the
// exception message.
TZrFileStream::TZrFileStream(const TZrPath& path, TZrFileTrust rule) : path_(path), mode_(ZrFileModeRead)
{
    TZrFileTrustCheck check;
    fd_ = ZrOpenTrustedFile(path_, rule, check);
    if (fd_ < 0)
        throw std::runtime_error(check.problem);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_size > 0)
        sizeAtOpen_ = static_cast<std::size_t>(st.st_size);
}

void TZrFileStream::OpenForWriting(int permissions)
{
    const std::string& target = path_.toSysStr();
    struct stat old {};
    // When the target already exists, its mode is given to the new file.
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode))
        ThrowSys(path_, "cannot open for writing", EISDIR);

    // The new file gets its final mode when it is created, so that it is never
    // wider than asked for, not even for a moment.
    const bool settings = permissions == ZrFilePermsNotWritableByOthers;
    // An explicit mode is masked to 0777. Otherwise files for settings start at 0644 and all
    // others at 0666, and open then applies the umask.
    const mode_t createMode = permissions >= 0 ? static_cast<mode_t>(permissions) & 0777 : settings ? 0644 : 0666;
    // O_EXCL fails with EEXIST when the random name is already taken, so up to 100 names are
    // tried.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = TempNameFor(path_);
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
        if (fd_ < 0 && errno != EEXIST)
            ThrowSys(path_, "cannot open for writing", errno);
    }
    if (fd_ < 0)
        ThrowSys(path_, "cannot open for writing", EEXIST);
    // fchmod sets explicit permissions exactly, whatever the umask. For a replaced file it copies
    // the old mode; for settings, group and other write are cleared, so 0664 becomes 0644.
    if (permissions >= 0)
        ::fchmod(fd_, createMode);
    else if (replacing)
        ::fchmod(fd_, old.st_mode & (settings ? 07755 : 07777));
}

// A write stream that was never closed is discarded, so the target never receives a partial file.
TZrFileStream::~TZrFileStream()
{
    if (!closed_) {
        if (mode_ == ZrFileModeWrite)
            Discard();
        else if (fd_ >= 0)
            ::close(fd_);
    }
}

bool TZrFileStream::Write(const void* data, std::size_t size) noexcept
{
    // After a failed write every later write is refused, and Close returns false.
    if (mode_ != ZrFileModeWrite || closed_ || failed_)
        return false;
    try {
        // The buffer is flushed first when the new bytes would not fit. For example, 60 KiB held
        // plus 8 KiB new flushes the 60 KiB, then buffers the 8 KiB.
        if (buffer_.size() + size > kWriteBuffer) {
            if (!WriteAll(fd_, buffer_.data(), buffer_.size())) {
                failed_ = true;
                return false;
            }
            buffer_.clear();
        }
        // The buffer is already empty here whenever it held anything, so the bytes reach the file
        // in order.
        if (size >= kWriteBuffer) {
            failed_ = !WriteAll(fd_, static_cast<const char*>(data), size);
            return !failed_;
        }
        buffer_.append(static_cast<const char*>(data), size);
        return true;
    } catch (...) {
        failed_ = true;
        return false;
    }
}

std::string TZrFileStream::ReadAll()
{
    if (mode_ != ZrFileModeRead || fd_ < 0)
        throw std::logic_error(path_.toSysStr() + ": the stream is not open for reading");
    // One byte more than the file's size, so that the end is seen without
    // growing the buffer; a file that grew since is read to its end all the
    // same.
    std::string out(sizeAtOpen_ > 0 ? sizeAtOpen_ + 1 : std::size_t{1} << 16, '\0');
    // For example, a 10-byte file gets an 11-byte buffer; the reads fill 10 bytes and the next
    // read returns 0 without the buffer growing.
    std::size_t length = 0;
    for (;;) {
        // When the buffer is full the file has grown since it was opened, so the capacity doubles.
        if (length == out.size())
            out.resize(out.size() * 2);
        const ssize_t n = ::read(fd_, out.data() + length, out.size() - length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowSys(path_, "cannot read", errno);
        }
        if (n == 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    out.resize(length);
    return out;
}

bool TZrFileStream::Close() noexcept
{
    // Calling Close again returns the first call's result and does nothing else.
    if (closed_)
        return result_;
    closed_ = true;
    if (mode_ == ZrFileModeRead) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        result_ = true;
        return result_;
    }
    bool ok = !failed_ && WriteAll(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    // On disk before the rename, so that a crash cannot leave the new name
    // on a file whose bytes never arrived.
    ok = ok && ::fsync(fd_) == 0;
    // close runs even when an earlier step failed, so the descriptor is always released.
    ok = (::close(fd_) == 0) && ok;
    fd_ = -1;
    ok = ok && ::rename(temp_.c_str(), path_.toSysStr().c_str()) == 0;
    // On any failure the target keeps its old content and the new file is removed.
    if (!ok)
        ::unlink(temp_.c_str());
    result_ = ok;
    return result_;
}

// Marks the stream closed with a false result, so a later Close reports failure.
void TZrFileStream::Discard() noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.empty())
        ::unlink(temp_.c_str());
    closed_ = true;
    result_ = false;
}
