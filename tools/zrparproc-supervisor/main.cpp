// zrparproc-supervisor: starts and stops the workers of one zrparprocd, each
// as the account its task names, and stops them all when the daemon goes or
// its run lease passes. It is small on purpose: it is the only part of the
// system that changes uids.
//
// It trusts: its own command line (the allowed program directories, the work
// root, the lowest uid), the system's account database, and
// the kernel. It is started with its three capabilities (CAP_SETUID,
// CAP_SETGID, CAP_KILL) as ambient ones and an empty bounding set, or with
// none at all: then it runs workers only as its own account.
//
// It does not trust the daemon at the other end of its socket (descriptor 3,
// SOCK_SEQPACKET; see SupervisorProtocol.h), and checks every request itself:
//   - every length against a fixed bound; a request too large is refused;
//   - the account exists, is not uid 0, not below --min-uid, and not its own
//     (with CAP_SETUID), or is its own (without);
//   - the program lies below an --exe-dir, reached one component at a time
//     without following links or "..", through directories and a file that
//     only root may change; it is executed through the descriptor checked;
//   - the task file's name is one plain name; the environment is fixed
//     (ZR_HOME, ZR_TASK_ID, ZR_TASK_CHANNEL_FD, ZR_TASK_ATTEMPT, PATH, LANG,
//     HOME, USER), the daemon may only choose LANG;
//   - signals go only to a worker it started, and only SIGTERM or SIGKILL.
// In the worker's child it checks that the uid change holds (uid 0 and its
// own uid cannot be taken back) and that the account's tasks root is the
// account's alone.
#include "Supervisor.h"

#include <ZrTextEscape.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char Usage[] = "usage: zrparproc-supervisor --exe-dir DIR [--exe-dir DIR...] --work-root DIR\n"
                         "                            [--min-uid UID]\n"
                         "Started by zrparprocd with its end of a SOCK_SEQPACKET socketpair on descriptor 3.\n";

int Fail(const std::string& text)
{
    // Paths and names given to it are text from outside: one line each.
    std::fprintf(stderr, "zrparproc-supervisor: %s\n", ZrEscapeText(text).c_str());
    return 2;
}

bool ParseNumber(const char* text, unsigned long long max, unsigned long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0 && value <= max;
}

bool HasEffective(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capget, &header, data) == 0 && (data[capability / 32].effective & (1U << (capability % 32)));
}

// The work root holds a directory per account; only root or the supervisor
// may change it (a sticky, world-writable one lets accounts make their own).
std::string CheckWorkRoot(int fd, uid_t ownUid)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (st.st_uid != 0 && st.st_uid != ownUid)
        return "is owned by uid " + std::to_string(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return "is writable by its group or others without the sticky bit";
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        return std::fputs(Usage, stdout), 0;
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(ZrSupervisorSocketFd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET)
        return Fail("descriptor 3 is not the daemon's SOCK_SEQPACKET socket\n" + std::string(Usage));
    fcntl(ZrSupervisorSocketFd, F_SETFD, FD_CLOEXEC);
    // Nothing else inherited stays open; 0..2 stay for diagnostics.
    syscall(SYS_close_range, static_cast<unsigned>(ZrSupervisorSocketFd) + 1, ~0U, 0U);

    if (getuid() == 0 || geteuid() == 0)
        return Fail("refusing to run as root: start it under an account of its own, holding CAP_SETUID, "
                    "CAP_SETGID and CAP_KILL as ambient capabilities");
    TZrSupervisorOptions options;
    options.accounts.ownUid = getuid();
    options.accounts.canSetUid = HasEffective(CAP_SETUID) && HasEffective(CAP_SETGID);
    const uid_t trustedUid = options.accounts.canSetUid ? static_cast<uid_t>(-1) : options.accounts.ownUid;
    std::string reason;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long number = 0;
        if (!value)
            return Fail(option + ": unknown, or missing its value\n" + Usage);
        ++i;
        if (option == "--exe-dir" && !options.exeDirs.Add(value, trustedUid, reason))
            return Fail(reason);
        else if (option == "--work-root")
            options.workRoot = value;
        else if (option == "--min-uid" && ParseNumber(value, 0x7FFFFFFF, number))
            options.accounts.minUid = static_cast<uid_t>(number);
        else if (option != "--exe-dir" && option != "--work-root")
            return Fail(option + " " + value + ": unknown option or bad value\n" + Usage);
    }
    if (options.exeDirs.Empty() || options.workRoot.empty() || options.workRoot[0] != '/')
        return Fail(std::string("give at least one --exe-dir and an absolute --work-root\n") + Usage);

    options.workRootFd = open(options.workRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (options.workRootFd < 0 || !(reason = CheckWorkRoot(options.workRootFd, options.accounts.ownUid)).empty())
        return Fail("work root " + options.workRoot + ": " + (reason.empty() ? std::strerror(errno) : reason));

    // A session of its own: a signal to the daemon's group does not reach it.
    setsid();
    if (options.accounts.canSetUid && prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN) > 0)
        std::fprintf(stderr, "zrparproc-supervisor: the bounding set is not empty; workers keep it\n");
    return TZrSupervisor(options, ZrSupervisorSocketFd).Run();
}
