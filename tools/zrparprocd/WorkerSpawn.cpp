/*
 * Starts a worker with fork and execve and reports back whether the exec happened. ZrSpawnWorker
 * builds every argument and environment string before the fork, then opens /dev/null, an output
 * pipe, a socketpair for the channel and an error pipe. In the child, RunChild resets signals,
 * places those descriptors on 0..3, marks all others close-on-exec, enters the tasks directory and
 * execs. Any failure there is written to the error pipe as a TChildError. The parent reads that
 * pipe: end of file means the exec closed it and succeeded, while a record becomes the reason text
 * and the computer-fault errno.
 */
#include "WorkerSpawn.h"

#include <ComputerFault.h>

#include <ZrParProcTaskChannel.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// The worker's fixed descriptor for its end of the channel.
constexpr int ChildChannelFd = 3;

// What the child writes to the error pipe when it cannot exec.
enum TChildStage : int { StageSetup, StageWorkDir, StageExec };
// Sent as raw bytes through the error pipe; the parent accepts only a read of exactly
// sizeof(TChildError) and treats anything shorter as a setup failure with EIO.
struct TChildError {
    TChildStage stage;
    int error;
};

// The client's environment without the variables the worker gets from us.
std::vector<std::string> WorkerEnvironment(const std::string& home, unsigned int taskId, unsigned int attempt)
{
    const std::string homePrefix = "ZR_HOME=";
    const std::string channelPrefix = std::string(ZrTaskChannelFdEnv) + "=";
    const std::string idPrefix = std::string(ZrTaskIdEnv) + "=";
    const std::string attemptPrefix = "ZR_TASK_ATTEMPT=";
    std::vector<std::string> env;
    // Existing channel, ID and attempt variables are dropped so that each appears once. ZR_HOME is
    // dropped only when `home` replaces it. For example, an inherited ZR_TASK_ID=7 with taskId 12
    // leaves only ZR_TASK_ID=12.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto startsWith = [&](const std::string& p) { return text.compare(0, p.size(), p) == 0; };
        if (startsWith(channelPrefix) || startsWith(idPrefix) || startsWith(attemptPrefix) ||
            (!home.empty() && startsWith(homePrefix)))
            continue;
        env.push_back(text);
    }
    if (!home.empty())
        env.push_back(homePrefix + home);
    env.push_back(idPrefix + std::to_string(taskId));
    env.push_back(attemptPrefix + std::to_string(attempt));
    env.push_back(channelPrefix + std::to_string(ChildChannelFd));
    return env;
}

