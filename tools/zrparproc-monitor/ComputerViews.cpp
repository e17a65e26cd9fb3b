/*
 * Builds the JSON of the computers API from the task store's views. ZrComputersView lists every
 * computer and the current leader; ZrComputerView gives one computer with its lease, running tasks
 * and recent ended attempts. Both use ZR_COMPUTER_SELECT, whose columns ComputerJson reads by
 * position, so the macro's column order and those indexes must change together. Each view runs
 * inside ZrViewAnswer, fills the json it is handed and returns the status.
 */
#include "ComputerViews.h"

#include "MonitorDb.h"
#include "ViewParts.h"

#include <ZrComputerColumns.h>
#include <ZrParProcCompInfo.h>

#include <QString>

#include <optional>
#include <utility>

namespace {

// The columns of the computer record's display text, in its order.
const std::pair<TZrParProcCompInfo::TStringIndex, const char*> kColumns[] = {
    {TZrParProcCompInfo::siCompName, "name"}, {TZrParProcCompInfo::siIP, "ip"},
    {TZrParProcCompInfo::siCompType, "type"}, {TZrParProcCompInfo::siCurTasks, "tasks"},
    {TZrParProcCompInfo::siCoreNum, "cores"}, {TZrParProcCompInfo::siMaxParTasks, "max_tasks"},
    {TZrParProcCompInfo::siZrVer, "version"},
};

// One computer's row: the columns ComputerJson reads, in its order. Tasks
// ordered onto a computer count as its tasks until they end.
#define ZR_COMPUTER_SELECT                                                                                             \
    "SELECT c.id, c.name, c.comp_type, c.cores, c.max_tasks, c.zr_version, c.zr_build, c.enabled, " ZR_ISO_TIME(       \
        "c.heartbeat") ", "                                                                                            \
                       "coalesce(c.heartbeat > now() - coalesce(s.value, 15000) * interval '1 millisecond', false), "  \
                       "(SELECT count(*) FROM zrpp.task_list t WHERE t.computer = c.name "                             \
                       "AND t.state IN ('starting', 'running')), c.drain_reason, c.drain_kind, " ZR_ISO_TIME(          \
                           "c.drained_at") " FROM zrpp.computer_list c "                                               \
                                           "LEFT JOIN zrpp.settings s ON s.key = 'lost_computer_time' "

// Loads the row into a TZrParProcCompInfo so that ZrComputerColumn renders the display columns the
// way the computer record does. The role (column 2) is passed to it separately, and the heartbeat
// text (column 8) and drain columns are read straight from the row.
TZrJson ComputerJson(const QSqlQuery& q)
{
    TZrParProcCompInfo info;
    const int role = q.value(2).toInt();
    info.SetID(q.value(0).toUInt());
    info.SetCompName(ZrViewText(q.value(1)));
    info.SetCompType(static_cast<TCompType>(role));
    info.SetCoreNum(q.value(3).toInt());
    info.SetMaxParTasks(q.value(4).toInt());
    info.SetZrVer(ZrViewText(q.value(5)));
    info.SetZrBuild(q.value(6).toInt());
    info.SetActive(q.value(7).toBool());
    // Column 9 is worked out by the database: a heartbeat newer than lost_computer_time
    // milliseconds, or 15000 when that setting is absent. It is false when there is no heartbeat
    // at all.
    info.SetConnected(q.value(9).toBool());
    // Column 10 counts the tasks in starting or running that name this computer.
    info.SetCurTasks(q.value(10).toInt());
    TZrJson c = TZrJson::object();
    c["id"] = info.GetID();
    // kColumns supplies the keys in the display text's order, each value formatted by
    // ZrComputerColumn.
    for (const auto& [index, key] : kColumns)
        c[key] = ZrComputerColumn(info, role, index);
    c["role"] = role;
    c["heartbeat"] = ZrViewTextOrNull(q.value(8));
    c["connected"] = info.GetConnected();
    // Lost: it had a heartbeat that is too old; a clean stop clears it.
    c["lost"] = !q.value(8).isNull() && !info.GetConnected();
    c["active"] = info.GetActive();
    // Why it takes no starts (its own faults, or a black hole), of which
    // kind and since when; null when it is not drained.
    c["drained"] = ZrViewTextOrNull(q.value(11));
    c["drain_kind"] = ZrViewTextOrNull(q.value(12));
    c["drained_at"] = ZrViewTextOrNull(q.value(13));
    return c;
}

// A name the database can hold: valid UTF-8 without NUL. Any other is no
// computer's, and asking for it would only make the statement fail.
bool StorableName(const std::string& name)
{
    // Round-trips the bytes through QString: invalid UTF-8 is replaced on decoding, so a lone 0xFF
    // byte comes back different and is refused. NUL is valid UTF-8, so it needs its own check.
    const QByteArray bytes = QByteArray::fromStdString(name);
    return !name.empty() && name.find('\0') == std::string::npos && QString::fromUtf8(bytes).toUtf8() == bytes;
}

void RunningTasks(TZrMonitorDb& db, const QString& name, TZrJson& json)
{
    // count(*) OVER () is computed before LIMIT, so each row carries the total of all matching
    // tasks even when only kZrComputerMaxRunning come back. The tasks are taken in id order.
    QSqlQuery q = db.Exec("SELECT id, " ZR_LISTED_NAME("name") ", state, progress, attempt, " ZR_ISO_TIME(
                              "ordered_at") ", " ZR_ISO_TIME("started_at") ", count(*) OVER () "
                                                                           "FROM zrpp.task_list WHERE computer = ? "
                                                                           "AND state IN ('starting', 'running') "
                                                                           "ORDER BY id LIMIT ?",
                          {name, kZrComputerMaxRunning});
    TZrJson tasks = TZrJson::array();
    long long total = 0;
    while (q.next()) {
        tasks.push_back({{"id", q.value(0).toUInt()},
                         {"name", ZrViewText(q.value(1))},
                         {"state", ZrViewText(q.value(2))},
                         {"progress", q.value(3).toDouble()},
                         {"attempt", q.value(4).toInt()},
                         {"ordered_at", ZrViewTextOrNull(q.value(5))},
                         {"started_at", ZrViewTextOrNull(q.value(6))}});
        // Every row holds the same total; when no row comes back it stays 0.
        total = q.value(7).toLongLong();
    }
    json["running"] = std::move(tasks);
    json["running_total"] = total;
}

// The attempts that ended on the computer, newest first: what it did
// lately, whatever became of the tasks since. Newest first along the index
// on ended_at, so a busy store is not read whole.
void RecentEnds(TZrMonitorDb& db, const QString& name, TZrJson& json)
{
    // The inner query applies the limit before the join, so at most kZrComputerRecentEnds task
    // rows are joined. The LEFT JOIN keeps attempts whose task row is gone, giving a null name.
    // The outer ORDER BY repeats the inner one because the join does not keep it, and task_id and
    // attempt break ties in ended_at.
    QSqlQuery q = db.Exec(
        "SELECT a.task_id, " ZR_LISTED_NAME("t.name") ", a.attempt, " ZR_ISO_TIME("a.ordered_at") ", " ZR_ISO_TIME(
            "a.started_at") ", " ZR_ISO_TIME("a.ended_at") ", "
                                                           "a.outcome, a.exit_status, a.exit_signal, a.reason "
                                                           "FROM (SELECT * FROM zrpp.attempt_list WHERE computer = ? "
                                                           "AND outcome <> 'running' AND ended_at IS NOT NULL "
                                                           "ORDER BY ended_at DESC, task_id DESC, attempt "
                                                           "DESC LIMIT ?) a "
                                                           "LEFT JOIN zrpp.task_list t ON t.id = a.task_id "
                                                           "ORDER BY a.ended_at DESC, a.task_id DESC, "
                                                           "a.attempt DESC",
        {name, kZrComputerRecentEnds});
    TZrJson ends = TZrJson::array();
    while (q.next())
        ends.push_back({{"task", q.value(0).toUInt()},
                        {"name", ZrViewTextOrNull(q.value(1))},
                        {"attempt", q.value(2).toInt()},
                        {"ordered_at", ZrViewTextOrNull(q.value(3))},
                        {"started_at", ZrViewTextOrNull(q.value(4))},
                        {"ended_at", ZrViewTextOrNull(q.value(5))},
                        {"outcome", ZrViewText(q.value(6))},
                        {"exit_status", ZrViewIntOrNull(q.value(7))},
                        {"exit_signal", ZrViewIntOrNull(q.value(8))},
                        {"reason", ZrViewTextOrNull(q.value(9))}});
    json["recent_ends"] = std::move(ends);
}

} // namespace

