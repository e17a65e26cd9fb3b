/*
 * Turns the processing database into Prometheus metrics for /metrics. Answer reads the store at
 * most once per kRefreshInterval. Read gathers, within one snapshot, the attempt ends, posts and
 * fenced reports inside the change window's bounds, along with the current counts of tasks,
 * computers and the leader. Apply then adds the events it counts as new to the counters and
 * histograms, advances the window and replaces the gauges. Between refreshes the last serialised
 * text is served again; a database error gives 503 and leaves every figure untouched.
 */
#include "StoreMetrics.h"

#include "MonitorDb.h"
#include "ViewParts.h"

#include <ZrParProcTaskStates.h>

#include <prometheus/text_serializer.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

// How long a transaction of the store may run before its first write and
// still have its rows counted (ChangeWindow.h). The store's functions write
// within milliseconds of their start.
constexpr std::int64_t kLookBackUs = 30'000'000;

// How often the figures are read from the store at most.
constexpr auto kRefreshInterval = 1s;

// The outcomes of an attempt that ended (zrpp.attempts), each a series from
// the start.
const char* const kOutcomes[] = {"finished",        "failed", "cancelled",      "time limit", "handed back",
                                 "fault hand-back", "lost",   "start time-out", "lease",      "deleted"};

// The states of zrpp.computer_list's rows that are counted (one computer may
// be in several: connected and disabled, say).
const char* const kComputerStates[] = {"connected", "lost", "stopped", "drained", "disabled"};

// From a start within milliseconds (an idle system) to one that waited an
// hour.
const prometheus::Histogram::BucketBoundaries kStartDelayBuckets = {0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                    2.5,    5,     10,   30,    60,   300, 900,  3600};
// From a run of a moment to one of a day.
const prometheus::Histogram::BucketBoundaries kRunBuckets = {0.1, 0.5, 1,    5,    10,   30,    60,
                                                             300, 900, 1800, 3600, 7200, 21600, 86400};

// The rows' times in microseconds since 1970, and the bounds of a read: the
// rows of the window's time on (all when it has none), written by
// transactions from its xmin on.
#define ZR_US(column) "(extract(epoch FROM " column ") * 1000000)::bigint"
// Takes two parameters, in order: the window's start in microseconds, where a null becomes
// '-infinity' so that the time test passes for every row, and the first transaction ID as xid8
// text. A row must pass both tests.
#define ZR_SINCE(column)                                                                                               \
    column " >= coalesce('epoch'::timestamptz + ?::bigint * interval '1 microsecond', '-infinity') "                   \
           "AND written_by >= ?::xid8"

} // namespace

// What one refresh read, in one snapshot; applied only once all of it was
// read.
struct TZrStoreMetrics::TRead {
    // An ended attempt, keyed by its task and attempt; each optional time stays empty when the
    // store returns null for it.
    struct TEnd {
        TZrCountedRows::TKey key;
        std::int64_t atUs;
        std::string outcome;
        std::optional<double> startDelay, runTime;
    };
    // A post or a fenced report, keyed by its ID with 0 as the second part of the key.
    struct TRow {
        TZrCountedRows::TKey key;
        std::int64_t atUs;
    };
    // The snapshot's xmin and xmax, and its now() in microseconds; the window advances to these
    // values only after the rows are counted.
    TZrChangeWindow::TSnapshot snapshot;
    std::vector<TEnd> ends;
    std::vector<TRow> posts, fenced;
    // Gauge values by label. A key missing from a map makes its series disappear when Set runs in
    // Apply.
    std::map<std::string, double> tasks, computers, running, maxTasks, leader, leaderTerm;
};

// Makes the family hold exactly the given keys. First, series whose key is gone are removed; then
// each key's gauge is looked up or added, and set. For example, with {a, b} present and values {b:
// 3, c: 1}, a is removed, b is set to 3 and c is added at 1.
void TZrStoreMetrics::TGaugeSet::Set(const std::map<std::string, double>& values)
{
    for (auto it = present_.begin(); it != present_.end();) {
        if (values.count(it->first)) {
            ++it;
        } else {
            family_.Remove(it->second);
            it = present_.erase(it);
        }
    }
    for (const auto& [key, value] : values) {
        prometheus::Gauge*& gauge = present_[key];
        // An empty label name gives a single unlabelled series, which is how the leader's term is
        // exported.
        if (!gauge)
            gauge = &family_.Add(label_.empty() ? prometheus::Labels{} : prometheus::Labels{{label_, key}});
        gauge->Set(value);
    }
}

