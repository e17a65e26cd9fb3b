// The system-wide settings of the task store (zrpp.system_settings) that the
// daemon uses; times in milliseconds.
#pragma once

class TZrDaemonDb;

struct TZrSystemSettings {
    long long heartbeatInterval = 2000;
    long long lostComputerTime = 15000;
    long long serverLease = 10000;
    long long stopGraceTime = 5000;
    long long attemptLimit = 3;
    long long retention = 0;           // 0: ended tasks are kept for ever
    long long defaultRunTimeLimit = 0; // 0: none

    // Reads the table; a key that is missing keeps its value here. Throws
    // TZrDaemonDbError.
    void Read(TZrDaemonDb& db);
};
