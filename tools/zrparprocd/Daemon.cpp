#include "Daemon.h"

#include "Capabilities.h"
#include "DaemonLog.h"
#include "DaemonOptions.h"

#include <SupervisorProtocol.h>
#include <ZrTextEscape.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSqlDriver>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The self-pipe of the signal handler: [0] is watched by the event loop.
int SignalPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    ssize_t ignored = write(SignalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// How often the listening connection is checked (a query on it may hold back
// a notification until the next one, so not at every tick).
constexpr qint64 ListenCheckMs = 5000;

// How long after a retry's time the pass that starts it comes.
constexpr int kRetryMarginMs = 20;

} // namespace

TZrDaemon::TZrDaemon(const TZrDaemonSetup& setup, const TZrParProcConfigData& config)
    : setup_(setup), db_(QStringLiteral("zrparprocd"), config), listen_(QStringLiteral("zrparprocd-listen"), config),
      presence_(db_, TZrComputerFacts{setup.name, setup.client, QThread::idealThreadCount(),
                                      setup.client ? setup.clientConfig.maxTasks : 0u, setup.suiteVersion})
{
    if (setup_.server) {
        TZrServerConfig server = setup_.serverConfig;
        server.name = setup_.name;
        server.incarnation = presence_.Incarnation();
        server_ = std::make_unique<TZrServerRole>(db_, server);
    }
    if (setup_.client) {
        TZrClientConfig client = setup_.clientConfig;
        client.name = setup_.name;
        client_ = std::make_unique<TZrClientRole>(db_, client);
    }
}

TZrDaemon::~TZrDaemon()
{
    workerNotifiers_.clear();
    signalNotifier_.reset();
    if (SignalPipe[0] >= 0) {
        close(SignalPipe[0]);
        close(SignalPipe[1]);
        SignalPipe[0] = SignalPipe[1] = -1;
    }
}

int TZrDaemon::Run()
{
    if (client_) {
        // Before the computer is registered: without its supervisor a
        // supervised daemon runs nothing.
        std::string reason;
        if (!client_->LaunchSupervisor(reason)) {
            ZrDaemonLogError("cannot start the worker supervisor: " + ZrEscapeText(reason));
            return kDaemonExitFailure;
        }
        if (!client_->Supervised())
            ZrDaemonLogWarning("the workers run without the worker supervisor, as this daemon's account: nothing "
                               "stops them while this daemon is frozen or cut off from the task store, so a task may "
                               "then run on two computers at once (see --run-as-owner, --worker-user)");
    }
    // The supervisor has inherited what capabilities there were; the daemon
    // itself keeps none (root, allowed the server role only, stays root).
    if (std::string reason; getuid() != 0 && !ZrDropCapabilities(reason)) {
        ZrDaemonLogError(reason);
        return kDaemonExitFailure;
    }
    try {
        db_.Open();
        settings_.Read(db_);
        std::string reason;
        if (!presence_.Register(settings_, reason)) {
            ZrDaemonLogError(reason);
            return kDaemonExitRefused;
        }
        // The server's rights are checked here too, not at the first tick:
        // a login of the computer kind only may register a client.
        if (server_)
            server_->RenewLease();
        // A drain that an earlier run stored ends, or stays, at once.
        if (client_)
            client_->ProbeAtStart();
    } catch (const TZrDaemonDbError& e) {
        if (e.Refused()) {
            ZrDaemonLogError(Refusal(e));
            // A client registered before its server role was refused: its
            // name is free again at once.
            if (presence_.Id() != 0) {
                try {
                    presence_.Unregister();
                } catch (const std::exception&) {
                }
            }
            return kDaemonExitRefused;
        }
        ZrDaemonLogError("cannot use the processing database as " + db_.User() + ": " + e.what());
        return kDaemonExitFailure;
    } catch (const std::exception& e) {
        ZrDaemonLogError("cannot use the processing database as " + db_.User() + ": " + e.what());
        return kDaemonExitFailure;
    }
    ZrDaemonLogInfo("zrparprocd " + ZrEscapeText(setup_.name) + " running: roles" + (setup_.server ? " server" : "") +
                    (setup_.client ? " client (max_tasks " + std::to_string(setup_.clientConfig.maxTasks) + ")" : "") +
                    ", computer " + std::to_string(presence_.Id()));

    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, SignalPipe) == 0) {
        signalNotifier_ = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, &context_, [this] { OnSignal(); });
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    // A worker that is gone must not end the daemon through its channel.
    std::signal(SIGPIPE, SIG_IGN);

    QObject::connect(&tickTimer_, &QTimer::timeout, &context_, [this] { Tick(); });
    passTimer_.setSingleShot(true);
    QObject::connect(&passTimer_, &QTimer::timeout, &context_, [this] { Pass(); });
    workerTimer_.setSingleShot(true);
    QObject::connect(&workerTimer_, &QTimer::timeout, &context_, [this] { StepWorkers(); });

    SyncWorkers(); // the supervisor's descriptor, when there is one
    ListenHealth(true);
    Tick();
    Pass();
    if (exitCode_ != 0)
        return exitCode_; // failed before the event loop ran, which would not see the exit
    const int code = QCoreApplication::exec();
    return exitCode_ != 0 ? exitCode_ : code;
}

