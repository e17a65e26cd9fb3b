// Tasks of computers that are gone: back to ready, or failed once they have
// used up their attempts.
#pragma once

#include <string>

class TZrDaemonDb;
struct TZrSystemSettings;

// Releases the starting and running tasks of `computer` (when not empty) or
// of every computer whose heartbeat is older than the lost-computer time (or
// that has none, or no row at all). A starting task goes back to ready
// without counting an attempt; a running one goes back to ready when it has
// attempts left, else fails with a reason that names the computer, and its
// waiting dependents fail with it. Returns how many tasks it released.
// Throws TZrDaemonDbError.
int ZrReleaseLostTasks(TZrDaemonDb& db, const TZrSystemSettings& settings, const std::string& computer);
