#include "ClientRole.h"

#include "DaemonDb.h"
#include "DaemonLog.h"
#include "SystemSettings.h"
#include "TaskFileText.h"
#include "WorkerLaunch.h"

#include <ComputerFault.h>
#include <ZrParProcTask.h>
#include <ZrTextEscape.h>
#include <ZrXIniTree.h>

#include <QSqlQuery>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

struct TZrClientRole::TRun {
    unsigned id = 0;
    int attempt = 0;
    std::unique_ptr<TZrWorkerProcess> worker;
    TZrProgressThrottle throttle;
    // Its messages that reach the log: 20 at once, then 2 a second.
    TZrMessageRate messages{20, 2};
    unsigned long long messagesDropped = 0;
    double progress = 0.0;
    // Set once asked to stop: "cancel", "delete", "shutdown", "time limit",
    // "lease" when the run lease passed, or "orphaned" when the task is no
    // longer this computer's.
    std::string request;
    long long timeLimit = 0; // ms; 0: none
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct TZrClientRole::TEndRecord {
    // FaultHandBack: not started because of this computer; `reason` is the
    // system's error text.
    enum TKind { Ended, Deleted, BackToReady, FaultHandBack };
    TKind kind = Ended;
    bool lease = false; // BackToReady: because the run lease passed
    unsigned id = 0;
    int attempt = 0;
    std::string state; // Ended: finished, failed or cancelled
    std::string reason;
    int exitStatus = -1;
    int exitSignal = 0; // the signal that ended the worker, or 0
    // A failed run: the worker's own failure, which its retries cover;
    // never a stop that this daemon asked for.
    bool failedRun = false;
    std::string tail;
    double progress = 0.0;
};

namespace {

QString Utf8(const std::string& text)
{
    // The database takes no NUL characters in text.
    QString value = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    value.replace(QChar(0), QChar(0xFFFD));
    return value;
}

QVariant OrNull(const std::string& text)
{
    return text.empty() ? QVariant(QVariant::String) : QVariant(Utf8(text));
}

// Milliseconds from `now` until `at`, at least 0.
int Remaining(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point now)
{
    return static_cast<int>(
        std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(at - now).count(), 0, 1LL << 30));
}

std::string TaskLabel(unsigned id)
{
    return "task " + std::to_string(id) + " (" + ZrTaskReference(id) + ")";
}

} // namespace

// Worker messages of all tasks together that reach the log: 100 at once,
// then 10 a second.
TZrClientRole::TZrClientRole(TZrDaemonDb& db, TZrClientConfig config)
    : db_(db), config_(std::move(config)), outputLogs_(config_.logDir, config_.logDirMax), messageRate_(100, 10)
{
    if (!config_.logDir.empty())
        outputLogs_.Scan();
}

TZrClientRole::~TZrClientRole()
{
    // The workers first (each killed), then the supervisor, which kills
    // whatever is left once its connection closes, and exits.
    workers_.clear();
    if (!supervisor_)
        return;
    supervisor_->Close();
    const pid_t pid = supervisor_->Pid();
    for (int i = 0; pid > 0 && i < 500 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        usleep(10000);
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool TZrClientRole::LaunchSupervisor(std::string& error)
{
    if (config_.supervisor.empty())
        return true;
    supervisor_ = std::make_unique<TZrSupervisorClient>();
    if (!supervisor_->Launch(config_.supervisor, error))
        return false;
    // A supervisor that refuses its command line or cannot run ends at once.
    TZrSupervisorEvent event;
    if (supervisor_->ReadEvent(event, 300) != TZrSupervisorClient::Closed)
        return true;
    int status = 0;
    waitpid(supervisor_->Pid(), &status, 0);
    supervisor_.reset();
    error = "the worker supervisor " + config_.supervisor.front() + " ended at once (" +
            (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status))) +
            "); its reason is in the daemon's standard error";
    return false;
}

void TZrClientRole::ReadSupervisor()
{
    if (!supervisor_ || supervisorLost_)
        return;
    for (;;) {
        TZrSupervisorEvent event;
        const TZrSupervisorClient::TRead read = supervisor_->ReadEvent(event, 0);
        if (read == TZrSupervisorClient::NoEvent)
            return;
        if (read == TZrSupervisorClient::Closed) {
            supervisorLost_ = true;
            return;
        }
        Dispatch(event);
    }
}