TZrStoreMetrics::TZrStoreMetrics()
    : runsEnded_(prometheus::BuildCounter()
                     .Name("zrparproc_runs_ended_total")
                     .Help("Runs (attempts) ended, by outcome")
                     .Register(registry_)),
      startDelay_(prometheus::BuildHistogram()
                      .Name("zrparproc_start_delay_seconds")
                      .Help("Time from a task being ready to its run starting, of the runs ended")
                      .Register(registry_)
                      .Add({}, kStartDelayBuckets)),
      runTime_(prometheus::BuildHistogram()
                   .Name("zrparproc_run_seconds")
                   .Help("Time from a run's start to its end, of the runs ended")
                   .Register(registry_)
                   .Add({}, kRunBuckets)),
      posts_(prometheus::BuildCounter().Name("zrparproc_posts_total").Help("Tasks posted").Register(registry_).Add({})),
      fencedReports_(prometheus::BuildCounter()
                         .Name("zrparproc_fenced_reports_total")
                         .Help("Reports of computers turned away because the run was no longer theirs")
                         .Register(registry_)
                         .Add({})),
      tasks_(prometheus::BuildGauge().Name("zrparproc_tasks").Help("Tasks in the store, by state").Register(registry_),
             "state"),
      computers_(prometheus::BuildGauge()
                     .Name("zrparproc_computers")
                     .Help("Computers by state: connected, lost, stopped, drained, disabled (a computer may be in "
                           "several)")
                     .Register(registry_),
                 "state"),
      computerRunning_(prometheus::BuildGauge()
                           .Name("zrparproc_computer_running")
                           .Help("Tasks starting or running on a client computer")
                           .Register(registry_),
                       "computer"),
      computerMaxTasks_(prometheus::BuildGauge()
                            .Name("zrparproc_computer_max_tasks")
                            .Help("The most tasks a client computer runs at once")
                            .Register(registry_),
                        "computer"),
      leader_(prometheus::BuildGauge()
                  .Name("zrparproc_leader")
                  .Help("1 for the server that holds the leader's lease")
                  .Register(registry_),
              "holder"),
      leaderTerm_(prometheus::BuildGauge()
                      .Name("zrparproc_leader_term")
                      .Help("The term of the leader's lease")
                      .Register(registry_),
                  ""),
      window_(kLookBackUs)
{
    // Every listed outcome gets its series up front, so each shows 0 before its first end. An
    // outcome missing from the list still gets a series the first time Apply sees it.
    for (const char* outcome : kOutcomes)
        runsEnded_.Add({{"outcome", outcome}});
}

