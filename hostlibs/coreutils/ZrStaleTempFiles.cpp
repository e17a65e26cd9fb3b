// Temporary files left by writers that were killed before they could rename
// or remove them. One of them may hold a password, so they do not wait for a
// person to notice them.
#include "ZrFileStream.h"
#include "ZrTempFileName.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gone for sure: no process of that ID exists. One that exists but belongs to
// someone else (EPERM) may be the writer, or its ID reused; its file stays.
bool ProcessIsGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

std::size_t ZrRemoveStaleTempFiles(const TZrPath& target) noexcept
{
    const std::string& sys = target.toSysStr();
    const std::size_t sep = sys.rfind('/');
    const std::string dir = sep == std::string::npos ? "." : sep == 0 ? "/" : sys.substr(0, sep);
    const std::string name = sep == std::string::npos ? sys : sys.substr(sep + 1);
    if (name.empty())
        return 0;

    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR* listing = ::fdopendir(dirFd);
    if (!listing) {
        ::close(dirFd);
        return 0;
    }
    const pid_t self = ::getpid();
    const uid_t owner = ::geteuid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t writer = ZrTempFileWriter(entry->d_name, name);
        if (writer == 0 || writer == self || !ProcessIsGone(writer))
            continue;
        // The entry itself, never what a link points to; only this user's own
        // regular files.
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != owner)
            continue;
        if (::unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(listing);
    return removed;
}