void TZrClientRole::LeaseRenewed(std::uint64_t sentNs, const TZrSystemSettings& settings)
{
    leaseEndNs_ = sentNs + static_cast<std::uint64_t>(settings.runLease) * 1000000ULL;
    if (!supervisor_ || supervisorLost_) {
        leaseLost_ = false;
        return;
    }
    // Once workers were stopped for a lost lease, the supervisor's stop runs
    // to its end (LEASESTOPPED), so that what they left running goes too:
    // no renewal before that.
    if (leaseLost_)
        return;
    stoppedSinceRenewal_ = false;
    // The supervisor sends SIGTERM one grace after the end, SIGKILL one more
    // after that; this daemon asks first, at the end itself.
    const std::uint64_t grace = static_cast<std::uint64_t>(std::max(settings.stopGraceTime, 0LL));
    std::string error;
    if (!supervisor_->Lease(leaseEndNs_ + grace * 1000000ULL,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(grace, ZrSupervisorMaxGraceMs)), error))
        ZrDaemonLogWarning("cannot renew the worker supervisor's run lease: " + error);
}

bool TZrClientRole::LeaseHeld() const
{
    return leaseEndNs_ != 0 && ZrBootTimeNs() < leaseEndNs_;
}

bool TZrClientRole::LeaseEndWatched() const
{
    // Once the supervisor's stop for this lease is through, the workers left
    // here have ended already; their ends are still to be read.
    return leaseEndNs_ != 0 && !leaseLost_ && !stoppedSinceRenewal_ && !workers_.empty();
}

void TZrClientRole::StopForLostLease()
{
    leaseLost_ = true;
    for (auto& [id, run] : workers_) {
        if (!run->request.empty())
            continue;
        run->request = "lease";
        ZrDaemonLogWarning(TaskLabel(id) +
                           ": stopping its worker (no heartbeat reached the task store within the run lease)");
        run->worker->Stop();
    }
}

void TZrClientRole::Dispatch(const TZrSupervisorEvent& event)
{
    if (event.type == TZrSupervisorMessage::LeaseExpired) {
        ZrDaemonLogWarning("the worker supervisor's run lease passed: it stops every worker");
        StopForLostLease();
        return;
    }
    if (event.type == TZrSupervisorMessage::LeaseStopped) {
        // Every process of the stopped runs is gone: their tasks may go
        // back to be started again, here or elsewhere.
        ZrDaemonLogInfo("the worker supervisor's stop is through: no process of the stopped workers is left");
        leaseLost_ = false;
        stoppedSinceRenewal_ = true;
        for (TEndRecord& end : stoppedByLease_)
            pending_.push_back(std::move(end));
        stoppedByLease_.clear();
        FlushPending();
        return;
    }
    const auto found = workers_.find(event.taskId);
    if (found != workers_.end() && static_cast<std::uint32_t>(found->second->attempt) == event.attempt &&
        found->second->worker)
        found->second->worker->SupervisorEvent(event);
}

void TZrClientRole::Pass(const TZrSystemSettings& settings)
{
    settings_ = &settings;
    StoreDrain();
    FlushPending();
    Exchange();
    CheckOutputLogs();
}

