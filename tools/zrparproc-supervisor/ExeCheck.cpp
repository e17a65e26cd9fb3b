/*
 * Builds and applies the allow-list of program directories. Add resolves a directory with
 * realpath, checks it and each parent up to / with Untrusted, and keeps an O_PATH descriptor of
 * it. Open walks a program's path from the descriptor of the matching directory, one component at
 * a time, with openat and O_NOFOLLOW. It checks every step, so the descriptor it returns names the
 * very file it checked. Open checks owners against TrustedUid, which each Add call overwrites.
 */
#include "ExeCheck.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Empty when `st` may be trusted; otherwise what is wrong with it.
std::string Untrusted(const struct stat& st, uid_t trustedUid)
{
    // Root always passes. The only other owner that passes is trustedUid.
    if (st.st_uid != 0 && st.st_uid != trustedUid)
        return "is owned by uid " + std::to_string(st.st_uid);
    // Write access for the group or others is refused, except on a directory with the sticky bit.
    // A directory of mode 01777 passes; one of mode 0775 fails.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
        return "is writable by its group or others";
    return {};
}

} // namespace

bool TZrExeDirs::Add(const std::string& dir, uid_t trustedUid, std::string& reason)
{
    TrustedUid = trustedUid;
    char real[PATH_MAX];
    // realpath resolves links and "..", so the checks below see the real directories. A relative
    // path is refused before realpath is called.
    if (dir.empty() || dir[0] != '/' || !realpath(dir.c_str(), real)) {
        reason =
            "exe-dir " + dir + ": " + (dir.empty() || dir[0] != '/' ? "not an absolute path" : std::strerror(errno));
        return false;
    }
    const std::string path = real;
    if (path == "/") {
        reason = "exe-dir / would allow every program";
        return false;
    }
    // The walk goes from the directory up to /: for /opt/zr/bin it checks /opt/zr/bin, /opt/zr,
    // /opt and /.
    for (std::string up = path;;) {
        struct stat st {};
        const std::string problem = stat(up.c_str(), &st) == 0 ? Untrusted(st, trustedUid) : std::strerror(errno);
        if (!problem.empty()) {
            reason = "exe-dir " + path + ": " + up + " " + problem;
            return false;
        }
        if (up == "/")
            break;
        const std::size_t slash = up.find_last_of('/');
        // A last slash at index 0, as in /opt, steps to /.
        up = slash == 0 ? "/" : up.substr(0, slash);
    }
    // This descriptor is kept in Dirs as the starting point of every Open below this directory.
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        reason = "exe-dir " + path + ": " + std::strerror(errno);
        return false;
    }
    Dirs.push_back({path, fd});
    return true;
}

int TZrExeDirs::Open(const std::string& exe, std::string& reason) const
{
    const TDir* base = nullptr;
    // The last matching directory in Dirs is the one used. The check of the separator keeps
    // /opt/zrx from matching /opt/zr, and the size check requires a name after the slash.
    for (const TDir& dir : Dirs)
        if (exe.size() > dir.path.size() + 1 && exe.compare(0, dir.path.size(), dir.path) == 0 &&
            exe[dir.path.size()] == '/')
            base = &dir;
    if (!base) {
        reason = "executable " + exe + " is outside the allowed directories";
        return -1;
    }
    // The walk uses a duplicate, so the kept descriptor stays open while each step closes its
    // parent.
    int fd = fcntl(base->fd, F_DUPFD_CLOEXEC, 0);
    std::size_t start = base->path.size() + 1;
    while (fd >= 0) {
        const std::size_t end = std::min(exe.find('/', start), exe.size());
        const std::string part = exe.substr(start, end - start);
        const bool last = end == exe.size();
        start = end + 1;
        // Empty and "." parts in the middle, from "//" or "/./", are skipped. At the end they mean
        // the path names no file.
        if ((part.empty() || part == ".") && !last)
            continue;
        std::string problem;
        if (part.empty() || part == ".") {
            close(fd);
            reason = "executable " + exe + " does not name a file";
            return -1;
        }
        // ".." is refused without being opened. With O_PATH and O_NOFOLLOW a symbolic link opens
        // as the link itself, and the S_ISLNK check below then refuses it.
        const int next = part == ".." ? -1 : openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (part == "..")
            problem = "holds \"..\"";
        else if (next < 0 || fstat(next, &st) != 0)
            problem = std::string(": ") + std::strerror(errno);
        else if (S_ISLNK(st.st_mode))
            problem = "passes through the symbolic link " + part;
        else if (!(problem = Untrusted(st, TrustedUid)).empty())
            problem = "is not safe: " + part + " " + problem;
        else if (last && !S_ISREG(st.st_mode))
            problem = "is not a regular file";
        else if (last && !(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
            problem = "is not executable";
        else if (!last && !S_ISDIR(st.st_mode))
            problem = ": " + part + " is not a directory";
        // The parent's descriptor is closed, and fd holds this component, or -1 if it could not be
        // opened.
        close(fd);
        fd = next;
        if (!problem.empty()) {
            if (fd >= 0)
                close(fd);
            // A problem that begins with ':' follows the path directly; any other follows a space.
            reason = "executable " + exe + (problem[0] == ':' ? "" : " ") + problem;
            return -1;
        }
        if (last)
            return fd;
    }
    // Only a failed duplicate reaches here, because every failure inside the loop returns.
    reason = "executable " + exe + ": " + std::strerror(errno);
    return -1;
}