// The pointers point into `texts`, which must outlive them and stay unchanged. The trailing null
// ends the array as execve requires.
std::vector<char*> CStrings(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Every descriptor from `first` up closes at exec.
void CloseOnExecFrom(int first)
{
    // The range up to ~0U covers every descriptor. When this call fails, the loop below marks
    // descriptors one by one instead.
    if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    struct rlimit limit {};
    // The loop is bounded by the soft limit, capped at 65536: with a limit of 1024 it marks
    // first..1023, and when getrlimit fails it goes up to 65536.
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (int fd = first; fd < static_cast<int>(last); ++fd)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(pid_t parent, int nullFd, int outputFd, int channelFd, int errorFd, const char* workDir,
                           const char* program, char* const* argv, char* const* envp)
{
    TChildError failure{StageSetup, 0};
    // Dies with the client; the check closes the race with a parent that
    // died before the request took effect.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(127);
    // A new group whose ID is the child's pid, so SignalGroup-style kills reach the worker and
    // everything it starts.
    setpgid(0, 0);

    sigset_t none;
    sigemptyset(&none);
    // The mask and ignored dispositions are inherited through fork and kept across exec, so both
    // are reset for the worker.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &byDefault, nullptr);

    // Out of the way of 0..3 first, so that no dup2 below overwrites another.
    errorFd = fcntl(errorFd, F_DUPFD_CLOEXEC, 10);
    nullFd = fcntl(nullFd, F_DUPFD_CLOEXEC, 10);
    outputFd = fcntl(outputFd, F_DUPFD_CLOEXEC, 10);
    channelFd = fcntl(channelFd, F_DUPFD_CLOEXEC, 10);
    if (errorFd < 0 || nullFd < 0 || outputFd < 0 || channelFd < 0 || dup2(nullFd, 0) < 0 || dup2(outputFd, 1) < 0 ||
        dup2(outputFd, 2) < 0 || dup2(channelFd, ChildChannelFd) < 0) {
        failure.error = errno;
    } else {
        // Closes the error pipe copy at exec as well, which is what tells the parent that the exec
        // succeeded.
        CloseOnExecFrom(ChildChannelFd + 1);
        if (chdir(workDir) != 0) {
            failure = {StageWorkDir, errno};
        } else {
            // execve returns only on failure, with errno set.
            execve(program, argv, envp);
            failure = {StageExec, errno};
        }
    }
    if (errorFd >= 0) {
        // The result is not checked because the child exits with 127 either way.
        ssize_t ignored = write(errorFd, &failure, sizeof failure);
        (void)ignored;
    }
    _exit(127);
}

// Whether the child's failure was the computer's: the tasks directory, or
// what the process needed.
bool ComputerFault(const TChildError& failure)
{
    // A working-directory failure is judged as a file fault; setup and exec failures are judged as
    // process faults.
    return failure.stage == StageWorkDir ? ZrIsComputerFileFault(failure.error)
                                         : ZrIsComputerProcessFault(failure.error);
}

std::string FailureText(const TChildError& failure, const std::string& program, const std::string& workDir)
{
    const std::string detail = std::strerror(failure.error);
    switch (failure.stage) {
    case StageWorkDir:
        return "cannot enter the tasks directory " + workDir + ": " + detail;
    case StageExec:
        return "cannot start " + program + ": " + detail;
    default:
        return "cannot prepare the worker process for " + program + ": " + detail;
    }
}

void CloseAll(std::initializer_list<int> fds)
{
    for (const int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

TZrSpawnedWorker ZrSpawnWorker(const TZrWorkerCommand& command, const std::string& workDir, const std::string& home,
                               unsigned int taskId, unsigned int attempt, std::string& reason)
{
    // Everything the child needs is built before fork: it may not allocate.
    std::vector<std::string> argvTexts = command.argv;
    std::vector<std::string> envTexts = WorkerEnvironment(home, taskId, attempt);
    const std::vector<char*> argv = CStrings(argvTexts);
    const std::vector<char*> envp = CStrings(envTexts);

    TZrSpawnedWorker spawned;
    int output[2] = {-1, -1};
    int channel[2] = {-1, -1};
    int error[2] = {-1, -1};
    // Each descriptor is close-on-exec, so no other exec in this process passes them on.
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0 || pipe2(output, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || pipe2(error, O_CLOEXEC) != 0) {
        // errno is saved before CloseAll, whose close calls may overwrite it.
        const int failed = errno;
        reason = std::string("cannot prepare the worker process: ") + std::strerror(failed);
        spawned.computerFault = ZrIsComputerProcessFault(failed) ? failed : 0;
        // Descriptors that were never opened are still -1, and CloseAll skips them.
        CloseAll({nullFd, output[0], output[1], channel[0], channel[1], error[0], error[1]});
        return spawned;
    }

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        RunChild(parent, nullFd, output[1], channel[1], error[1], workDir.c_str(), command.program.c_str(), argv.data(),
                 envp.data());
    // Taken at once after fork, before the close calls can change it.
    const int forkError = errno;
    // The child's ends are closed here, so the parent's reads later see end of file once the
    // worker side has closed them.
    CloseAll({nullFd, output[1], channel[1], error[1]});
    if (pid < 0) {
        reason = std::string("cannot start a worker process: ") + std::strerror(forkError);
        spawned.computerFault = ZrIsComputerProcessFault(forkError) ? forkError : 0;
        CloseAll({output[0], channel[0], error[0]});
        return spawned;
    }
    // Both sides set the group, so that signals reach it whichever runs first.
    setpgid(pid, pid);

    // Closed at a successful exec, so the read ends with nothing.
    TChildError failure{};
    // Blocks until the child either execs or writes its failure; a signal interruption retries the
    // read.
    ssize_t got;
    do
        got = read(error[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(error[0]);
    if (got != 0) {
        // A short or failed read becomes a setup failure carrying errno or EIO.
        if (got != static_cast<ssize_t>(sizeof failure))
            failure = {StageSetup, got < 0 ? errno : EIO};
        reason = FailureText(failure, command.program, workDir);
        spawned.computerFault = ComputerFault(failure) ? failure.error : 0;
        int status = 0;
        // The child has already ended with _exit(127); reaping it here leaves no zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        CloseAll({output[0], channel[0]});
        return spawned;
    }

    // Non-blocking, so later reads of output and reports never stall the caller.
    fcntl(output[0], F_SETFL, O_NONBLOCK);
    fcntl(channel[0], F_SETFL, O_NONBLOCK);
    spawned.pid = pid;
    spawned.outputFd = output[0];
    spawned.channelFd = channel[0];
    return spawned;
}