void TZrClientRole::Exchange(int round)
{
    // One statement (zrpp.client_pass): the ends written so far, each
    // guarded and fenced on its own; which workers' runs are still this
    // computer's and their stop requests; the starts ordered here and, for
    // the places left, the ready tasks themselves, recorded running.
    // Nothing starts unless the run lease holds (the server may count a
    // computer whose lease passed as lost at any moment) and no stop for a
    // lost one is under way: what was ordered goes back, uncounted. A
    // drained computer starts nothing either.
    const bool mayStart = LeaseHeld() && !leaseLost_ && !drain_ && !stopping_ && settings_;
    const std::size_t places = mayStart && workers_.size() < config_.maxTasks ? config_.maxTasks - workers_.size() : 0;
    nlohmann::json ends = nlohmann::json::array();
    std::size_t written = 0;
    std::map<unsigned, std::string> endStates; // what a fenced end would have written
    for (const TEndRecord& end : pending_) {
        if (end.kind != TEndRecord::Ended)
            continue;
        endStates[end.id] = end.state;
        ends.push_back({{"id", end.id},
                        {"attempt", end.attempt},
                        {"state", end.state},
                        {"progress", end.progress},
                        {"status", end.exitStatus < 0 ? nlohmann::json() : nlohmann::json(end.exitStatus)},
                        {"reason", end.reason.empty() ? nlohmann::json() : nlohmann::json(end.reason)},
                        {"tail", end.tail.empty() ? nlohmann::json() : nlohmann::json(end.tail)},
                        {"signal", end.exitSignal > 0 ? nlohmann::json(end.exitSignal) : nlohmann::json()},
                        {"failed_run", end.failedRun}});
        ++written;
    }
    std::vector<unsigned> running;
    for (const auto& [id, run] : workers_)
        running.push_back(id);
    // Text that is not UTF-8 is replaced, never refused; the database takes
    // no NUL characters.
    QString endsText = QString::fromStdString(ends.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    endsText.replace(QStringLiteral("\\u0000"), QStringLiteral("\\ufffd"));
    QSqlQuery q =
        db_.Exec("SELECT kind, task_id, run_attempt, recorded, request, task_name, exe, exe_params, params, "
                 "run_time_limit, owner FROM zrpp.client_pass(?, ?::jsonb, ?::bigint[], ?)",
                 {QString::fromStdString(config_.name), endsText, ZrIdArrayLiteral(running), static_cast<int>(places)});
    // Written: the ends go, whatever the rows say.
    for (auto it = pending_.begin(); it != pending_.end() && written > 0;) {
        if (it->kind != TEndRecord::Ended) {
            ++it;
            continue;
        }
        it = pending_.erase(it);
        --written;
    }

    struct TStart {
        unsigned id;
        int attempt;
        std::string name, exe, exeParams, params, owner;
        long long timeLimit;
    };
    std::vector<TStart> starts;
    std::vector<std::pair<unsigned, int>> dropped;
    std::vector<std::pair<std::pair<unsigned, int>, std::string>> requested;
    std::map<unsigned, std::pair<int, std::string>> held;
    bool handBack = false;
    while (q.next()) {
        const std::string kind = q.value(0).toString().toStdString();
        const auto id = static_cast<unsigned>(q.value(1).toULongLong());
        const int attempt = q.value(2).toInt();
        const std::string request = q.value(4).toString().toStdString();
        if (kind == "end") {
            if (!q.value(3).toBool())
                Fenced(id, attempt, endStates[id]);
        } else if (kind == "held") {
            held[id] = {attempt, request};
        } else if (kind == "order") {
            if (!request.empty())
                requested.push_back({{id, attempt}, request});
            else if (!mayStart)
                handBack = true;
        } else if (kind == "start") {
            starts.push_back({id, attempt, q.value(5).toString().toStdString(), q.value(6).toString().toStdString(),
                              q.value(7).toString().toStdString(), q.value(8).toString().toStdString(),
                              q.value(10).toString().toStdString(), q.value(9).toLongLong()});
        }
    }

    for (const unsigned id : running) {
        const auto worker = workers_.find(id);
        if (worker == workers_.end())
            continue;
        TRun& run = *worker->second;
        const auto found = held.find(id);
        if (found == held.end() || found->second.first != run.attempt) {
            if (run.request != "orphaned")
                Orphaned(run);
            continue;
        }
        const std::string& request = found->second.second;
        if (request.empty() || run.request == request)
            continue;
        run.request = request;
        ZrDaemonLogInfo(TaskLabel(run.id) + ": stopping its worker (" + request + " requested)");
        run.worker->Stop();
    }
    for (const auto& [order, request] : requested)
        DropRequestedBeforeStart(order.first, order.second, request);
    for (const TStart& start : starts)
        Start(start.id, start.attempt, start.name, start.exe, start.exeParams, start.params, start.timeLimit,
              start.owner, *settings_);
    if (handBack) {
        QSqlQuery handed = db_.Exec("SELECT zrpp.hand_back_unstarted(?)", {QString::fromStdString(config_.name)});
        if (handed.next() && handed.value(0).toInt() > 0)
            ZrDaemonLogInfo("handed back " + handed.value(0).toString().toStdString() + " start(s) ordered while " +
                            (drain_ ? "this computer is drained" : "its run lease does not hold"));
    }
    // Starts refused before they ran end at once, and free their places.
    if (round < 2 && EndsToWrite())
        Exchange(round + 1);
}

bool TZrClientRole::EndsToWrite() const
{
    return std::any_of(pending_.begin(), pending_.end(),
                       [](const TEndRecord& end) { return end.kind == TEndRecord::Ended; });
}

void TZrClientRole::DropRequestedBeforeStart(unsigned id, int attempt, const std::string& request)
{
    // Cancelled, or removed, with its dependents failed; nothing when the
    // start is no longer this computer's.
    QSqlQuery dropped = db_.Exec("SELECT zrpp.run_drop_unstarted(?, ?, ?, ?)",
                                 {id, attempt, QString::fromStdString(config_.name), QString::fromStdString(request)});
    if (dropped.next() && dropped.value(0).toBool())
        ZrDaemonLogInfo(TaskLabel(id) + ": " + (request == "delete" ? "deleted" : "cancelled") + " before it started");
}

void TZrClientRole::Start(unsigned id, int attempt, const std::string& name, const std::string& exe,
                          const std::string& exeParams, const std::string& params, long long timeLimit,
                          const std::string& owner, const TZrSystemSettings& settings)
{
    auto run = std::make_unique<TRun>();
    run->id = id;
    run->attempt = attempt;
    run->timeLimit = timeLimit;
    if (timeLimit > 0)
        run->deadline = TClock::now() + std::chrono::milliseconds(timeLimit);

    std::string reason;
    int fault = 0;
    TZrWorkerCommand command;
    std::string taskFile;
    const char* path = std::getenv("PATH");
    if (ZrPlanWorkerCommand({exe, exeParams, id, path ? path : "", config_.exeDirs, &config_.systemPrograms}, command,
                            reason))
        taskFile = TaskFile(id, name, params, reason, fault);
    if (fault != 0)
        return FaultHandBack(id, attempt, reason, fault);
    const std::string account = config_.runAsOwner ? owner : config_.workerUser;
    if (reason.empty() && supervisor_ && account.empty())
        reason = "the task has no owner login to run as";

    TZrWorkerStart start;
    start.command = command;
    start.taskId = id;
    start.attempt = static_cast<unsigned>(attempt);
    start.workDir = config_.tasksDir;
    start.home = config_.home;
    start.logPath = config_.logDir + ZrTaskReference(id) + ".log";
    start.stopGrace = std::chrono::milliseconds(settings.stopGraceTime);
    if (supervisor_) {
        start.supervisor = supervisor_.get();
        start.account = account;
        start.taskFileName = ZrTaskReference(id) + ".xml";
        start.taskFile = taskFile;
        start.otherEvent = [this](const TZrSupervisorEvent& event) { Dispatch(event); };
    }
    if (reason.empty()) {
        run->worker = std::make_unique<TZrWorkerProcess>(start);
        ZrDaemonLogInfo(TaskLabel(id) + " " + ZrQuoteText(name) + ": started " + ZrEscapeText(command.program) +
                        " (attempt " + std::to_string(attempt) + ")");
    }
    TRun& placed = *run;
    workers_[id] = std::move(run);
    if (!reason.empty()) {
        TEndRecord end;
        end.id = id;
        end.attempt = attempt;
        end.state = "failed";
        end.reason = reason;
        // Refused before it ran (a program it may not run, no account to
        // run it as): running it again would be refused again.
        end.failedRun = false;
        pending_.push_back(end);
        workers_.erase(id);
        ZrDaemonLogError(TaskLabel(id) + " failed: " + ZrEscapeText(reason));
        FlushPending();
        return;
    }
    if (!placed.worker->Running()) {
        Ended(placed);
        workers_.erase(id);
    }
}

std::string TZrClientRole::TaskFile(unsigned id, const std::string& name, const std::string& params,
                                    std::string& reason, int& fault)
{
    // The file the worker reads, made from the row by the library's own
    // writer: no shared file system is needed.
    var_a_legacy::var_a<TZrParProcSimpleTask*> file = TZrParProcSimpleTask::VCreate();
    try {
        file->SetID(id);
        file->SetName(name, std::string());
        if (!params.empty())
            file->SetParams(ZrParseXIniTree(params, TaskLabel(id)).get());
    } catch (const std::exception& e) {
        reason = std::string("cannot write the task parameter file: ") + e.what();
        return {};
    }
    // The supervisor's child writes it into the worker's own directory: the
    // text is made in memory, and the daemon's tasks directory sees no copy.
    if (supervisor_) {
        try {
            return ZrTaskFileText(*file.get());
        } catch (const std::exception& e) {
            reason = std::string("cannot write the task parameter file: ") + e.what();
            return {};
        }
    }
    // The writer tells only whether it wrote; the system's reason is what
    // the failed call left in errno (its clean-up succeeds and keeps it).
    errno = 0;
    bool saved = false;
    std::string thrown;
    try {
        saved = file->SaveParamToFile(config_.tasksDir);
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    const int error = errno;
    if (!saved) {
        fault = ZrIsComputerFileFault(error) ? error : 0;
        reason = "cannot write the task parameter file into " + config_.tasksDir +
                 (error != 0       ? std::string(": ") + std::strerror(error)
                  : thrown.empty() ? ""
                                   : ": " + thrown);
        return {};
    }
    return {};
}

void TZrClientRole::StopOrphans()
{
    if (workers_.empty())
        return;
    std::vector<unsigned> ids;
    for (const auto& [id, run] : workers_)
        ids.push_back(id);
    QSqlQuery q = db_.Exec("SELECT task_id, run_attempt FROM zrpp.held_runs(?, ?::bigint[])",
                           {QString::fromStdString(config_.name), ZrIdArrayLiteral(ids)});
    std::map<unsigned, int> owned;
    while (q.next())
        owned[static_cast<unsigned>(q.value(0).toULongLong())] = q.value(1).toInt();
    for (auto& [id, run] : workers_) {
        const auto found = owned.find(id);
        if ((found != owned.end() && found->second == run->attempt) || run->request == "orphaned")
            continue;
        Orphaned(*run);
    }
}

void TZrClientRole::Orphaned(TRun& run)
{
    // This computer was counted as lost (it was frozen, or cut off) and the
    // task has moved on: nobody waits for this run any more.
    run.request = "orphaned";
    ZrDaemonLogWarning(TaskLabel(run.id) + ": attempt " + std::to_string(run.attempt) +
                       " is no longer this computer's (it was counted as lost); killing its orphaned worker");
    run.worker->Kill();
}

void TZrClientRole::BeginShutdown(const TZrSystemSettings& settings)
{
    if (stopping_)
        return;
    stopping_ = true;
    shutdownStopAt_ = TClock::now() + std::chrono::milliseconds(settings.stopGraceTime);
    try {
        db_.Exec("SELECT zrpp.hand_back_unstarted(?)", {QString::fromStdString(config_.name)});
    } catch (const std::exception& e) {
        // The server's start time-out hands them back instead.
        ZrDaemonLogWarning(std::string("cannot hand back the tasks ordered onto this computer: ") + e.what());
    }
}

void TZrClientRole::StopForShutdown()
{
    shutdownStopAt_.reset();
    for (auto& [id, run] : workers_) {
        if (!run->request.empty())
            continue;
        run->request = "shutdown";
        ZrDaemonLogInfo(TaskLabel(id) + ": stopping its worker (the daemon stops)");
        run->worker->Stop();
    }
}

void TZrClientRole::StepWorkers()
{
    ReadSupervisor();
    if (drain_ && TClock::now() >= drain_->nextProbe)
        ProbeAgain();
    if (shutdownStopAt_ && TClock::now() >= *shutdownStopAt_)
        StopForShutdown();
    if (LeaseEndWatched() && !LeaseHeld())
        StopForLostLease();
    const TClock::time_point now = TClock::now();
    bool ended = false;
    for (auto it = workers_.begin(); it != workers_.end();) {
        TRun& run = *it->second;
        if (run.deadline && now >= *run.deadline && run.request.empty()) {
            run.request = "time limit";
            ZrDaemonLogWarning(TaskLabel(run.id) + ": ran longer than its limit of " + std::to_string(run.timeLimit) +
                               " ms; stopping its worker");
            run.worker->Stop();
        }
        run.worker->Step();
        Relay(run);
        if (run.worker->Running()) {
            ++it;
            continue;
        }
        Ended(run);
        it = workers_.erase(it);
        ended = true;
    }
    // The ends and the next starts in one statement; a failure keeps the
    // ends for the next pass.
    if (ended || EndsToWrite()) {
        try {
            Exchange();
        } catch (const std::exception& e) {
            ZrDaemonLogWarning(std::string("cannot record the ends now (kept for the next pass): ") + e.what());
        }
    }
}

std::vector<int> TZrClientRole::PollFds() const
{
    std::vector<int> fds;
    if (supervisor_ && !supervisorLost_)
        fds.push_back(supervisor_->Descriptor());
    for (const auto& [id, run] : workers_)
        for (const int fd : run->worker->PollFds())
            fds.push_back(fd);
    return fds;
}

int TZrClientRole::MsUntilDue() const
{
    int due = -1;
    const auto sooner = [&](int ms) {
        if (ms >= 0)
            due = due < 0 ? ms : std::min(due, ms);
    };
    const TClock::time_point now = TClock::now();
    for (const auto& [id, run] : workers_) {
        sooner(run->worker->MsUntilDue());
        sooner(run->throttle.MsUntilDue(now));
        if (run->deadline && run->request.empty())
            sooner(Remaining(*run->deadline, now));
    }
    if (shutdownStopAt_)
        sooner(Remaining(*shutdownStopAt_, now));
    if (drain_)
        sooner(Remaining(drain_->nextProbe, now));
    if (LeaseEndWatched()) {
        const std::uint64_t boot = ZrBootTimeNs();
        sooner(boot >= leaseEndNs_
                   ? 0
                   : static_cast<int>(std::min<std::uint64_t>((leaseEndNs_ - boot) / 1000000 + 1, 1U << 30)));
    }
    return due;
}

void TZrClientRole::Relay(TRun& run)
{
    for (const TZrTaskChannelLine& line : run.worker->TakeReports()) {
        if (line.Kind == TZrTaskChannelLine::Progress) {
            run.throttle.Offer(line.Fraction);
            run.progress = line.Fraction;
        } else if (line.Kind == TZrTaskChannelLine::Message || line.Kind == TZrTaskChannelLine::Log) {
            // Both buckets must hold a token: one task cannot take all the
            // log, nor many tasks together grow it at their pace.
            const TClock::time_point now = TClock::now();
            if (!run.messages.Take(now) || !messageRate_.Take(now)) {
                ++run.messagesDropped;
                continue;
            }
            LogDroppedMessages(run);
            ZrDaemonLogInfo(TaskLabel(run.id) + (line.Kind == TZrTaskChannelLine::Message ? " says: " : " logs: ") +
                            ZrEscapeText(line.Text));
        }
    }
    if (const std::optional<double> due = run.throttle.TakeDue(TClock::now()))
        WriteProgress(run, *due);
}

void TZrClientRole::WriteProgress(const TRun& run, double fraction)
{
    try {
        QSqlQuery q = db_.Exec("SELECT zrpp.run_progress(?, ?, ?, ?)",
                               {run.id, run.attempt, QString::fromStdString(config_.name), fraction});
        if (q.next() && !q.value(0).toBool())
            Fenced(run.id, run.attempt, "progress");
    } catch (const std::exception&) {
        // Progress is a hint: the next value, or the end, replaces it.
    }
}

void TZrClientRole::Ended(TRun& run)
{
    const TZrWorkerEnd& result = run.worker->End();
    if (!result.started && result.computerFault != 0 && run.request.empty())
        return FaultHandBack(run.id, run.attempt, result.reason, result.computerFault);
    TEndRecord end;
    end.id = run.id;
    end.attempt = run.attempt;
    end.exitStatus = result.exitStatus;
    end.exitSignal = result.signal;
    end.tail = run.worker->OutputTail();
    end.progress = run.progress;
    if (run.request == "delete") {
        end.kind = TEndRecord::Deleted;
    } else if (run.request == "shutdown" || result.leaseRefused ||
               (run.request == "lease" && result.state != TZrParProcTask::Finished)) {
        // Not the task's fault: it goes back to be started again (turned
        // away when the server has already given it to another computer).
        // A worker that finished before the lease passed has done its work.
        end.kind = TEndRecord::BackToReady;
        end.lease = run.request == "lease" || result.leaseRefused;
    } else if (run.request == "cancel") {
        end.state = "cancelled";
        end.reason = "cancelled";
    } else if (run.request == "time limit") {
        // Not tried again: it would hang again.
        end.state = "failed";
        end.reason = "time limit: ran longer than " + std::to_string(run.timeLimit) + " ms";
    } else if (result.state == TZrParProcTask::Finished) {
        end.state = "finished";
        end.progress = 1.0;
    } else {
        end.state = "failed";
        end.reason = result.reason;
        // A worker stopped for another reason ("orphaned": the store has
        // moved the task on) did not fail by itself.
        end.failedRun = run.request.empty() && !result.stopRequested;
    }
    // A supervised worker's file is in its own directory, which the
    // supervisor removes.
    if (!config_.leaveTaskFiles && !supervisor_)
        unlink((config_.tasksDir + ZrTaskReference(run.id) + ".xml").c_str());
    LogDroppedMessages(run);
    // Counted at once, and the total bounded without asking the store.
    outputLogs_.Ended(run.id);
    std::set<unsigned> running = RunningIds();
    running.erase(run.id);
    if (const std::size_t removed = outputLogs_.Bound(running))
        ZrDaemonLogInfo("removed the output logs of " + std::to_string(removed) +
                        " ended task(s), the oldest, to keep the output logs within " +
                        std::to_string(config_.logDirMax) + " bytes");
    ZrDaemonLogInfo(TaskLabel(run.id) + ": " +
                    (end.kind == TEndRecord::Deleted       ? std::string("deleted")
                     : end.kind == TEndRecord::BackToReady ? std::string("handed back to be started again")
                                                           : end.state) +
                    (end.reason.empty() ? "" : " (" + ZrEscapeText(end.reason) + ")"));
    // Supervised, a run stopped for the lease is handed back only once the
    // supervisor's stop is through: a process it left may still run.
    if (run.request == "lease" && end.kind == TEndRecord::BackToReady && supervisor_ && !supervisorLost_ &&
        leaseLost_) {
        stoppedByLease_.push_back(end);
        return;
    }
    pending_.push_back(end);
    FlushPending();
}

void TZrClientRole::FlushPending()
{
    // The ends proper go with the next Exchange, many in one statement.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->kind == TEndRecord::Ended) {
            ++it;
            continue;
        }
        try {
            Write(*it);
        } catch (const std::exception& e) {
            if (!db_.IsOpen())
                return; // kept until the database answers again
            ZrDaemonLogError(TaskLabel(it->id) + ": cannot record its end: " + e.what());
        }
        it = pending_.erase(it);
    }
}