void TZrDaemon::Tick()
{
    try {
        settings_.Read(db_);
        // Reconnecting within a quarter of the run lease keeps a short
        // outage of the database from stopping this computer's workers.
        const auto limit = std::chrono::milliseconds(std::clamp(settings_.runLease / 4, 100LL, 3200LL));
        db_.SetBackoffLimit(limit);
        listen_.SetBackoffLimit(limit);
        // The run lease counts from the moment the heartbeat leaves, never
        // from when the store takes it.
        const std::uint64_t sent = ZrBootTimeNs();
        if (!presence_.Heartbeat(client_ ? &settings_ : nullptr))
            return Fail("this computer's row was taken over by another zrparprocd named " + ZrEscapeText(setup_.name) +
                            " (this one was counted as lost)",
                        kDaemonExitFailure);
        if (client_)
            client_->LeaseRenewed(sent, settings_);
        // First thing after a freeze: a worker whose task moved on meanwhile
        // must not run a moment longer.
        if (client_)
            client_->StopOrphans();
        if (server_ && !stopping_) {
            const bool wasLeader = server_->Leader();
            if (server_->RenewLease() && !wasLeader)
                SchedulePass();
        }
        DbAnswered();
    } catch (const std::exception& e) {
        DbTrouble(e);
    }
    ListenHealth(false);
    long long interval = settings_.heartbeatInterval;
    if (server_)
        interval = std::min(interval, settings_.serverLease / 3);
    interval = std::max(interval, 30LL);
    if (tickTimer_.interval() != interval || !tickTimer_.isActive())
        tickTimer_.start(static_cast<int>(interval));
}

void TZrDaemon::SchedulePass()
{
    if (passScheduled_)
        return;
    passScheduled_ = true;
    QTimer::singleShot(0, &context_, [this] { Pass(); });
}

void TZrDaemon::Notified(const QString& channel)
{
    std::chrono::milliseconds delay{0};
    const std::string name = channel.toStdString();
    switch (wakeLimit_.Notified(name, TZrWakeLimit::TClock::now(), delay)) {
    case TZrWakeLimit::TWake::Now:
        SchedulePass();
        break;
    case TZrWakeLimit::TWake::Later:
        QTimer::singleShot(static_cast<int>(delay.count()), Qt::PreciseTimer, &context_, [this, name] {
            wakeLimit_.LateWake(name, TZrWakeLimit::TClock::now());
            SchedulePass();
        });
        break;
    case TZrWakeLimit::TWake::Pending:
        break;
    }
}

void TZrDaemon::Pass()
{
    passScheduled_ = false;
    ++passes_;
    try {
        if (server_ && !stopping_)
            server_->Pass(settings_);
        if (client_)
            client_->Pass(settings_);
        DbAnswered();
    } catch (const std::exception& e) {
        DbTrouble(e);
    }
    SyncWorkers();
    RestartPassTimer();
    FinishIfDone();
}

void TZrDaemon::RestartPassTimer()
{
    // Jitter keeps daemons that started together from polling together.
    // Lost computers and late starts are noticed by the server's passes
    // only: those time-outs bound the interval too.
    long long ms = static_cast<long long>(std::min<std::uint64_t>(setup_.taskInterval, 1u << 30));
    if (server_)
        ms = std::min(
            {ms, settings_.lostComputerTime / 2, static_cast<long long>(setup_.serverConfig.startWaitTimeout) / 2});
    const double interval = static_cast<double>(std::max(ms, 10LL));
    const double jitter = 0.9 + 0.2 * QRandomGenerator::global()->generateDouble();
    double due = std::min(interval * jitter, 2e9);
    // A retry's time is its own (its jitter was drawn by the store): the
    // pass comes then, a little after, so that the database's clock has
    // passed it too.
    if (server_ && !stopping_ && server_->MsUntilRetry() >= 0)
        due = std::min(due, static_cast<double>(server_->MsUntilRetry() + kRetryMarginMs));
    passTimer_.start(static_cast<int>(due));
}

void TZrDaemon::StepWorkers()
{
    if (!client_)
        return;
    client_->StepWorkers();
    if (client_->SupervisorLost()) {
        // Failed from the event loop: the notifier that called here is
        // destroyed on the way.
        for (auto& [fd, notifier] : workerNotifiers_)
            notifier->setEnabled(false);
        QTimer::singleShot(0, &context_, [this] {
            Fail("the worker supervisor's connection closed unexpectedly; no worker runs without it",
                 kDaemonExitFailure);
        });
        return;
    }
    // A place that came free was filled by the client's own call.
    SyncWorkers();
    FinishIfDone();
}

