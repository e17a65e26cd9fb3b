// The system-wide settings of the task store (the view zrpp.settings, which
// every kind of login reads) that the daemon uses; times in milliseconds.
// The task store's functions read the others themselves.
#pragma once

class TZrDaemonDb;

struct TZrSystemSettings {
    long long heartbeatInterval = 2000;
    long long lostComputerTime = 25000;
    long long runLease = 10000;
    long long serverLease = 10000;
    long long stopGraceTime = 5000;

    // Reads the view; a key that is missing keeps its value here. Throws
    // TZrDaemonDbError.
    void Read(TZrDaemonDb& db);
};
