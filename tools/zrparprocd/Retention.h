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

// After this many removed tasks the server has the task tables vacuumed, once
// the backlog is removed: the space of the removed rows is then used again by
// the next tasks at once, instead of after autovacuum's next round.
constexpr long long kZrVacuumAfterRemoved = 1000;

// VACUUM (ANALYZE) of the task tables, without the connection's statement
// time-out (it runs outside any transaction and cannot be prepared). A
// failure is logged, not thrown: the next autovacuum round does the same.
void ZrVacuumTaskTables(TZrDaemonDb& db);