void TZrClientRole::Write(const TEndRecord& end)
{
    // One call each: the function checks the guard (ID, attempt, computer,
    // running), fails or readies the dependents and, when the run is no
    // longer this computer's, records the fenced report itself.
    const QString computer = QString::fromStdString(config_.name);
    QSqlQuery q;
    std::string report;
    if (end.kind == TEndRecord::Deleted) {
        report = "deleted";
        q = db_.Exec("SELECT zrpp.run_deleted(?, ?, ?)", {end.id, end.attempt, computer});
    } else if (end.kind == TEndRecord::BackToReady) {
        report = "handed back";
        q = db_.Exec("SELECT zrpp.run_hand_back(?, ?, ?, ?)",
                     {end.id, end.attempt, computer, end.lease ? QStringLiteral("lease") : QVariant(QVariant::String)});
    } else if (end.kind == TEndRecord::FaultHandBack) {
        report = "fault hand-back";
        q = db_.Exec("SELECT zrpp.run_fault_hand_back(?, ?, ?, ?)",
                     {end.id, end.attempt, computer, QString::fromStdString(end.reason)});
    } else {
        report = end.state;
        q = db_.Exec("SELECT zrpp.run_end(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {end.id, end.attempt, computer, QString::fromStdString(end.state), end.progress,
                      end.exitStatus < 0 ? QVariant(QVariant::Int) : QVariant(end.exitStatus), OrNull(end.reason),
                      OrNull(end.tail), end.exitSignal > 0 ? QVariant(end.exitSignal) : QVariant(QVariant::Int),
                      end.failedRun});
    }
    if (q.next() && !q.value(0).toBool())
        Fenced(end.id, end.attempt, report);
}

