// Ended tasks leave the store once the retention time has passed.
#pragma once

class TZrDaemonDb;

// With a retention time set (not 0), removes finished, failed and cancelled
// tasks that ended longer ago than that, oldest first, in batches of `batch`
// (their edges go with them), at most `maxBatches` batches per call so that a
// pass stays short; and the fenced reports of the same age, and the audit
// older than audit_retention (zrpp.prune_ended). Returns how many tasks it
// removed. Throws TZrDaemonDbError.
//
// The space of removed rows is left to autovacuum, which the task store sets
// to keep up with this churn (migration 5): only the store's owner may
// VACUUM, and the server runs as a server login.
long long ZrPruneEndedTasks(TZrDaemonDb& db, int batch = 1000, int maxBatches = 10);
