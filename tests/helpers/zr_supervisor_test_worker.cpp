// A worker for zrparproc-supervisor's tests, hostile on request, and the
// launcher that starts the supervisor as the tests' own unit would.
//
//   report ACTION...      prints who it is, its capabilities, descriptors and
//                         environment, then each ACTION's outcome:
//                         read:PATH, kill:PID
//   sleep                 waits for a signal
//   ignore-term           ignores SIGTERM, then waits
//   escape                a child calls setsid (its pid is printed), then waits
//   exit N                exits with status N
//   launch UID GID PROG ARG...   (as root) execs PROG as UID/GID holding only
//                         CAP_SETUID, CAP_SETGID and CAP_KILL as ambient
//                         capabilities, with an empty bounding set
//   (ZR_TEST_LAUNCH="UID GID PROG" in the environment) the same launch of
//                         PROG with all the arguments given: a launcher that
//                         zrparprocd's --supervisor can name
// The task's reference comes last, as a worker's always does; it is ignored.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace {

void Report(int argc, char** argv)
{
    std::printf("uid %u gid %u\n", getuid(), getgid());
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.compare(0, 3, "Cap") == 0)
                std::printf("%s\n", line.c_str());
    }
    std::printf("fds");
    if (DIR* fds = opendir("/proc/self/fd")) {
        const int own = dirfd(fds);
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own)
                std::printf(" %s", entry->d_name);
        closedir(fds);
    }
    std::printf("\n");
    for (char** entry = environ; *entry; ++entry)
        std::printf("env %s\n", *entry);
    char cwd[4096] = "";
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (int i = 2; i < argc - 1; ++i) {
        const std::string action = argv[i];
        if (action.compare(0, 5, "read:") == 0) {
            std::ifstream file(action.substr(5));
            const int error = errno;
            std::printf("%s %s\n", action.c_str(), file ? "ok" : std::strerror(error));
        } else if (action.compare(0, 5, "kill:") == 0) {
            const int result = kill(std::atoi(action.c_str() + 5), 0);
            std::printf("%s %s\n", action.c_str(), result == 0 ? "ok" : std::strerror(errno));
        }
    }
}

[[noreturn]] void Launch(uid_t uid, gid_t gid, char** argv)
{
    const unsigned three = 1U << CAP_SETUID | 1U << CAP_SETGID | 1U << CAP_KILL;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    // The three made inheritable while root may still, then the bounding set
    // emptied, then the uid changed keeping the permitted set.
    bool ok = syscall(SYS_capget, &header, caps) == 0;
    caps[0].inheritable = three;
    caps[1].inheritable = 0;
    ok = ok && syscall(SYS_capset, &header, caps) == 0;
    for (int cap = 0; ok && cap <= 63 && prctl(PR_CAPBSET_READ, cap) >= 0; ++cap)
        ok = prctl(PR_CAPBSET_DROP, cap) == 0;
    ok = ok && prctl(PR_SET_KEEPCAPS, 1) == 0 && setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
    caps[0] = {three, three, three};
    caps[1] = {0, 0, 0};
    ok = ok && syscall(SYS_capset, &header, caps) == 0;
    for (int cap : {CAP_SETUID, CAP_SETGID, CAP_KILL})
        ok = ok && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
    if (ok)
        execv(argv[0], argv);
    std::perror("launch");
    _exit(126);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "launch" && argc > 4)
        Launch(static_cast<uid_t>(std::atoi(argv[2])), static_cast<gid_t>(std::atoi(argv[3])), argv + 4);
    if (const char* launch = std::getenv("ZR_TEST_LAUNCH")) {
        unsigned uid = 0;
        unsigned gid = 0;
        char program[4096] = "";
        if (std::sscanf(launch, "%u %u %4095s", &uid, &gid, program) == 3) {
            argv[0] = program;
            Launch(uid, gid, argv);
        }
    }
    if (mode == "report")
        Report(argc, argv);
    else if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    else if (mode == "sleep" || mode == "ignore-term" || mode == "escape") {
        if (mode == "ignore-term")
            signal(SIGTERM, SIG_IGN);
        if (mode == "escape") {
            const pid_t child = fork();
            if (child == 0) {
                setsid();
                for (;;)
                    pause();
            }
            std::printf("escaped %d\n", child);
        }
        std::printf("waiting\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    return 0;
}