TZrStoreMetrics::TRead TZrStoreMetrics::Read(TZrMonitorDb& db) const
{
    TRead read;
    // A null LongLong when the window has no start yet makes ZR_SINCE take every row.
    const QVariant since =
        window_.SinceUs() ? QVariant(static_cast<qlonglong>(*window_.SinceUs())) : QVariant(QVariant::LongLong);
    const QString fromXid = QString::number(window_.FromXid());
    // All reads share one snapshot, so the events, the gauges and the snapshot bounds given to the
    // window describe the same moment.
    db.InOneSnapshot([&] {
        QSqlQuery s = db.Exec("SELECT pg_snapshot_xmin(s)::text, pg_snapshot_xmax(s)::text, " ZR_US(
            "now()") " FROM pg_current_snapshot() s");
        s.next();
        read.snapshot = {s.value(0).toULongLong(), s.value(1).toULongLong(), s.value(2).toLongLong()};

        QSqlQuery ends = db.Exec(
            "SELECT task_id, attempt, " ZR_US("ended_at") ", outcome, "
                                                          "extract(epoch FROM started_at - ready_at)::float8, "
                                                          "extract(epoch FROM ended_at - started_at)::float8 "
                                                          "FROM zrpp.metric_attempt_ends WHERE " ZR_SINCE("ended_at"),
            {since, fromXid});
        while (ends.next()) {
            TRead::TEnd end{{ends.value(0).toLongLong(), ends.value(1).toLongLong()},
                            ends.value(2).toLongLong(),
                            ZrViewText(ends.value(3)),
                            {},
                            {}};
            // A negative difference is clamped to 0 before it reaches the histogram.
            if (!ends.value(4).isNull())
                end.startDelay = std::max(0.0, ends.value(4).toDouble());
            if (!ends.value(5).isNull())
                end.runTime = std::max(0.0, ends.value(5).toDouble());
            read.ends.push_back(std::move(end));
        }
        QSqlQuery posts =
            db.Exec("SELECT id, " ZR_US("created_at") " FROM zrpp.metric_posts WHERE " ZR_SINCE("created_at"),
                    {since, fromXid});
        while (posts.next())
            read.posts.push_back({{posts.value(0).toLongLong(), 0}, posts.value(1).toLongLong()});
        QSqlQuery fenced =
            db.Exec("SELECT id, " ZR_US("at") " FROM zrpp.fenced_report_list WHERE " ZR_SINCE("at"), {since, fromXid});
        while (fenced.next())
            read.fenced.push_back({{fenced.value(0).toLongLong(), 0}, fenced.value(1).toLongLong()});

        // Every known state starts at 0, so a state with no tasks is exported as 0 instead of
        // vanishing. A state the store returns that is not in the list is added under its own
        // name.
        for (const TZrParProcTaskStateInfo& state : ZrParProcTaskStates)
            read.tasks[state.Name] = 0;
        QSqlQuery tasks = db.Exec("SELECT state, count(*) FROM zrpp.task_list GROUP BY state");
        while (tasks.next())
            read.tasks[ZrViewText(tasks.value(0))] = tasks.value(1).toDouble();

        for (const char* state : kComputerStates)
            read.computers[state] = 0;
        // Connected: a heartbeat within lost_computer_time, as on the page.
        QSqlQuery computers = db.Exec(
            "SELECT c.name, c.comp_type, c.max_tasks, c.heartbeat IS NULL, "
            "coalesce(c.heartbeat > now() - coalesce(s.value, 15000) * interval '1 millisecond', false), "
            "c.drain_reason IS NOT NULL, NOT c.enabled, "
            "(SELECT count(*) FROM zrpp.task_list t WHERE t.computer = c.name AND t.state IN ('starting', 'running')) "
            "FROM zrpp.computer_list c LEFT JOIN zrpp.settings s ON s.key = 'lost_computer_time'");
        // Each computer counts in exactly one of stopped (no heartbeat), connected or lost, and
        // separately in drained and disabled. For example, with lost_computer_time 15000, a
        // disabled computer whose heartbeat is 3 s old counts as connected and as disabled.
        while (computers.next()) {
            const bool stopped = computers.value(3).toBool(), connected = computers.value(4).toBool();
            ++read.computers[stopped ? "stopped" : connected ? "connected" : "lost"];
            if (computers.value(5).toBool())
                ++read.computers["drained"];
            if (computers.value(6).toBool())
                ++read.computers["disabled"];
            // Only clients get per-computer series; running counts their tasks in the starting or
            // running state.
            if (computers.value(1).toInt() == 1) { // a client: it runs tasks
                const std::string name = ZrViewText(computers.value(0));
                read.maxTasks[name] = computers.value(2).toDouble();
                read.running[name] = computers.value(7).toDouble();
            }
        }
        QSqlQuery leader =
            db.Exec("SELECT holder, term FROM zrpp.leader WHERE holder IS NOT NULL AND expires_at > now()");
        // With no unexpired lease, both maps stay empty, so the leader and term series are removed
        // when they are set.
        if (leader.next()) {
            read.leader[ZrViewText(leader.value(0))] = 1;
            read.leaderTerm[""] = leader.value(1).toDouble();
        }
    });
    return read;
}

void TZrStoreMetrics::Apply(const TRead& read)
{
    for (const TRead::TEnd& end : read.ends) {
        // Each refresh reads every row inside the window's bounds, so countedEnds_ decides which
        // ends are new; the rest are skipped.
        if (!countedEnds_.Count(end.key, end.atUs))
            continue;
        runsEnded_.Add({{"outcome", end.outcome}}).Increment();
        if (end.startDelay)
            startDelay_.Observe(*end.startDelay);
        if (end.runTime)
            runTime_.Observe(*end.runTime);
    }
    for (const TRead::TRow& post : read.posts)
        if (countedPosts_.Count(post.key, post.atUs))
            posts_.Increment();
    for (const TRead::TRow& report : read.fenced)
        if (countedFenced_.Count(report.key, report.atUs))
            fencedReports_.Increment();
    // The window advances only after all rows are counted. Each set then drops the keys from
    // before the new start.
    window_.Advance(read.snapshot);
    for (TZrCountedRows* counted : {&countedEnds_, &countedPosts_, &countedFenced_})
        counted->ForgetBefore(window_.SinceUs());

    tasks_.Set(read.tasks);
    computers_.Set(read.computers);
    computerRunning_.Set(read.running);
    computerMaxTasks_.Set(read.maxTasks);
    leader_.Set(read.leader);
    leaderTerm_.Set(read.leaderTerm);
}

TZrApiAnswer TZrStoreMetrics::Answer(TZrMonitorDb& db)
{
    const auto now = std::chrono::steady_clock::now();
    // Empty text means no refresh has succeeded yet, so the first call always reads the store.
    if (text_.empty() || now - refreshedAt_ >= kRefreshInterval) {
        try {
            Apply(Read(db));
        } catch (const TZrMonitorDbError& e) {
            ZrViewLogDbError(e.what());
            return {503, "the processing database cannot be reached\n"};
        }
        // The time is stamped only on success, so a failed read is tried again on the next call
        // instead of waiting a full interval.
        refreshedAt_ = now;
        text_ = prometheus::TextSerializer().Serialize(registry_.Collect());
    }
    return {200, text_};
}