void TZrClientRole::Fenced(unsigned id, int attempt, const std::string& report)
{
    // The row is no longer this run's: the report changed nothing, and the
    // task store counted it where tests and operators can see it.
    ZrDaemonLogWarning("fenced report: " + TaskLabel(id) + " attempt " + std::to_string(attempt) + ": \"" + report +
                       "\" turned away (the task is no longer this computer's run)");
}

std::vector<std::string> TZrClientRole::ProbedDirs() const
{
    std::vector<std::string> dirs = {config_.tasksDir, config_.logDir};
    // The work root is its accounts' to write: probed only where this
    // daemon may write too, or when it is missing.
    if (Supervised() && !config_.workRoot.empty() &&
        (access(config_.workRoot.c_str(), W_OK) == 0 || errno == ENOENT || errno == ENOTDIR || errno == EROFS))
        dirs.push_back(config_.workRoot);
    return dirs;
}

void TZrClientRole::FaultHandBack(unsigned id, int attempt, const std::string& reason, int fault)
{
    if (!config_.leaveTaskFiles)
        unlink((config_.tasksDir + ZrTaskReference(id) + ".xml").c_str());
    ZrDaemonLogError(TaskLabel(id) + " not started because of this computer: " + ZrEscapeText(reason));
    // Drained before the task goes back, so that it is not ordered here
    // again while the probe fails.
    const std::string probe = ZrProbeDirectories(ProbedDirs());
    if (!probe.empty())
        Drain(probe);
    else
        ZrDaemonLogInfo("this computer's probe passes: it stays in the ordering of starts");
    TEndRecord end;
    end.kind = TEndRecord::FaultHandBack;
    end.id = id;
    end.attempt = attempt;
    end.reason = std::strerror(fault);
    pending_.push_back(end);
    FlushPending();
}

