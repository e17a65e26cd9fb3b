/*
 * Builds the monitor's JSON views of the task store: the computers with the leader's lease, a
 * filtered page of tasks, one task with its parents and children, a page of groups, and one
 * group's tasks. Each public view hands a lambda to the local Answer, which stamps updated_at,
 * runs the lambda's queries through db.Exec with positional ? parameters, and turns a
 * TZrMonitorDbError into a logged 503. Shared helpers turn QVariant columns into JSON, mapping
 * null to JSON null. They also work out page offsets and page counts, and bind the optional group
 * and state filters so that an absent filter switches its WHERE condition off.
 */
#include "StoreViews.h"

#include "MonitorDb.h"
#include "MonitorJson.h"

#include <ZrComputerColumns.h>
#include <ZrParProcCompInfo.h>
#include <ZrParProcTaskStates.h>
#include <ZrTextEscape.h>

#include <QDateTime>

#include <functional>
#include <iostream>
#include <mutex>

// A timestamptz column as ISO 8601 in UTC with milliseconds, for the select
// list; the page shows it in the viewer's time zone.
#define ZR_ISO_TIME(column) "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
// A task's name in a list: at most 256 characters, a longer one cut and
// marked with "\u2026", so that a page of long names stays small. The task's
// own answer has it whole.
#define ZR_LISTED_NAME(column)                                                                                         \
    "CASE WHEN length(" column ") > 256 THEN left(" column ", 256) || chr(8230) ELSE " column " END"

