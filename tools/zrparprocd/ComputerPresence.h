// This daemon's row in zrpp.computers: registered at start with a fresh
// incarnation, kept alive by heartbeats, given up at a clean stop, each
// through the task store's computer functions (the login is bound to the
// name).
#pragma once

#include <QString>

#include <string>

class TZrDaemonDb;
struct TZrSystemSettings;

struct TZrComputerFacts {
    std::string name;
    bool client = false; // role 1 (runs tasks); otherwise role 0
    int cores = 1;
    unsigned maxTasks = 0;
    std::string suiteVersion;
};

class TZrComputerPresence {
public:
    TZrComputerPresence(TZrDaemonDb& db, TZrComputerFacts facts);

    // Registers the computer. False, with `reason` set, when a daemon (or a
    // monitor) of the same name is alive (its heartbeat is younger than the
    // lost-computer time). Tasks left in this computer's name by an earlier
    // incarnation that is gone are released first, in the same call.
    // Throws TZrDaemonDbError (refused: the login may not act for the name).
    bool Register(const TZrSystemSettings& settings, std::string& reason);
    // False when the row is no longer this incarnation's (another daemon took
    // the name over after this one was counted as lost). A client names the
    // run lease and stop grace it enforces (`enforced`), which the server's
    // release of this computer honours. One statement, sent on its own.
    // Throws TZrDaemonDbError.
    bool Heartbeat(const TZrSystemSettings* enforced);
    // A clean stop: the heartbeat is cleared, so the name is free at once.
    void Unregister();

    int Id() const { return id_; }
    long long Incarnation() const { return incarnation_; }
    const std::string& Name() const { return facts_.name; }

private:
    TZrDaemonDb& db_;
    TZrComputerFacts facts_;
    long long incarnation_;
    int id_ = 0;
};
