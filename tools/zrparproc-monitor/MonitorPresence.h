// The monitor's row among the computers of the processing database: role 2
// (monitor), kept alive by heartbeats while the monitor runs, its heartbeat
// cleared at a clean stop, each through the task store's functions (a login
// of the monitor kind, bound to the monitor's name). The server orders no
// task onto it.
#pragma once

#include <chrono>
#include <string>

class TZrMonitorDb;

class TZrMonitorPresence {
public:
    TZrMonitorPresence(TZrMonitorDb& db, std::string name, std::string version);

    enum class TResult { Registered, NameInUse };
    // Registers the monitor, or, once registered, writes its heartbeat; a row
    // that another process took over meanwhile is registered again. A name
    // held by a live computer, or by one that is not a monitor, is refused
    // (`reason` says why). Throws TZrMonitorDbError (refused: the login may
    // not act for the name).
    TResult Beat(std::string& reason);
    // A clean stop: the heartbeat is cleared. Failures are ignored.
    void Unregister();

    // The system's heartbeat interval, as read at the last registration.
    std::chrono::milliseconds Interval() const { return interval_; }
    bool Registered() const { return registered_; }
    const std::string& Name() const { return name_; }

private:
    TResult Register(std::string& reason);

    TZrMonitorDb& db_;
    std::string name_;
    std::string version_;
    long long incarnation_;
    bool registered_ = false;
    std::chrono::milliseconds interval_{2000};
};