void TZrDaemon::SyncWorkers()
{
    if (!client_)
        return;
    const std::vector<int> list = client_->PollFds();
    const std::set<int> fds(list.begin(), list.end());
    for (auto it = workerNotifiers_.begin(); it != workerNotifiers_.end();)
        it = fds.count(it->first) ? std::next(it) : workerNotifiers_.erase(it);
    for (const int fd : fds) {
        if (workerNotifiers_.count(fd))
            continue;
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &context_, [this] { StepWorkers(); });
        workerNotifiers_[fd] = std::move(notifier);
    }
    const int due = client_->MsUntilDue();
    if (due >= 0)
        workerTimer_.start(due);
    else
        workerTimer_.stop();
}

void TZrDaemon::ListenHealth(bool force)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (!force && listen_.IsOpen() && now - listenCheckedAt_ < ListenCheckMs)
        return;
    listenCheckedAt_ = now;
    try {
        if (listen_.IsOpen()) {
            listen_.Exec("SELECT 1");
            return;
        }
        listen_.Open();
        QSqlDriver* driver = listen_.Db().driver();
        QObject::disconnect(notificationConnection_);
        notificationConnection_ = QObject::connect(
            driver,
            QOverload<const QString&, QSqlDriver::NotificationSource, const QVariant&>::of(&QSqlDriver::notification),
            &context_, [this](const QString& channel) { Notified(channel); });
        if (server_)
            driver->subscribeToNotification(QStringLiteral("zrpp_server"));
        if (client_)
            driver->subscribeToNotification(QStringLiteral("zrpp_computer_%1").arg(presence_.Id()));
        // Whatever happened while nobody listened.
        SchedulePass();
    } catch (const std::exception& e) {
        // Polling carries on without it; the next check tries again.
        listen_.Close();
    }
}

void TZrDaemon::OnSignal()
{
    char bytes[16];
    while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (stopping_)
        return;
    stopping_ = true;
    ZrDaemonLogInfo("stopping: no new starts" +
                    std::string(client_ && client_->Running() ? "; running tasks get the stop grace time" : ""));
    if (server_) {
        try {
            server_->ReleaseLease();
        } catch (const std::exception& e) {
            ZrDaemonLogWarning(std::string("cannot give up the server lease (it expires by itself): ") + e.what());
        }
    }
    if (client_) {
        client_->BeginShutdown(settings_);
        SyncWorkers();
    }
    FinishIfDone();
}

void TZrDaemon::FinishIfDone()
{
    if (!stopping_ || (client_ && !client_->Done()))
        return;
    try {
        presence_.Unregister();
    } catch (const std::exception& e) {
        ZrDaemonLogWarning(std::string("cannot clear the heartbeat: ") + e.what());
    }
    ZrDaemonLogInfo("stopped after " + std::to_string(passes_) + " passes; woken by notifications: " +
                    wakeLimit_.Summary() + " (at most one per " + std::to_string(kZrNotifiedPassGap.count()) +
                    " ms per channel; " + std::to_string(wakeLimit_.HeldBack()) + " notifications held back)");
    tickTimer_.stop();
    passTimer_.stop();
    workerTimer_.stop();
    QCoreApplication::exit(kDaemonExitOk);
}

void TZrDaemon::Fail(const std::string& reason, int exitCode)
{
    if (exitCode_ != 0)
        return;
    ZrDaemonLogError(reason + "; stopping");
    exitCode_ = exitCode;
    // The workers are killed with their client.
    workerNotifiers_.clear();
    client_.reset();
    QCoreApplication::exit(exitCode);
}

std::string TZrDaemon::Refusal(const TZrDaemonDbError& e) const
{
    const std::string kinds = setup_.server && setup_.client ? "the computer and server kinds"
                              : setup_.server                ? "the server kind"
                                                             : "the computer kind";
    const std::string name = ZrEscapeText(setup_.name);
    return "the processing database refuses the login " + db_.User() + " for the computer " + name +
           ": the roles of this daemon need a login of " + kinds + ", bound to " + name +
           " (zrparproc users add; see docs/security.md). The database said: " + e.what();
}

void TZrDaemon::DbTrouble(const std::exception& e)
{
    // A right that is missing does not come back by trying again.
    if (const auto* refused = dynamic_cast<const TZrDaemonDbError*>(&e); refused && refused->Refused())
        return Fail(Refusal(*refused), kDaemonExitRefused);
    // Once per outage and reason, not at every tick.
    if (outage_ && lastTrouble_ == e.what())
        return;
    outage_ = true;
    lastTrouble_ = e.what();
    ZrDaemonLogWarning(std::string("the processing database failed: ") + e.what() + " (retrying; running tasks go on)");
}

void TZrDaemon::DbAnswered()
{
    if (!outage_)
        return;
    outage_ = false;
    ZrDaemonLogInfo("the processing database answers again");
}