void TZrClientRole::Drain(const std::string& reason)
{
    if (!drain_) {
        probeBackoff_.Reset();
        ZrDaemonLogError("draining this computer: " + ZrEscapeText(reason) +
                         " (it takes no starts until its probe passes)");
    }
    drain_ = TDrain{reason, false, TClock::now() + probeBackoff_.Next()};
    StoreDrain();
}

void TZrClientRole::StoreDrain()
{
    if (!drain_ || drain_->stored)
        return;
    try {
        db_.Exec("SELECT zrpp.computer_drain(?, ?)",
                 {QString::fromStdString(config_.name), Utf8("probe: " + drain_->reason)});
        drain_->stored = true;
    } catch (const std::exception& e) {
        // Starts ordered meanwhile go back at the next pass; the drain is
        // written then.
        ZrDaemonLogWarning(std::string("cannot record the drain of this computer: ") + e.what());
    }
}

void TZrClientRole::ProbeAtStart()
{
    const std::string probe = ZrProbeDirectories(ProbedDirs());
    if (!probe.empty())
        return Drain(probe);
    QSqlQuery q = db_.Exec("SELECT zrpp.computer_undrain(?)", {QString::fromStdString(config_.name)});
    if (q.next() && q.value(0).toBool())
        ZrDaemonLogInfo("this computer's probe passes: the drain that an earlier run recorded ended");
}

