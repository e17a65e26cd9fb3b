// One run of zrparprocd: the roles on one event loop.
//
// Wake-ups: a connection of its own listens for the task store's
// notifications (zrpp_server for the server role, zrpp_computer_<id> for the
// client role) and runs a pass at once. Any login may send those, so they are
// hints only, and bounded: at most one pass per channel every
// kZrNotifiedPassGap (WakeLimit.h), the notifications in between merged into
// one later pass. Passes also run every task_interval (with a little jitter)
// in case a notification is lost, and a server's at least every half
// lost-computer time and half start time-out, which only its passes notice.
// A heartbeat tick (heartbeat_interval, or a third of the server lease when
// shorter) writes the heartbeat, rereads the system settings and renews the
// lease. Worker descriptors are watched with socket notifiers.
//
// SIGTERM and SIGINT stop it cleanly: no new starts, the lease given up, the
// running tasks finish or are stopped after the stop grace time and go back
// to ready, the heartbeat cleared; then Run returns 0. The last line of the
// log counts the passes and those that notifications woke.
//
// A call the database refuses this login (of the wrong kind, or not bound to
// this daemon's name) stops the daemon with a message that names the login,
// the computer and what is missing: at start, before the first pass, for
// every role it runs; later, when a right was taken away meanwhile.
#pragma once

#include "ClientRole.h"
#include "ComputerPresence.h"
#include "DaemonDb.h"
#include "ServerRole.h"
#include "SystemSettings.h"
#include "WakeLimit.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

class TZrParProcConfigData;

struct TZrDaemonSetup {
    std::string name;
    bool server = false;
    bool client = false;
    TZrClientConfig clientConfig; // used with the client role
    TZrServerConfig serverConfig; // used with the server role (the incarnation is set here)
    std::uint64_t taskInterval = 5000;
    std::string suiteVersion;
};

class TZrDaemon {
public:
    TZrDaemon(const TZrDaemonSetup& setup, const TZrParProcConfigData& config);
    ~TZrDaemon();

    // Runs until stopped; returns the exit code. Needs the QCoreApplication.
    int Run();

private:
    void Tick();
    void Pass();
    void SchedulePass();
    void Notified(const QString& channel);
    void RestartPassTimer();
    void StepWorkers();
    void SyncWorkers();
    void ListenHealth(bool force);
    void OnSignal();
    void FinishIfDone();
    void Fail(const std::string& reason, int exitCode);
    std::string Refusal(const TZrDaemonDbError& e) const;
    void DbTrouble(const std::exception& e);
    void DbAnswered();

    TZrDaemonSetup setup_;
    TZrDaemonDb db_;
    TZrDaemonDb listen_;
    TZrSystemSettings settings_;
    TZrComputerPresence presence_;
    std::unique_ptr<TZrServerRole> server_;
    std::unique_ptr<TZrClientRole> client_;

    QObject context_;
    QTimer tickTimer_;
    QTimer passTimer_;
    QTimer workerTimer_;
    bool passScheduled_ = false;
    long long passes_ = 0;
    TZrWakeLimit wakeLimit_;
    std::map<int, std::unique_ptr<QSocketNotifier>> workerNotifiers_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    QMetaObject::Connection notificationConnection_;
    qint64 listenCheckedAt_ = 0;
    bool stopping_ = false;
    bool outage_ = false;
    std::string lastTrouble_;
    int exitCode_ = 0;
};
