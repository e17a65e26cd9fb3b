/*
 * Runs the supervisor's event loop: one poll waits on the daemon's socket, a signalfd and a
 * timerfd. Start requests arrive with descriptors, workers are forked through StartWorker, and
 * every outcome is queued in Outbox as an event and sent without blocking. The lease ties starting
 * to a deadline: when it passes, every child gets SIGTERM, then SIGKILL after the grace. Starts
 * are then refused until only cleaners are left and LeaseStopped is reported. The directories of
 * exited workers are queued per account and removed by cleaner children, in batches or after a
 * delay. Shutdown kills and reaps until no child is left.
 */
#include "Supervisor.h"

#include "ComputerFault.h"
#include "WorkerChild.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// The task id in hex (255 gives "0xFF") names the task's directory and marks it in the pending and
// running cleans. A 32-bit id needs at most 10 characters and the terminator, which fit in 16.
std::string TaskRef(std::uint32_t taskId)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", taskId);
    return text;
}

// The pointers point into `texts`, so those strings must outlive the result and must not change.
// The final null ends the array, as execve expects.
std::vector<char*> CStrings(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The supervisor's children: from /proc/<pid>/task/<pid>/children, or by
// scanning /proc where the kernel lacks that file.
std::vector<pid_t> Children()
{
    std::vector<pid_t> children;
    const std::string self = std::to_string(getpid());
    // The file lists the direct children of the main thread, separated by spaces.
    std::ifstream list("/proc/" + self + "/task/" + self + "/children");
    if (list) {
        for (pid_t pid; list >> pid;)
            children.push_back(pid);
        return children;
    }
    // The fallback reads the parent pid of every process in /proc and keeps those whose parent is
    // this process.
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        // Entries whose name does not begin with a digit are skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || !std::getline(stat, line))
            continue;
        // The name in parentheses may itself hold spaces or ')', so parsing starts after the last
        // ')': the state is skipped and the parent pid read. For "42 (a) b) S 7 ..." the parent is
        // 7.
        const std::size_t close = line.rfind(')');
        int parent = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %*c %d", &parent) == 1 &&
            std::to_string(parent) == self)
            children.push_back(std::atoi(entry->d_name));
    }
    if (proc)
        closedir(proc);
    return children;
}

// A task file name is one plain name in the tasks directory.
bool IsPlainName(const std::string& name)
{
    // The name is 1 to 255 bytes, not "." or "..", and holds no '/' or NUL. The two-byte string is
    // needed so that NUL is part of the searched set.
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Whether the child failed because of this computer: its task directories,
// or what a process needs.
bool ComputerFault(const TZrChildFailure& failure)
{
    // Only failures while making the task's directories or file, or the process itself, can be
    // blamed on the computer. Failures of identity, capabilities and the other stages stay the
    // task's.
    switch (failure.stage) {
    case ZrStageTasksRoot:
    case ZrStageTaskDir:
    case ZrStageTaskFile:
        return ZrIsComputerFileFault(failure.error);
    case ZrStageSetup:
    case ZrStageExec:
        return ZrIsComputerProcessFault(failure.error);
    default:
        return false;
    }
}

std::string FailureText(const TZrChildFailure& failure, const std::string& exe, const std::string& account,
                        const std::string& taskDir)
{
    const std::string detail = std::strerror(failure.error);
    switch (failure.stage) {
    case ZrStageIdentity:
        return "cannot become account " + account + ": " + detail;
    case ZrStageRegain:
        return "account " + account + " could take back the supervisor's rights";
    case ZrStageCapabilities:
        return "cannot drop the capabilities: " + detail;
    case ZrStageParentGone:
        return "the supervisor ended while the worker started";
    case ZrStageTasksRoot:
        return "the tasks root of account " + account + " is not its own alone: " + detail;
    case ZrStageTaskDir:
        return "cannot make the task directory " + taskDir + ": " + detail;
    case ZrStageTaskFile:
        return "cannot write the task file in " + taskDir + ": " + detail;
    case ZrStageExec:
        // Exec through a descriptor cannot hand a "#!" script to its interpreter.
        return "cannot start " + exe + ": " + detail +
               (failure.error == ENOENT ? " (a script, or a program whose loader is missing)" : "");
    default:
        return "cannot prepare the worker process for " + exe + ": " + detail;
    }
}

} // namespace