void TZrClientRole::ProbeAgain()
{
    const std::string probe = ZrProbeDirectories(ProbedDirs());
    if (!probe.empty()) {
        if (probe != drain_->reason)
            ZrDaemonLogWarning("this computer's probe still fails: " + ZrEscapeText(probe));
        drain_->reason = probe;
        drain_->nextProbe = TClock::now() + probeBackoff_.Next();
        StoreDrain();
        return;
    }
    try {
        db_.Exec("SELECT zrpp.computer_undrain(?)", {QString::fromStdString(config_.name)});
    } catch (const std::exception& e) {
        ZrDaemonLogWarning(std::string("cannot end the drain of this computer: ") + e.what());
        drain_->nextProbe = TClock::now() + TZrProbeBackoff::First;
        return;
    }
    ZrDaemonLogInfo("this computer's probe passes again: it takes starts again");
    drain_.reset();
}

void TZrClientRole::LogDroppedMessages(TRun& run)
{
    if (run.messagesDropped == 0)
        return;
    ZrDaemonLogWarning(TaskLabel(run.id) + ": " + std::to_string(run.messagesDropped) +
                       " message(s) were not logged (more than the daemon logs per task or in all)");
    run.messagesDropped = 0;
}

std::set<unsigned> TZrClientRole::RunningIds() const
{
    std::set<unsigned> ids;
    for (const auto& [id, run] : workers_)
        ids.insert(id);
    return ids;
}

