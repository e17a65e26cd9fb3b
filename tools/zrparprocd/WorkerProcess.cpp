/*
 * Runs one task's worker, spawned as a direct child or started through the supervisor, and follows
 * it to its end. Output goes into the log, report lines come from the channel, and the final
 * state, exit status or signal go into end_. The owner polls PollFds with MsUntilDue as the
 * timeout and calls Step after each wakeup. Step drains both descriptors, looks for the end, and
 * turns a requested stop into SIGTERM and then SIGKILL on the group. A supervised worker is not a
 * child of this process, so its end arrives only as an Exited event passed to SupervisorEvent.
 */
#include "WorkerProcess.h"

#include "WorkerSpawn.h"

#include <ComputerFault.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A report line longer than this is dropped whole.
constexpr std::size_t MaxReportLine = 64 * 1024;
// Without a pollable process descriptor the end is looked for this often.
constexpr int ExitCheckMs = 50;

// A pidfd becomes readable when the process ends, so poll wakes on the exit; when none can be had,
// -1 makes MsUntilDue fall back to checking every ExitCheckMs.
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Reads whatever `fd` holds now into `sink`; false at end of file or error.
template <typename Sink> bool ReadAvailable(int fd, Sink&& sink)
{
    char buffer[16384];
    // Relies on a non-blocking descriptor. It reads until EAGAIN (still open, true), end of file
    // or another error (both false), and retries on EINTR.
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            sink(buffer, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::string SignalText(int signal)
{
    const char* description = sigdescr_np(signal);
    return "killed by signal " + std::to_string(signal) + " (" + (description ? description : "unknown") + ")";
}

int Remaining(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now)
{
    // Rounds up, so a deadline 0.3 ms away gives 1 ms rather than a 0 ms poll that would spin; a
    // past deadline gives 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

} // namespace

TZrWorkerProcess::TZrWorkerProcess(const TZrWorkerStart& start)
{
    Launch(start);
}

TZrWorkerProcess::~TZrWorkerProcess()
{
    if (Running() && supervisor_) {
        // The supervisor reaps it; its EXITED finds no worker any more.
        SignalGroup(SIGKILL);
    } else if (Running()) {
        // A direct child still running is killed and then waited for here, so no zombie is left
        // behind.
        SignalGroup(SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseFds();
}

void TZrWorkerProcess::Launch(const TZrWorkerStart& start)
{
    grace_ = start.stopGrace;
    taskId_ = start.taskId;
    std::string reason;
    // The log is opened before anything starts, so Fail can write every later failure reason into
    // it. The open errno counts as a computer fault only when ZrIsComputerFileFault says so.
    if (!log_.Open(start.logPath, start.logLimit, start.tailBytes, reason))
        return Fail(reason, ZrIsComputerFileFault(log_.OpenError()) ? log_.OpenError() : 0);
    if (start.supervisor)
        return LaunchSupervised(start);
    const TZrSpawnedWorker spawned =
        ZrSpawnWorker(start.command, start.workDir, start.home, start.taskId, start.attempt, reason);
    if (spawned.pid < 0)
        return Fail(reason, spawned.computerFault);
    pid_ = spawned.pid;
    outputFd_ = spawned.outputFd;
    channelFd_ = spawned.channelFd;
    pidFd_ = OpenPidFd(pid_);
    end_.started = true;
}

void TZrWorkerProcess::LaunchSupervised(const TZrWorkerStart& start)
{
    int output[2];
    int channel[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        return Fail(std::string("cannot make the worker's output pipe: ") + std::strerror(error),
                    ZrIsComputerProcessFault(error) ? error : 0);
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        const int error = errno;
        close(output[0]);
        close(output[1]);
        return Fail(std::string("cannot make the worker's channel: ") + std::strerror(error),
                    ZrIsComputerProcessFault(error) ? error : 0);
    }
    TZrSupervisorStart request;
    request.taskId = start.taskId;
    request.attempt = start.attempt;
    request.account = start.account;
    request.exe = start.command.program;
    request.argv = start.command.argv;
    request.taskFileName = start.taskFileName;
    request.taskFile = start.taskFile;
    std::string error;
    // The output pipe's write end serves as both standard output and standard error, so both
    // streams go to the one log.
    const bool sent = start.supervisor->Start(request, output[1], output[1], channel[1], error);
    // The supervisor holds its own copies now.
    close(output[1]);
    close(channel[1]);
    // The read ends are made non-blocking for ReadAvailable's drain loop.
    fcntl(output[0], F_SETFL, O_NONBLOCK);
    fcntl(channel[0], F_SETFL, O_NONBLOCK);
    outputFd_ = output[0];
    channelFd_ = channel[0];
    if (!sent) {
        CloseFds();
        return Fail("cannot start the worker through the supervisor: " + error);
    }
    supervisor_ = start.supervisor;
    // The wait for the answer is synchronous. Remaining recomputes the time left each round, so
    // unrelated events do not push the deadline back.
    const TClock::time_point deadline = TClock::now() + start.startTimeout;
    for (;;) {
        TZrSupervisorEvent event;
        const TZrSupervisorClient::TRead read = supervisor_->ReadEvent(event, Remaining(deadline, TClock::now()));
        if (read == TZrSupervisorClient::Closed) {
            CloseFds();
            return Fail("the worker supervisor closed its connection before it answered the start");
        }
        if (read == TZrSupervisorClient::NoEvent) {
            // supervisor_ is already set, so SignalGroup asks the supervisor to kill whatever may
            // have started under this task ID.
            SignalGroup(SIGKILL);
            CloseFds();
            return Fail("the worker supervisor did not answer the start within " +
                        std::to_string(start.startTimeout.count()) + " ms");
        }
        // Matching the attempt as well as the task ID keeps an event from an earlier attempt of
        // the same task from being taken for this start.
        const bool mine = event.taskId == start.taskId && event.attempt == start.attempt;
        if (mine && event.type == TZrSupervisorMessage::Refused) {
            CloseFds();
            end_.leaseRefused = event.reason == ZrSupervisorLeaseRefusal;
            return Fail("the worker supervisor refused to start it as the account " + start.account + ": " +
                            event.reason,
                        event.fault);
        }
        if (mine && event.type == TZrSupervisorMessage::Started) {
            pid_ = event.pid;
            end_.started = true;
            return;
        }
        // Events of other tasks that arrive meanwhile go to otherEvent; without that callback they
        // are dropped.
        if (start.otherEvent)
            start.otherEvent(event);
    }
}

void TZrWorkerProcess::SupervisorEvent(const TZrSupervisorEvent& event)
{
    // Only Exited is kept; on the next Step, Exited() turns its status into the end.
    if (event.type == TZrSupervisorMessage::Exited)
        exitedStatus_ = event.status;
}

void TZrWorkerProcess::Fail(const std::string& reason, int computerFault)
{
    end_.state = TZrParProcTask::Failed;
    end_.reason = reason;
    end_.computerFault = computerFault;
    log_.Append(reason.data(), reason.size());
    log_.Close();
}

std::vector<int> TZrWorkerProcess::PollFds() const
{
    std::vector<int> fds;
    for (const int fd : {outputFd_, channelFd_, pidFd_})
        if (fd >= 0)
            fds.push_back(fd);
    return fds;
}

int TZrWorkerProcess::MsUntilDue() const
{
    if (!Running())
        return -1;
    const TClock::time_point now = TClock::now();
    // With a pidfd or a supervisor, the end wakes poll, so no timeout is needed (-1); otherwise
    // the end is checked every 50 ms. A pending stop deadline can only shorten this.
    int due = pidFd_ >= 0 || supervisor_ ? -1 : ExitCheckMs;
    const auto sooner = [&](int ms) { due = due < 0 ? ms : std::min(due, ms); };
    if (end_.stopRequested && !termSent_)
        sooner(Remaining(termAt_, now));
    else if (end_.stopRequested && !killSent_)
        sooner(Remaining(killAt_, now));
    return due;
}

void TZrWorkerProcess::Step()
{
    if (!Running())
        return;
    // Output is drained before the end check, so bytes written just before exiting reach the log
    // before it is closed.
    DrainOutput();
    DrainChannel();
    if (Exited())
        return;
    const TClock::time_point now = TClock::now();
    if (end_.stopRequested && !termSent_ && now >= termAt_) {
        termSent_ = true;
        SignalGroup(SIGTERM);
    }
    // Both deadlines are checked in one Step, so a Step that comes late, past both, sends SIGTERM
    // and SIGKILL together.
    if (end_.stopRequested && termSent_ && !killSent_ && now >= killAt_) {
        killSent_ = true;
        SignalGroup(SIGKILL);
    }
}

bool TZrWorkerProcess::WaitForEnd(std::chrono::milliseconds timeout)
{
    const TClock::time_point deadline = TClock::now() + timeout;
    Step();
    while (Running()) {
        const TClock::time_point now = TClock::now();
        if (now >= deadline)
            return false;
        int wait = Remaining(deadline, now);
        if (MsUntilDue() >= 0)
            wait = std::min(wait, MsUntilDue());
        std::vector<pollfd> fds;
        for (const int fd : PollFds())
            fds.push_back({fd, POLLIN, 0});
        // poll's result is not needed: Step looks at every descriptor and the clock itself.
        poll(fds.data(), fds.size(), wait);
        Step();
    }
    return true;
}

std::vector<TZrTaskChannelLine> TZrWorkerProcess::TakeReports()
{
    std::vector<TZrTaskChannelLine> reports;
    reports.swap(reports_);
    return reports;
}

void TZrWorkerProcess::Stop()
{
    if (!Running() || end_.stopRequested)
        return;
    end_.stopRequested = true;
    // With a 5000 ms grace, a Stop at t sends SIGTERM at t+5000 and SIGKILL at t+10000, unless the
    // worker has ended by then; the channel gets the Stop command at once.
    termAt_ = TClock::now() + grace_;
    killAt_ = termAt_ + grace_;
    if (channelFd_ >= 0) {
        TZrTaskChannelLine command;
        command.Kind = TZrTaskChannelLine::Command;
        command.Number = TZrParProcTask::Stop;
        // MSG_NOSIGNAL keeps a closed channel from raising SIGPIPE in the daemon, and MSG_DONTWAIT
        // keeps a full one from blocking it.
        const std::string line = ZrTaskChannelFormat(command);
        // A worker that does not read its channel gets the signals instead.
        ssize_t ignored = send(channelFd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
}

void TZrWorkerProcess::Kill()
{
    if (!Running() || killSent_)
        return;
    end_.stopRequested = true;
    // Marking both as sent keeps Step's escalation from signalling again.
    termSent_ = killSent_ = true;
    SignalGroup(SIGKILL);
}

void TZrWorkerProcess::DrainOutput()
{
    if (outputFd_ >= 0 && !ReadAvailable(outputFd_, [&](const char* data, std::size_t n) { log_.Append(data, n); })) {
        close(outputFd_);
        outputFd_ = -1;
    }
}

void TZrWorkerProcess::DrainChannel()
{
    if (channelFd_ < 0)
        return;
    const bool open = ReadAvailable(channelFd_, [&](const char* data, std::size_t n) {
        // Lines are taken after every chunk, so channelInput_ keeps at most one partial line
        // between reads.
        channelInput_.append(data, n);
        TakeLines();
    });
    if (!open) {
        close(channelFd_);
        channelFd_ = -1;
    }
}

void TZrWorkerProcess::TakeLines()
{
    std::size_t start = 0;
    for (std::size_t end; (end = channelInput_.find('\n', start)) != std::string::npos; start = end + 1) {
        // After an overlong partial line was cleared, its rest up to the next newline is skipped,
        // so it is not parsed as a line of its own.
        if (skippingLongLine_) {
            skippingLongLine_ = false;
            continue;
        }
        const TZrTaskChannelLine line = ZrTaskChannelParse(channelInput_.substr(start, end - start));
        if (line.Kind == TZrTaskChannelLine::Invalid || line.Kind == TZrTaskChannelLine::Command)
            continue;
        // A worker's own Failed report makes the end Failed, even with exit status 0.
        if (line.Kind == TZrTaskChannelLine::State && line.Number == TZrParProcTask::Failed)
            end_.reportedFailed = true;
        reports_.push_back(line);
    }
    channelInput_.erase(0, start);
    // A 70 KiB stretch without a newline exceeds the 64 KiB bound: it is dropped, along with the
    // rest of that line.
    if (channelInput_.size() > MaxReportLine) {
        channelInput_.clear();
        skippingLongLine_ = true;
    }
}

bool TZrWorkerProcess::Exited()
{
    if (supervisor_) {
        // The supervisor killed what was left of the group before EXITED.
        if (!exitedStatus_)
            return false;
        DrainOutput();
        DrainChannel();
        Finish(*exitedStatus_);
        return true;
    }
    // Looked at without reaping: while the worker is a zombie its process
    // group cannot be reused, so what is left of the group can be killed
    // safely before the worker is reaped.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so the waitpid below still collects its status.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != ECHILD)
            return false;
        // Someone else reaped it (SIGCHLD ignored, a reap-all elsewhere): its
        // group may be gone or reused, so it is not signalled.
        DrainOutput();
        DrainChannel();
        FinishUnseen();
        return true;
    }
    // With WNOHANG, a worker still running leaves si_pid at zero, so this means it has not ended
    // yet.
    if (info.si_pid != pid_)
        return false;
    SignalGroup(SIGKILL);
    // Whatever the worker wrote before it ended is already buffered.
    DrainOutput();
    DrainChannel();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    Finish(status);
    return true;
}

void TZrWorkerProcess::FinishUnseen()
{
    pid_ = -1;
    CloseFds();
    log_.Close();
    end_.state = TZrParProcTask::Failed;
    end_.reason = "the worker's exit status was lost (reaped elsewhere)";
}

void TZrWorkerProcess::Finish(int status)
{
    pid_ = -1;
    CloseFds();
    log_.Close();
    std::string exitText;
    if (WIFEXITED(status)) {
        end_.exitStatus = WEXITSTATUS(status);
        exitText = "exit status " + std::to_string(end_.exitStatus);
    } else if (WIFSIGNALED(status)) {
        end_.signal = WTERMSIG(status);
        exitText = SignalText(end_.signal);
    }
    // For example, a Failed report followed by exit 0 ends as Failed with "the worker reported
    // failure (exit status 0)".
    if (end_.reportedFailed) {
        end_.state = TZrParProcTask::Failed;
        end_.reason = "the worker reported failure (" + exitText + ")";
    } else if (end_.exitStatus == 0) {
        end_.state = TZrParProcTask::Finished;
    } else {
        end_.state = TZrParProcTask::Failed;
        end_.reason = exitText;
    }
}

void TZrWorkerProcess::SignalGroup(int signal)
{
    if (supervisor_) {
        std::string ignored; // a supervisor that is gone is noticed by its client
        supervisor_->Signal(taskId_, signal, ignored);
    } else if (pid_ > 0) {
        // The pid_ > 0 test matters: killpg with 0 would signal the daemon's own process group.
        killpg(pid_, signal);
    }
}

void TZrWorkerProcess::CloseFds()
{
    for (int* fd : {&outputFd_, &channelFd_, &pidFd_}) {
        // Each descriptor is reset to -1, so a later call, as from the destructor, closes nothing
        // twice.
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}
