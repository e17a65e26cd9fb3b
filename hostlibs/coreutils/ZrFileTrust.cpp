/*
 * Opens a file for reading only if it passes rules on its kind, owner and mode bits. The Secret
 * rule adds a size limit and refuses symbolic links. A first stat or lstat on the path rejects
 * missing and non-regular files without opening them. The verdict that counts comes from fstat on
 * the opened descriptor, so it describes the very file that is then read. Every refusal fills a
 * TZrFileTrustCheck with a verdict (Missing, Unreadable or Untrusted) and a message that names the
 * command that would fix it.
 */
#include "ZrFileTrust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// S_ISLNK can only match a status taken with lstat, which happens under the Secret rule.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

// Keeps the setuid, setgid and sticky bits as well, so a regular file with mode 0100664 prints as
// "0664".
std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

TZrFileTrustCheck Refused(TZrFileTrustVerdict verdict, std::string problem)
{
    TZrFileTrustCheck check;
    check.verdict = verdict;
    check.problem = std::move(problem);
    return check;
}

// Why a file with status `st` breaks `rule`; verdict Trusted when it keeps it.
TZrFileTrustCheck Judge(const std::string& path, const struct stat& st, TZrFileTrust rule)
{
    // The rules are checked in order, and only the first one broken is reported.
    const bool secret = rule == TZrFileTrust::Secret;
    if (!S_ISREG(st.st_mode))
        return Refused(TZrFileTrustVerdict::Untrusted,
                       path + " is " + KindOf(st.st_mode) + ", not a regular file; replace it with a regular file");
    const uid_t self = ::geteuid();
    // A non-secret file may belong to this user or to root; a secret one only to this user.
    if (st.st_uid != self && (secret || st.st_uid != 0))
        return Refused(TZrFileTrustVerdict::Untrusted,
                       path + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
                           std::to_string(self) + "); as root, run: chown " + std::to_string(self) + " " + path);
    // For example, mode 0640 is refused for a secret file because the group can read it, but it
    // passes for other files.
    const mode_t forbidden = secret ? S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH : S_IWGRP | S_IWOTH;
    if (st.st_mode & forbidden)
        return Refused(TZrFileTrustVerdict::Untrusted, path +
                                                           (secret ? " can be read or written by group or others (mode "
                                                                   : " can be written by group or others (mode ") +
                                                           Octal(st.st_mode) + "); run: chmod " +
                                                           (secret ? "600 " : "go-w ") + path);
    // The size limit is tested last, so onlyTooLarge is set only when every other rule holds.
    if (secret && st.st_size > ZrSecretFileMaxSize) {
        TZrFileTrustCheck check = Refused(TZrFileTrustVerdict::Untrusted,
                                          path + " holds " + std::to_string(st.st_size) + " bytes, more than " +
                                              std::to_string(ZrSecretFileMaxSize) + "; write it anew");
        check.onlyTooLarge = true;
        return check;
    }
    return {};
}

} // namespace

int ZrOpenTrustedFile(const TZrPath& path, TZrFileTrust rule, TZrFileTrustCheck& check)
{
    const std::string& sys = path.toSysStr();
    const bool secret = rule == TZrFileTrust::Secret;
    // A first look at the path spares opening devices at all; the verdict
    // comes from the opened file below.
    struct stat st {};
    // Secret files are looked at with lstat, so a link is seen as a link and refused instead of
    // being followed.
    const int looked = secret ? ::lstat(sys.c_str(), &st) : ::stat(sys.c_str(), &st);
    // Other errors from this first look fall through, and the open below reports them.
    if (looked != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        check = Refused(TZrFileTrustVerdict::Missing, sys + " does not exist");
        return -1;
    }
    // A path that is already known to be no regular file is refused without being opened, so no
    // device or FIFO is ever opened.
    if (looked == 0 && !S_ISREG(st.st_mode)) {
        check = Judge(sys, st, rule);
        return -1;
    }

    // O_NONBLOCK: a FIFO put in place since the look must not stall the open.
    const int fd = ::open(sys.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (secret ? O_NOFOLLOW : 0));
    // Under the Secret rule O_NOFOLLOW makes open fail with ELOOP on a link, which is then
    // reported as Untrusted.
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            check = Refused(TZrFileTrustVerdict::Missing, sys + " does not exist");
        else if (err == ELOOP && secret)
            check = Refused(TZrFileTrustVerdict::Untrusted,
                            sys + " is a symbolic link, not a regular file; replace it with a regular file");
        else
            check = Refused(TZrFileTrustVerdict::Unreadable, sys + " cannot be read (" + std::strerror(err) +
                                                                 "); as its owner or root, run: chown " +
                                                                 std::to_string(::geteuid()) + " " + sys +
                                                                 " && chmod " + (secret ? "600 " : "u+r,go-w ") + sys);
        return -1;
    }
    // The path could have been replaced between the first look and the open, so the rules are
    // checked again on the opened descriptor.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        check = Refused(TZrFileTrustVerdict::Unreadable, sys + " cannot be examined (" + std::strerror(err) + ")");
        return -1;
    }
    check = Judge(sys, st, rule);
    if (check.verdict != TZrFileTrustVerdict::Trusted) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Applies the same checks as ZrOpenTrustedFile, but keeps only the verdict and closes any
// descriptor it opened.
TZrFileTrustCheck ZrCheckFileTrust(const TZrPath& path, TZrFileTrust rule)
{
    TZrFileTrustCheck check;
    const int fd = ZrOpenTrustedFile(path, rule, check);
    if (fd >= 0)
        ::close(fd);
    return check;
}
