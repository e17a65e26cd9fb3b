// Ended tasks leave the store once the retention time has passed.
#pragma once

class TZrDaemonDb;
struct TZrSystemSettings;

// With a retention time set (not 0), removes finished, failed and cancelled
// tasks that ended longer ago than that, oldest first, in batches of `batch`
// (their edges go with them), at most `maxBatches` batches per call so that a
// pass stays short; and the fenced reports of the same age. Each batch is a
// transaction of its own. Returns how many tasks it removed. Throws
// TZrDaemonDbError.
long long ZrPruneEndedTasks(TZrDaemonDb& db, const TZrSystemSettings& settings, int batch = 1000, int maxBatches = 10);
