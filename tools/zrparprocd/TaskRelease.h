// Tasks taken back from a computer that will not run them: back to ready for
// another attempt, or failed once they may not have one. The server's passes
// call this (the late starts are released by its pass's own statement); a
// computer's own earlier run is released when it registers
// again (zrpp.computer_register).
#pragma once

class TZrDaemonDb;

struct TZrReleased {
    int again = 0;  // ready for another attempt
    int failed = 0; // failed: attempts used up, or no retry
};

// Releases the starting and running tasks of every lost computer (a
// heartbeat older than the lost-computer time on the database's clock, none,
// or no row at all). The attempt each one used stays counted. A task posted
// with no retry, or one that has used attempt_limit attempts, fails with a
// reason that starts with "computer lost", and its waiting dependents fail
// with it; the others go back to ready, the computer added to their earlier
// computers. Rows another transaction holds are left for the next pass.
// Throws TZrDaemonDbError.
TZrReleased ZrReleaseLostComputers(TZrDaemonDb& db);