int TZrSupervisor::Run()
{
    sigset_t handled;
    sigemptyset(&handled);
    // The signals are blocked so that they queue for the signalfd instead of taking their default
    // actions.
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    SignalFd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    // ArmTimer sets absolute times in ns, and they are read on this clock.
    TimerFd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    // Descendants whose parent ended come here, so that a stop finds them.
    if (SignalFd < 0 || TimerFd < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "zrparproc-supervisor: cannot set up: %s\n", std::strerror(errno));
        return 1;
    }
    while (!Stopping) {
        // The timer is re-armed each round from the current deadlines; a zero time disarms it.
        ArmTimer();
        // POLLOUT is asked for only while events wait to be sent; otherwise a writable socket
        // would wake poll at once, round after round.
        pollfd waits[3] = {{Socket, static_cast<short>(POLLIN | (Outbox.empty() ? 0 : POLLOUT)), 0},
                           {SignalFd, POLLIN, 0},
                           {TimerFd, POLLIN, 0}};
        // An interrupted poll goes on with the round; any other error ends the loop and goes on to
        // Shutdown.
        if (poll(waits, 3, -1) < 0 && errno != EINTR)
            break;
        if (waits[1].revents & POLLIN) {
            signalfd_siginfo info{};
            // Every queued signal is read, and any signal but SIGCHLD asks for a stop. SIGCHLD for
            // several children may arrive once, so Reap collects all of them with WNOHANG.
            while (read(SignalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                if (info.ssi_signo != SIGCHLD)
                    Stopping = true;
            Reap(false);
        }
        if (waits[2].revents & POLLIN) {
            std::uint64_t expirations;
            // The count is read only to clear the timer's readiness; CheckTimers compares the
            // clock itself.
            ssize_t ignored = read(TimerFd, &expirations, sizeof expirations);
            (void)ignored;
        }
        // The timers are checked every round, whatever woke poll.
        CheckTimers();
        if (waits[0].revents & POLLOUT)
            Flush();
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR))
            Receive();
    }
    Shutdown();
    return 0;
}

void TZrSupervisor::Receive()
{
    // The buffer is static, so one buffer of the protocol's maximum size is reused for every
    // message.
    static std::vector<char> buffer(ZrSupervisorMaxMessage);
    // There is room for eight descriptors; more set MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // With MSG_TRUNC, `got` is the whole message's length even when it exceeds the buffer, which
    // is how oversized requests are found below. MSG_CMSG_CLOEXEC marks the received descriptors
    // close-on-exec as they arrive.
    const ssize_t got = recvmsg(Socket, &message, MSG_TRUNC | MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) { // the daemon's end closed
        SocketOpen = false;
        Stopping = true;
        return;
    }
    std::vector<int> fds;
    // The descriptors of any message type are collected, so that all of them are closed at the end
    // of Receive.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            for (std::size_t at = 0; CMSG_LEN(at + sizeof(int)) <= header->cmsg_len; at += sizeof(int)) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + at, sizeof fd);
                fds.push_back(fd);
            }
    // A truncated message is parsed only as far as the buffer reaches, which is enough for the
    // fields of a refusal.
    const std::size_t size = std::min(static_cast<std::size_t>(got), buffer.size());
    TZrSupervisorReader reader(buffer.data(), size);
    const auto type = static_cast<TZrSupervisorMessage>(reader.U32());
    if (type == TZrSupervisorMessage::Start) {
        // A refused Start still yields its taskId and attempt from its first bytes, so the daemon
        // can match the refusal to its request.
        if (static_cast<std::size_t>(got) > buffer.size() || (message.msg_flags & MSG_CTRUNC)) {
            TZrSupervisorEvent refused;
            refused.taskId = reader.U32();
            refused.attempt = reader.U32();
            refused.reason = static_cast<std::size_t>(got) > buffer.size()
                                 ? "the request is larger than " + std::to_string(buffer.size()) + " bytes"
                                 : "the request carries too many descriptors";
            Report(refused);
        } else {
            // The type word is skipped; Start decodes the rest.
            Start(buffer.data() + sizeof(std::uint32_t), size - sizeof(std::uint32_t), fds);
        }
    } else if (type == TZrSupervisorMessage::Signal) {
        const std::uint32_t taskId = reader.U32();
        const int signal = reader.I32();
        if (reader.Ok())
            SignalTask(taskId, signal);
    } else if (type == TZrSupervisorMessage::StopAll) {
        Stopping = true;
    } else if (type == TZrSupervisorMessage::Lease) {
        const std::uint64_t deadline = reader.U64();
        const std::uint32_t graceMs = reader.U32();
        // The grace is capped at ZrSupervisorMaxGraceMs before it is multiplied into ns: 5000 ms
        // gives 5,000,000,000 ns.
        const std::uint64_t graceNs = std::min<std::uint64_t>(graceMs, ZrSupervisorMaxGraceMs) * 1000000ULL;
        if (reader.Ok() && StopInProgress) {
            // A stop under way runs to its end: whatever it stops must be
            // gone before anything starts again.
            NextLease = true;
            NextDeadline = deadline;
            NextGraceNs = graceNs;
        } else if (reader.Ok()) {
            ApplyLease(deadline, graceNs);
        }
    }
    // These descriptors are closed whatever happened; a forked worker holds its own copies.
    for (const int fd : fds)
        close(fd);
}