TZrApiAnswer ZrComputersView(TZrMonitorDb& db)
{
    return ZrViewAnswer([&](TZrJson& json) {
        // ZR_COMPUTER_SELECT ends in a space after its join, so the clause can be appended
        // straight on.
        QSqlQuery q = db.Exec(ZR_COMPUTER_SELECT "ORDER BY c.name");
        TZrJson computers = TZrJson::array();
        while (q.next())
            computers.push_back(ComputerJson(q));
        json["computers"] = std::move(computers);
        // Only an unexpired lease counts, and only the first row is read. With none, "leader" is
        // set to null rather than left out.
        QSqlQuery lease =
            db.Exec("SELECT holder, " ZR_ISO_TIME("expires_at") " FROM zrpp.leader "
                                                                "WHERE holder IS NOT NULL AND expires_at > now()");
        if (lease.next())
            json["leader"] = {{"name", ZrViewText(lease.value(0))}, {"lease_until", ZrViewText(lease.value(1))}};
        else
            json["leader"] = nullptr;
        return TZrApiAnswer{};
    });
}

TZrApiAnswer ZrComputerView(TZrMonitorDb& db, const std::string& name)
{
    return ZrViewAnswer([&](TZrJson& json) {
        const QString qname = QString::fromStdString(name);
        std::optional<QSqlQuery> q;
        // A name that cannot be stored skips the query and gets the same 404 as an unknown name.
        if (StorableName(name))
            q = db.Exec(ZR_COMPUTER_SELECT "WHERE c.name = ?", {qname});
        if (!q || !q->next()) {
            json["error"] = "not_found";
            json["message"] = "no computer named \"" + name + "\" in the processing system";
            return TZrApiAnswer{404, {}};
        }
        TZrJson c = ComputerJson(*q);
        // Looks for a lease held under this very name, so "leads_until" is null both when another
        // computer leads and when the lease has expired.
        QSqlQuery lease = db.Exec("SELECT " ZR_ISO_TIME("expires_at") " FROM zrpp.leader "
                                                                      "WHERE holder = ? AND expires_at > now()",
                                  {qname});
        c["leads_until"] = lease.next() ? ZrViewTextOrNull(lease.value(0)) : TZrJson(nullptr);
        // Both helpers query by the name as given, which matched this computer's row exactly.
        RunningTasks(db, qname, c);
        RecentEnds(db, qname, c);
        json["computer"] = std::move(c);
        return TZrApiAnswer{};
    });
}