namespace {

// Every text read from a row goes through here as UTF-8; a null value gives an empty string.
std::string Text(const QVariant& value)
{
    return value.toString().toUtf8().toStdString();
}

// A text column, null as null.
TZrJson TextOrNull(const QVariant& value)
{
    return value.isNull() ? TZrJson(nullptr) : TZrJson(Text(value));
}

// The integer counterpart of TextOrNull, read as 64-bit, for columns such as exit_status and
// run_time_limit.
TZrJson IntOrNull(const QVariant& value)
{
    return value.isNull() ? TZrJson(nullptr) : TZrJson(value.toLongLong());
}

// Group IDs are selected as group_id::text and parsed here with std::stoull, so the whole unsigned
// 64-bit range is read without QVariant's numeric conversions.
std::uint64_t GroupNumber(const QVariant& value)
{
    return std::stoull(Text(value));
}

// The reason is logged when it changes, so that a database that stays down
// does not fill the log.
void LogDbError(const std::string& reason)
{
    // The static mutex and last reason are shared by every view and thread. A sequence of reasons
    // A, A, B, A logs three lines: A, B and A.
    static std::mutex mutex;
    static std::string last;
    std::lock_guard<std::mutex> lock(mutex);
    if (reason == last)
        return;
    last = reason;
    std::cerr << "zrparproc-monitor: the processing database cannot be used: " << ZrEscapeText(reason) << std::endl;
}

// Runs `build` and stamps its answer with the time it was made; a database
// failure becomes 503.
TZrApiAnswer Answer(const std::function<TZrApiAnswer(TZrJson&)>& build)
{
    // updated_at is stamped before build runs its queries. Only the status of build's answer is
    // used, and the body always comes from json, so a view reports 404 by filling json and
    // returning {404, {}}.
    TZrJson json = TZrJson::object();
    json["updated_at"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
    try {
        const int status = build(json).status;
        return {status, ZrJsonText(json)};
    } catch (const TZrMonitorDbError& e) {
        LogDbError(e.what());
        json["error"] = "database_unavailable";
        json["message"] = "the processing database cannot be reached";
        return {503, ZrJsonText(json)};
    }
}

// pages is at least 1, so an empty list still has a page one. With total 101 and size 50, it is
// (101 + 49) / 50 = 3.
TZrJson PageJson(const TZrPage& page, long long total)
{
    TZrJson json = TZrJson::object();
    json["number"] = page.number;
    json["size"] = page.size;
    json["total"] = total;
    json["pages"] = total == 0 ? 1 : (total + page.size - 1) / page.size;
    return json;
}

// Pages count from 1, so page 3 of size 50 skips 100 rows.
long long Offset(const TZrPage& page)
{
    return (page.number - 1) * page.size;
}

// "{a,b}" for a "?::text[]" place; the states were checked against the list.
QString TextArray(const std::vector<std::string>& items)
{
    // The items go in unquoted, so {"running", "failed"} becomes {running,failed}. An empty list
    // gives {}, whose cardinality of 0 turns the state filter off.
    QString array = QStringLiteral("{");
    for (const std::string& item : items) {
        if (array.size() > 1)
            array += QLatin1Char(',');
        array += QString::fromStdString(item);
    }
    return array + QLatin1Char('}');
}

QVariant GroupValue(const std::optional<std::uint64_t>& group)
{
    // No group gives a null string, which makes "?::numeric IS NULL" true and drops the group
    // condition. A group is passed as its decimal text and cast to numeric in SQL.
    return group ? QVariant(QString::number(*group)) : QVariant(QVariant::String);
}

// The columns of the computer record's display text, in its order.
const std::pair<TZrParProcCompInfo::TStringIndex, const char*> kColumns[] = {
    {TZrParProcCompInfo::siCompName, "name"}, {TZrParProcCompInfo::siIP, "ip"},
    {TZrParProcCompInfo::siCompType, "type"}, {TZrParProcCompInfo::siCurTasks, "tasks"},
    {TZrParProcCompInfo::siCoreNum, "cores"}, {TZrParProcCompInfo::siMaxParTasks, "max_tasks"},
    {TZrParProcCompInfo::siZrVer, "version"},
};

} // namespace

TZrApiAnswer ZrComputersView(TZrMonitorDb& db)
{
    return Answer([&](TZrJson& json) {
        // Tasks ordered onto a computer count as its tasks until they end.
        QSqlQuery q = db.Exec(
            "SELECT c.id, c.name, c.comp_type, c.cores, c.max_tasks, c.zr_version, c.zr_build, "
            "c.enabled, " ZR_ISO_TIME(
                "c.heartbeat") ", "
                               "coalesce(c.heartbeat > now() - coalesce(s.value, 15000) * interval '1 millisecond', "
                               "false), "
                               "(SELECT count(*) FROM zrpp.task_list t WHERE t.computer = c.name "
                               "AND t.state IN ('starting', 'running')), c.drain_reason "
                               "FROM zrpp.computer_list c LEFT JOIN zrpp.settings s ON s.key = 'lost_computer_time' "
                               "ORDER BY c.name");
        // The columns by index are 0 id to 8 heartbeat, 9 connected, 10 the count of starting or
        // running tasks on it, and 11 drain_reason. Connected means a heartbeat newer than
        // lost_computer_time milliseconds ago, or 15000 when settings has no such row; with no
        // heartbeat, coalesce makes it false. Example: a heartbeat 20 s old with no setting gives
        // not connected, and therefore lost.
        TZrJson computers = TZrJson::array();
        while (q.next()) {
            TZrParProcCompInfo info;
            // The record is filled so that ZrComputerColumn can produce each column's display text
            // from it, given the computer's type as an int and the column index.
            info.SetID(q.value(0).toUInt());
            info.SetCompName(Text(q.value(1)));
            info.SetCompType(static_cast<TCompType>(q.value(2).toInt()));
            info.SetCoreNum(q.value(3).toInt());
            info.SetMaxParTasks(q.value(4).toInt());
            info.SetZrVer(Text(q.value(5)));
            info.SetZrBuild(q.value(6).toInt());
            info.SetActive(q.value(7).toBool());
            info.SetConnected(q.value(9).toBool());
            info.SetCurTasks(q.value(10).toInt());
            TZrJson c = TZrJson::object();
            c["id"] = info.GetID();
            for (const auto& [index, key] : kColumns)
                c[key] = ZrComputerColumn(info, q.value(2).toInt(), index);
            // role is the raw comp_type number, beside the formatted type text under "type".
            c["role"] = q.value(2).toInt();
            c["heartbeat"] = TextOrNull(q.value(8));
            c["connected"] = info.GetConnected();
            // Lost: it had a heartbeat that is too old; a clean stop clears it.
            c["lost"] = !q.value(8).isNull() && !info.GetConnected();
            c["active"] = info.GetActive();
            // Why it takes no starts (its own faults, or a black hole); null
            // when it is not drained.
            c["drained"] = TextOrNull(q.value(11));
            computers.push_back(std::move(c));
        }
        json["computers"] = std::move(computers);
        QSqlQuery lease =
            db.Exec("SELECT holder, " ZR_ISO_TIME("expires_at") " FROM zrpp.leader "
                                                                "WHERE holder IS NOT NULL AND expires_at > now()");
        // Only a lease with a holder and an expiry still in the future counts; an expired or empty
        // lease gives leader null.
        if (lease.next())
            json["leader"] = {{"name", Text(lease.value(0))}, {"lease_until", Text(lease.value(1))}};
        else
            json["leader"] = nullptr;
        return TZrApiAnswer{};
    });
}

TZrApiAnswer ZrTasksView(TZrMonitorDb& db, const std::optional<std::uint64_t>& group,
                         const std::vector<std::string>& states, const TZrPage& page)
{
    return Answer([&](TZrJson& json) {
        // The value and the array are each bound twice, because each filter has two ? places: "?
        // IS NULL OR group_id = ?" and "cardinality(?) = 0 OR state = ANY (?)".
        const QVariant groupValue = GroupValue(group);
        const QString stateArray = TextArray(states);
        // The counts by state apply only the group filter, so they show every state of the group,
        // while the list below also applies the state filter.
        QSqlQuery counts = db.Exec("SELECT state, count(*) FROM zrpp.task_list "
                                   "WHERE ?::numeric IS NULL OR group_id = ?::numeric GROUP BY state",
                                   {groupValue, groupValue});
        TZrJson byState = TZrJson::object();
        // Every known state starts at 0, so a state with no tasks still appears. A state the
        // database returns outside the list is added as its own key.
        for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
            byState[s.Name] = 0;
        long long total = 0;
        while (counts.next()) {
            const std::string state = Text(counts.value(0));
            byState[state] = counts.value(1).toLongLong();
            // total sums only the states that match the filter, which gives the number of matching
            // tasks without another count query. With running 3, failed 2, finished 5 and states
            // [failed], total is 2 and pages is 1.
            if (states.empty() || std::find(states.begin(), states.end(), state) != states.end())
                total += counts.value(1).toLongLong();
        }
        QSqlQuery q = db.Exec(
            "SELECT id, " ZR_LISTED_NAME(
                "name") ", state, progress, computer, attempt, priority, "
                        "group_id::text, " ZR_ISO_TIME("created_at") ", " ZR_ISO_TIME("started_at") ", " ZR_ISO_TIME(
                            "ended_at") ", "
                                        "exit_status, reason, stop_request FROM "
                                        "zrpp.task_list "
                                        "WHERE (?::numeric IS NULL OR group_id = "
                                        "?::numeric) "
                                        "AND (cardinality(?::text[]) = 0 OR state "
                                        "= ANY (?::text[])) "
                                        "ORDER BY id LIMIT ? OFFSET ?",
            {groupValue, groupValue, stateArray, stateArray, page.size, Offset(page)});
        TZrJson tasks = TZrJson::array();
        while (q.next()) {
            TZrJson t = TZrJson::object();
            const std::string state = Text(q.value(2));
            t["id"] = q.value(0).toUInt();
            t["name"] = Text(q.value(1));
            t["state"] = state;
            // A finished task reports progress 1.0 whatever its stored progress is.
            t["progress"] = state == "finished" ? 1.0 : q.value(3).toDouble();
            t["computer"] = TextOrNull(q.value(4));
            t["attempt"] = q.value(5).toInt();
            t["priority"] = q.value(6).toInt();
            t["group"] = GroupNumber(q.value(7));
            t["created_at"] = TextOrNull(q.value(8));
            t["started_at"] = TextOrNull(q.value(9));
            t["ended_at"] = TextOrNull(q.value(10));
            t["exit_status"] = IntOrNull(q.value(11));
            t["reason"] = TextOrNull(q.value(12));
            t["stop_request"] = TextOrNull(q.value(13));
            tasks.push_back(std::move(t));
        }
        json["counts"] = std::move(byState);
        json["page"] = PageJson(page, total);
        json["tasks"] = std::move(tasks);
        return TZrApiAnswer{};
    });
}

namespace {

// The tasks at one end of the task's edges: at most 100 of them, with the
// count of all.
void Relatives(TZrMonitorDb& db, unsigned int id, bool parents, TZrJson& json)
{
    // With parents, the query lists the e.parent tasks of the edges whose child is id; otherwise
    // it lists the e.child tasks of the edges whose parent is id. count(*) OVER () is computed
    // before LIMIT 100, so each row carries the number of all edges: with 250 parents, 100 are
    // listed and parents_total is 250.
    const char* sql =
        parents ? "SELECT t.id, " ZR_LISTED_NAME(
                      "t.name") ", t.state, count(*) OVER () FROM zrpp.task_dependencies e "
                                "JOIN zrpp.task_list t ON t.id = e.parent WHERE e.child = ? ORDER BY t.id LIMIT 100"
                : "SELECT t.id, " ZR_LISTED_NAME(
                      "t.name") ", t.state, count(*) OVER () FROM zrpp.task_dependencies e "
                                "JOIN zrpp.task_list t ON t.id = e.child WHERE e.parent = ? ORDER BY t.id LIMIT 100";
    QSqlQuery q = db.Exec(sql, {id});
    TZrJson list = TZrJson::array();
    // With no edges no row comes back, and the total stays 0.
    long long total = 0;
    while (q.next()) {
        list.push_back({{"id", q.value(0).toUInt()}, {"name", Text(q.value(1))}, {"state", Text(q.value(2))}});
        total = q.value(3).toLongLong();
    }
    json[parents ? "parents" : "children"] = std::move(list);
    json[parents ? "parents_total" : "children_total"] = total;
}

} // namespace

TZrApiAnswer ZrTaskView(TZrMonitorDb& db, unsigned int id)
{
    return Answer([&](TZrJson& json) {
        QSqlQuery q = db.Exec("SELECT id, name, priority, group_id::text, owner, state, progress, computer, "
                              "attempt, " ZR_ISO_TIME("created_at") ", " ZR_ISO_TIME("ready_at") ", " ZR_ISO_TIME(
                                  "started_at") ", " ZR_ISO_TIME("ended_at") ", exit_status, reason, stop_request, "
                                                                             "run_time_limit, unfinished_parents "
                                                                             "FROM zrpp.task_list WHERE id = ?",
                              {id});
        // An unknown ID answers 404 with the error fields in json; Answer keeps that status and
        // sends json as the body.
        if (!q.next()) {
            json["error"] = "not_found";
            json["message"] = "no task " + std::to_string(id) + " in the task store";
            return TZrApiAnswer{404, {}};
        }
        TZrJson t = TZrJson::object();
        const std::string state = Text(q.value(5));
        t["id"] = q.value(0).toUInt();
        t["name"] = Text(q.value(1));
        t["priority"] = q.value(2).toInt();
        t["group"] = GroupNumber(q.value(3));
        t["owner"] = Text(q.value(4));
        t["state"] = state;
        t["progress"] = state == "finished" ? 1.0 : q.value(6).toDouble();
        t["computer"] = TextOrNull(q.value(7));
        t["attempt"] = q.value(8).toInt();
        t["created_at"] = TextOrNull(q.value(9));
        t["ready_at"] = TextOrNull(q.value(10));
        t["started_at"] = TextOrNull(q.value(11));
        t["ended_at"] = TextOrNull(q.value(12));
        t["exit_status"] = IntOrNull(q.value(13));
        t["reason"] = TextOrNull(q.value(14));
        t["stop_request"] = TextOrNull(q.value(15));
        t["run_time_limit"] = IntOrNull(q.value(16));
        t["unfinished_parents"] = q.value(17).toInt();
        // Each call runs its own query and adds its list and its total (parents and parents_total,
        // then children and children_total) into the task object.
        Relatives(db, id, true, t);
        Relatives(db, id, false, t);
        json["task"] = std::move(t);
        return TZrApiAnswer{};
    });
}

TZrApiAnswer ZrGroupsView(TZrMonitorDb& db, const TZrPage& page)
{
    return Answer([&](TZrJson& json) {
        // The page total is the number of distinct group IDs, counted apart from the page query.
        QSqlQuery total = db.Exec("SELECT count(DISTINCT group_id) FROM zrpp.task_list");
        json["page"] = PageJson(page, total.next() ? total.value(0).toLongLong() : 0);
        // One column per state, in the list's order.
        std::string sql =
            "SELECT group_id::text, count(*), " ZR_ISO_TIME("min(created_at)") ", " ZR_ISO_TIME("max(ended_at)");
        // The FILTER columns are appended in the order of ZrParProcTaskStates and read back from
        // column 4 in that same order below, so both loops must walk the same list.
        for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
            sql += std::string(", count(*) FILTER (WHERE state = '") + s.Name + "')";
        // Groups are ordered by their highest task ID, so the group holding the highest-numbered
        // task comes first.
        sql += " FROM zrpp.task_list GROUP BY group_id ORDER BY max(id) DESC LIMIT ? OFFSET ?";
        QSqlQuery q = db.Exec(sql.c_str(), {page.size, Offset(page)});
        TZrJson groups = TZrJson::array();
        while (q.next()) {
            TZrJson g = TZrJson::object();
            g["group"] = GroupNumber(q.value(0));
            g["tasks"] = q.value(1).toLongLong();
            g["created_at"] = TextOrNull(q.value(2));
            g["last_ended_at"] = TextOrNull(q.value(3));
            TZrJson counts = TZrJson::object();
            // Columns 0 to 3 are the group, its task count, its first created_at and its last
            // ended_at.
            int column = 4;
            for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
                counts[s.Name] = q.value(column++).toLongLong();
            g["counts"] = std::move(counts);
            groups.push_back(std::move(g));
        }
        json["groups"] = std::move(groups);
        return TZrApiAnswer{};
    });
}

TZrApiAnswer ZrGroupView(TZrMonitorDb& db, std::uint64_t group, const TZrPage& page)
{
    return Answer([&](TZrJson& json) {
        const QString groupValue = QString::number(group);
        // A group with no tasks gives a count of 0, one empty page and status 200.
        QSqlQuery total = db.Exec("SELECT count(*) FROM zrpp.task_list WHERE group_id = ?::numeric", {groupValue});
        const long long count = total.next() ? total.value(0).toLongLong() : 0;
        json["group"] = group;
        json["page"] = PageJson(page, count);
        // Each task with at most 50 parents (and the count of all), so that
        // a wide fan-in keeps the answer small.
        QSqlQuery q = db.Exec(
            "SELECT p.id, p.name, p.state, p.progress, "
            "(SELECT count(*) FROM zrpp.task_dependencies e WHERE e.child = p.id), "
            "(SELECT coalesce(json_agg(json_build_array(x.parent, x.state, x.group_id::text) ORDER BY x.parent), "
            "'[]')::text FROM (SELECT e.parent, t.state, t.group_id FROM zrpp.task_dependencies e "
            "JOIN zrpp.task_list t ON t.id = e.parent WHERE e.child = p.id ORDER BY e.parent LIMIT 50) x) "
            "FROM (SELECT id, " ZR_LISTED_NAME(
                "name") " AS name, state, progress FROM zrpp.task_list WHERE group_id = ?::numeric "
                        "ORDER BY id LIMIT ? OFFSET ?) p ORDER BY p.id",
            {groupValue, page.size, Offset(page)});
        // The inner select pages the group's tasks first. For each task, one subquery counts all
        // its parents, and another aggregates at most 50 of them into JSON text [[parent, state,
        // group], ...], or '[]' when there are none.
        TZrJson tasks = TZrJson::array();
        while (q.next()) {
            TZrJson t = TZrJson::object();
            const std::string state = Text(q.value(2));
            t["id"] = q.value(0).toUInt();
            t["name"] = Text(q.value(1));
            t["state"] = state;
            t["progress"] = state == "finished" ? 1.0 : q.value(3).toDouble();
            t["parents_total"] = q.value(4).toLongLong();
            TZrJson parents = TZrJson::array();
            // Each triple is unpacked by position. in_group compares the parent's group text with
            // this group's decimal text, so a parent from another group shows false.
            for (const auto& p : TZrJson::parse(Text(q.value(5))))
                parents.push_back({{"id", p.at(0).get<unsigned int>()},
                                   {"state", p.at(1).get<std::string>()},
                                   {"in_group", p.at(2).get<std::string>() == groupValue.toStdString()}});
            t["parents"] = std::move(parents);
            tasks.push_back(std::move(t));
        }
        json["tasks"] = std::move(tasks);
        return TZrApiAnswer{};
    });
}