void TZrClientRole::CheckOutputLogs()
{
    // At a modest pace, never per task: which logs belong to tasks that have
    // left the store (removed, or past retention).
    const TClock::time_point now = TClock::now();
    if (config_.logDir.empty() || (logsCheckedAt_ && now - *logsCheckedAt_ < config_.logDirCheck))
        return;
    logsCheckedAt_ = now;
    outputLogs_.Scan();
    const std::vector<unsigned> ids = outputLogs_.Ids(RunningIds());
    constexpr std::size_t Chunk = 10000; // the most zrpp.kept_tasks takes at once
    std::vector<unsigned> gone;
    for (std::size_t at = 0; at < ids.size(); at += Chunk) {
        const std::vector<unsigned> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                          ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + Chunk)));
        QSqlQuery q = db_.Exec("SELECT * FROM zrpp.kept_tasks(?, ?::bigint[])",
                               {QString::fromStdString(config_.name), ZrIdArrayLiteral(chunk)});
        std::set<unsigned> kept;
        while (q.next())
            kept.insert(static_cast<unsigned>(q.value(0).toULongLong()));
        for (const unsigned id : chunk)
            if (!kept.count(id))
                gone.push_back(id);
    }
    if (const std::size_t removed = outputLogs_.Remove(gone))
        ZrDaemonLogInfo("removed the output logs of " + std::to_string(removed) +
                        " task(s) no longer in the task store");
    outputLogs_.Bound(RunningIds());
}
