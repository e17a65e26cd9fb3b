// The worker the supervisor's tests start (tests/zrparproc_supervisor_test.cpp,
// tests/supervised_daemon_test.cpp), a hostile one that reports what it can
// reach, and the launcher that starts a program as the tests' own unit would.
//
//   report ACTION...      prints who it is, its capabilities, descriptors and
//                         environment, then each ACTION's outcome:
//                         read:PATH, kill:PID (signal 0), connect:SOCKET (a
//                         Unix socket), pg:PORT:LOGIN:DATABASE (a PostgreSQL
//                         start on 127.0.0.1 without a password: "open",
//                         "asks for a password" or the server's refusal)
//   sleep                 waits for a signal
//   ignore-term           ignores SIGTERM, then waits
//   escape                a child calls setsid (its pid is printed), then waits
//   exit N                exits with status N
//   launch UID GID PROG ARG...   (as root) execs PROG as UID/GID holding only
//                         CAP_SETUID, CAP_SETGID and CAP_KILL as ambient
//                         capabilities, with an empty bounding set
// The task's reference comes last, as a worker's always does; it is ignored.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

namespace {

std::string ConnectUnix(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    close(fd);
    return result == 0 ? "ok" : std::strerror(error);
}

// A protocol 3.0 start on 127.0.0.1:PORT, answered by the server's first
// message: an authentication request, or an error.
std::string PgStart(const std::string& spec)
{
    const std::size_t first = spec.find(':');
    const std::size_t second = spec.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        return "bad probe";
    std::string body;
    const auto put32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            body += static_cast<char>(value >> shift & 0xFF);
    };
    put32(0);
    put32(196608);
    for (const std::string& part : {std::string("user"), spec.substr(first + 1, second - first - 1),
                                    std::string("database"), spec.substr(second + 1)})
        body += part + '\0';
    body += '\0';
    const std::uint32_t size = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        body[i] = static_cast<char>(size >> (24 - 8 * i) & 0xFF);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(spec.c_str())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    unsigned char reply[9] = {};
    std::string outcome;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        outcome = std::strerror(errno);
    else if (recv(fd, reply, sizeof reply, MSG_WAITALL) < 1)
        outcome = "no answer";
    else if (reply[0] == 'R')
        outcome = (reply[5] | reply[6] | reply[7] | reply[8]) == 0 ? "open" : "asks for a password";
    else
        outcome = reply[0] == 'E' ? "refused" : "unexpected answer";
    close(fd);
    return outcome;
}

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
        } else if (action.compare(0, 6, "write:") == 0) {
            std::ofstream file(action.substr(6));
            const int error = errno;
            std::printf("%s %s\n", action.c_str(), file ? "ok" : std::strerror(error));
        } else if (action.compare(0, 5, "kill:") == 0) {
            const int result = kill(std::atoi(action.c_str() + 5), 0);
            std::printf("%s %s\n", action.c_str(), result == 0 ? "ok" : std::strerror(errno));
        } else if (action.compare(0, 8, "connect:") == 0) {
            std::printf("%s %s\n", action.c_str(), ConnectUnix(action.substr(8)).c_str());
        } else if (action.compare(0, 3, "pg:") == 0) {
            std::printf("%s %s\n", action.c_str(), PgStart(action.substr(3)).c_str());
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