void TZrSupervisor::Start(const char* data, std::size_t size, const std::vector<int>& fds)
{
    TZrSupervisorReader reader(data, size);
    TZrSupervisorStart start;
    TZrSupervisorEvent event;
    std::string reason;
    TZrAccount account;
    int exeFd = -1;
    bool known = false;
    // An environment refusal stands unless a check in the chain below also fails, whose reason
    // then replaces it.
    const bool decoded = ZrSupervisorDecode(reader, start);
    // Workers is keyed by pid, so finding a live worker of this task takes a scan of all of them.
    for (const auto& worker : Workers)
        known = known || worker.second.taskId == start.taskId;
    for (const std::string& variable : start.environment)
        if (variable.compare(0, 5, "LANG=") != 0 || variable.find('\0') != std::string::npos)
            reason = "the environment may only set LANG";
    if (!decoded)
        reason = "a malformed request";
    else if (fds.size() != ZrSupervisorStartFds)
        reason = "the request carries " + std::to_string(fds.size()) + " descriptors, not 3";
    else if (LeaseExpired || StopInProgress)
        reason = ZrSupervisorLeaseRefusal;
    else if (known)
        reason = "task " + std::to_string(start.taskId) + " is running already";
    else if (start.argv.empty())
        reason = "no arguments";
    else if (!IsPlainName(start.taskFileName))
        reason = "task file name " + start.taskFileName + " is not a plain name";
    // ZrLookUpAccount and Open set `reason` when they fail, so the first refusal stops the chain.
    if (reason.empty() && ZrLookUpAccount(start.account, Options.accounts, account, reason) &&
        (exeFd = Options.exeDirs.Open(start.exe, reason)) >= 0) {
        // A cleaner still removing this task's old directory is waited for first, so it cannot
        // delete what the new worker creates.
        AwaitCleaner(account.name, TaskRef(start.taskId));
        pid_t pid = -1;
        reason = StartWorker(start, account, exeFd, fds, pid, event.fault);
        if (pid > 0) {
            Workers[pid] = {start.taskId, start.attempt, account, TaskRef(start.taskId)};
            // A directory of the same task still to be removed is the new
            // worker's now: its child cleared what it found there.
            const auto pending = PendingCleans.find(account.name);
            if (pending != PendingCleans.end()) {
                std::vector<std::string>& taskRefs = pending->second.taskRefs;
                // Only this task's ref is taken out; the account's other refs stay queued.
                taskRefs.erase(std::remove(taskRefs.begin(), taskRefs.end(), TaskRef(start.taskId)), taskRefs.end());
            }
            event.type = TZrSupervisorMessage::Started;
            event.pid = pid;
        }
    }
    // The descriptor of the program is closed in both outcomes.
    if (exeFd >= 0)
        close(exeFd);
    // The event is reported whether the start succeeded or failed; its type and pid are set only
    // on success.
    event.taskId = start.taskId;
    event.attempt = start.attempt;
    event.reason = reason;
    Report(event);
}

TZrChildIdentity TZrSupervisor::ChildIdentity(const TZrAccount& account) const
{
    // The group pointer points into account.groups and holds only while `account` lives.
    return {account.uid,
            account.gid,
            account.groups.data(),
            account.groups.size(),
            Options.accounts.canSetUid,
            Options.accounts.ownUid};
}

