// Tasks taken back from a computer that will not run them: back to ready for
// another attempt, or failed once they may not have one.
#pragma once

#include <string>

class TZrDaemonDb;
struct TZrSystemSettings;

enum class TZrReleaseCause {
    ComputerLost, // the computer's daemon is gone or silent
    StartTimeOut  // ordered, but not reported running in time
};

struct TZrReleased {
    int again = 0;  // ready for another attempt
    int failed = 0; // failed: attempts used up, or no retry
};

// Releases, with `cause` ComputerLost, the starting and running tasks of
// every lost computer (or of `computer` only, when not empty, if it is lost):
// one whose heartbeat is older than the lost-computer time, or that has none,
// or no row at all; with
// StartTimeOut, the starting tasks ordered more than `startWaitTimeout` ms
// ago. The attempt each one used stays counted. A task posted with no retry,
// or one that has used attempt_limit attempts, fails with a reason that
// starts with "computer lost" or "start time-out", and its waiting dependents
// fail with it; the others go back to ready, the computer added to their
// earlier computers. Rows another transaction holds are left for the next
// pass. Throws TZrDaemonDbError.
TZrReleased ZrReleaseTasks(TZrDaemonDb& db, const TZrSystemSettings& settings, TZrReleaseCause cause,
                           const std::string& computer, long long startWaitTimeout = 0);