std::string TZrSupervisor::StartWorker(const TZrSupervisorStart& start, const TZrAccount& account, int exeFd,
                                       const std::vector<int>& fds, pid_t& pid, int& fault)
{
    // Everything the child needs is made before the fork.
    const std::string taskRef = TaskRef(start.taskId);
    // The worker's ZR_HOME is the root, the account and the task ref; account w1 and task 255 give
    // <workRoot>/w1/0xFF.
    const std::string home = Options.workRoot + "/" + account.name + "/" + taskRef;
    std::vector<std::string> envTexts = {"ZR_HOME=" + home,
                                         "ZR_TASK_ID=" + std::to_string(start.taskId),
                                         "ZR_TASK_CHANNEL_FD=3",
                                         "ZR_TASK_ATTEMPT=" + std::to_string(start.attempt),
                                         "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "LANG=C.UTF-8",
                                         "HOME=" + account.home,
                                         "USER=" + account.name};
    // Index 5 is LANG=C.UTF-8. An allowed LANG= from the request replaces it, and the last one
    // wins when several are sent.
    for (const std::string& variable : start.environment)
        envTexts[5] = variable; // LANG, the only one allowed
    std::vector<std::string> argvTexts = start.argv;
    const std::vector<char*> argv = CStrings(argvTexts);
    const std::vector<char*> envp = CStrings(envTexts);
    const TZrChildIdentity identity = ChildIdentity(account);
    // The error pipe is close-on-exec. A failing child writes a TZrChildFailure into it, and a
    // successful exec closes it, which the parent reads as end of file.
    int error[2] = {-1, -1};
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0 || pipe2(error, O_CLOEXEC) != 0) {
        const int failed = errno;
        fault = ZrIsComputerProcessFault(failed) ? failed : 0;
        const std::string reason = std::string("cannot prepare the worker process: ") + std::strerror(failed);
        for (const int fd : {nullFd, error[0], error[1]})
            if (fd >= 0)
                close(fd);
        return reason;
    }
    const TZrWorkerChildPlan plan = {identity,
                                     getpid(),
                                     exeFd,
                                     nullFd,
                                     fds[0],
                                     fds[1],
                                     fds[2],
                                     error[1],
                                     Options.workRootFd,
                                     account.name.c_str(),
                                     taskRef.c_str(),
                                     start.taskFileName.c_str(),
                                     start.taskFile.data(),
                                     start.taskFile.size(),
                                     argv.data(),
                                     envp.data()};
    const pid_t child = fork();
    if (child == 0)
        ZrRunWorkerChild(plan);
    // errno is saved before the closes below can change it.
    const int forkError = errno;
    close(nullFd);
    // The parent drops its write end; while it stayed open, the read below would never see end of
    // file.
    close(error[1]);
    if (child < 0) {
        close(error[0]);
        fault = ZrIsComputerProcessFault(forkError) ? forkError : 0;
        return std::string("cannot start a worker process: ") + std::strerror(forkError);
    }
    // Closed at a successful exec, so the read ends with nothing.
    TZrChildFailure failure{};
    ssize_t got;
    do
        got = read(error[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(error[0]);
    // Zero bytes mean that exec succeeded, so only then is a pid handed back and the worker
    // recorded.
    if (got == 0) {
        pid = child;
        return {};
    }
    // A failed or short read counts as a setup failure, with EIO for a short read.
    if (got != static_cast<ssize_t>(sizeof failure))
        failure = {ZrStageSetup, got < 0 ? errno : EIO};
    int status = 0;
    // The failed child is reaped here, so it is never in Workers.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    fault = ComputerFault(failure) ? failure.error : 0;
    // The directory named in the message is the task's home plus /data/ParProcTasks.
    return FailureText(failure, start.exe, account.name, home + "/data/ParProcTasks");
}

void TZrSupervisor::SignalTask(std::uint32_t taskId, int signal)
{
    // Only SIGTERM and SIGKILL are passed on; any other signal is dropped without a reply.
    if (signal != SIGTERM && signal != SIGKILL)
        return;
    for (const auto& worker : Workers)
        if (worker.second.taskId == taskId)
            kill(-worker.first, signal);
}

void TZrSupervisor::Reap(bool block)
{
    int status = 0;
    pid_t pid;
    // With block set, one child is waited for and the loop ends after it; Shutdown uses this one
    // child per round.
    while ((pid = waitpid(-1, &status, block ? 0 : WNOHANG)) > 0) {
        const auto worker = Workers.find(pid);
        if (worker != Workers.end()) {
            kill(-pid, SIGKILL); // what it left running in its group
            TZrSupervisorEvent exited;
            exited.type = TZrSupervisorMessage::Exited;
            exited.taskId = worker->second.taskId;
            exited.attempt = worker->second.attempt;
            exited.status = status;
            Report(exited);
            Cleanup(worker->second);
            Workers.erase(worker);
        } else if (Cleaners.erase(pid)) {
            ReportCleaner(status);
        }
        if (block)
            break;
    }
    // Once the lease's stop is through, whatever comes here is killed too.
    if (StopInProgress && KillAt == 0)
        SignalEverything(SIGKILL);
    FinishStopIfDone();
}

void TZrSupervisor::ReportCleaner(int status)
{
    if (status != 0)
        std::fprintf(stderr, "zrparproc-supervisor: a task directory could not be removed (status %d)\n", status);
}

void TZrSupervisor::AwaitCleaner(const std::string& account, const std::string& taskRef)
{
    // The calls block on each cleaner whose batch holds this task; the other cleaners keep
    // running.
    for (auto cleaner = Cleaners.begin(); cleaner != Cleaners.end();) {
        const std::vector<std::string>& taskRefs = cleaner->second.taskRefs;
        if (cleaner->second.account != account ||
            std::find(taskRefs.begin(), taskRefs.end(), taskRef) == taskRefs.end()) {
            ++cleaner;
            continue;
        }
        int status = 0;
        // The cleaner is reaped here and erased at once, so Reap never sees it.
        while (waitpid(cleaner->first, &status, 0) < 0 && errno == EINTR) {
        }
        ReportCleaner(status);
        cleaner = Cleaners.erase(cleaner);
    }
}

void TZrSupervisor::Cleanup(const TWorker& worker)
{
    // Exited workers' directories are removed in batches per account. The first exit starts the
    // kCleanDelayNs timer, and an account that reaches kCleanBatch refs is handed to a cleaner at
    // once.
    TPendingClean& pending = PendingCleans[worker.account.name];
    pending.account = worker.account;
    pending.taskRefs.push_back(worker.taskRef);
    if (CleanAt == 0)
        CleanAt = ZrBootTimeNs() + kCleanDelayNs;
    if (pending.taskRefs.size() >= kCleanBatch)
        CleanAccount(worker.account.name);
}

void TZrSupervisor::CleanAccount(const std::string& name)
{
    const auto pending = PendingCleans.find(name);
    if (pending == PendingCleans.end())
        return;
    if (!pending->second.taskRefs.empty()) {
        const TZrAccount& account = pending->second.account;
        const TZrChildIdentity identity = ChildIdentity(account);
        std::vector<const char*> taskRefs;
        for (const std::string& taskRef : pending->second.taskRefs)
            taskRefs.push_back(taskRef.c_str());
        taskRefs.push_back(nullptr);
        // The pending entry is erased below whatever fork returns; only a successful fork records
        // a cleaner.
        const pid_t pid = fork();
        if (pid == 0)
            ZrRunCleanerChild(identity, Options.workRootFd, account.name.c_str(), taskRefs.data());
        if (pid > 0)
            Cleaners[pid] = {account.name, std::move(pending->second.taskRefs)};
    }
    PendingCleans.erase(pending);
    // The delay timer is dropped only when no account has refs pending.
    if (PendingCleans.empty())
        CleanAt = 0;
}

void TZrSupervisor::CleanAll()
{
    // Each CleanAccount call erases one entry, so the loop ends.
    while (!PendingCleans.empty())
        CleanAccount(PendingCleans.begin()->first);
    CleanAt = 0;
}

void TZrSupervisor::SignalEverything(int signal)
{
    // Each worker gets its whole group signalled. Other children, which were not started as
    // workers or cleaners, get their group signalled too when they lead one, and then themselves;
    // cleaners are spared.
    for (const auto& worker : Workers)
        kill(-worker.first, signal);
    for (const pid_t pid : Children()) {
        if (Cleaners.count(pid) || Workers.count(pid))
            continue;
        if (getpgid(pid) == pid)
            kill(-pid, signal);
        kill(pid, signal);
    }
}

void TZrSupervisor::CheckTimers()
{
    const std::uint64_t now = ZrBootTimeNs();
    // The expiry fires once per lease: LeaseExpired holds it off until ApplyLease resets it.
    if (LeaseDeadline != 0 && !LeaseExpired && now >= LeaseDeadline) {
        LeaseExpired = true;
        StopInProgress = true;
        TZrSupervisorEvent expired;
        expired.type = TZrSupervisorMessage::LeaseExpired;
        Report(expired);
        SignalEverything(SIGTERM);
        // With a grace of 5 s, SIGKILL follows SIGTERM 5,000,000,000 ns later.
        KillAt = now + LeaseGraceNs;
    }
    if (KillAt != 0 && now >= KillAt) {
        KillAt = 0;
        SignalEverything(SIGKILL);
    }
    // A pending clean is handed to cleaners once the delay has passed.
    if (CleanAt != 0 && now >= CleanAt)
        CleanAll();
    FinishStopIfDone();
}

void TZrSupervisor::ApplyLease(std::uint64_t deadline, std::uint64_t graceNs)
{
    // A deadline already past starts a stop at the next CheckTimers.
    LeaseDeadline = deadline;
    LeaseGraceNs = graceNs;
    LeaseExpired = false;
}

void TZrSupervisor::FinishStopIfDone()
{
    // A stop ends only when the kill time has passed, no worker is left and every remaining child
    // is a cleaner.
    if (!StopInProgress || KillAt != 0 || !Workers.empty())
        return;
    for (const pid_t pid : Children())
        if (!Cleaners.count(pid))
            return;
    StopInProgress = false;
    TZrSupervisorEvent stopped;
    stopped.type = TZrSupervisorMessage::LeaseStopped;
    Report(stopped);
    // A lease received during the stop is applied only now, so nothing starts before the old
    // workers are gone.
    if (NextLease) {
        NextLease = false;
        ApplyLease(NextDeadline, NextGraceNs);
    }
}

void TZrSupervisor::ArmTimer()
{
    // The timer is set to the earliest of the kill time, the deadline of a lease not yet expired
    // and the clean time.
    std::uint64_t next = KillAt;
    if (LeaseDeadline != 0 && !LeaseExpired && (next == 0 || LeaseDeadline < next))
        next = LeaseDeadline;
    if (CleanAt != 0 && (next == 0 || CleanAt < next))
        next = CleanAt;
    itimerspec when{};
    // The ns time is split for the timespec: 12,500,000,000 gives 12 s and 500,000,000 ns.
    when.it_value.tv_sec = static_cast<time_t>(next / 1000000000ULL);
    when.it_value.tv_nsec = static_cast<long>(next % 1000000000ULL);
    timerfd_settime(TimerFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TZrSupervisor::Report(const TZrSupervisorEvent& event)
{
    // Once the socket is closed, new events are dropped.
    if (SocketOpen)
        Outbox.push_back(ZrSupervisorEncode(event));
    Flush();
}

// Never blocks: a frozen daemon must not stop the lease from being kept.
void TZrSupervisor::Flush()
{
    while (SocketOpen && !Outbox.empty()) {
        const std::string& bytes = Outbox.front();
        // On EAGAIN or EINTR the event stays at the front for the next POLLOUT. Any other error
        // marks the socket closed, asks for a stop and drops the event.
        if (send(Socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            SocketOpen = false;
            Stopping = true;
        }
        Outbox.pop_front();
    }
}

void TZrSupervisor::Shutdown()
{
    // Kill, then reap one child at a time: a killed process's children come
    // here and are killed on the next round, until no child is left.
    for (;;) {
        SignalEverything(SIGKILL);
        CleanAll(); // the cleaners of the workers reaped so far, waited for as well
        siginfo_t info{};
        // WNOWAIT only looks, and ECHILD means no child is left. If children exist but none has
        // ended, Reap(true) blocks until one does.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD)
            break;
        Reap(true);
    }
    // The events queued by the last reaps are sent if the socket takes them now.
    Flush();
}
