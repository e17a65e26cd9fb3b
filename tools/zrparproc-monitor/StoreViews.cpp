#include "StoreViews.h"

#include "MonitorDb.h"
#include "ViewParts.h"

#include <ZrParProcTaskStates.h>

#include <algorithm>

namespace {

std::uint64_t GroupNumber(const QVariant& value)
{
    return std::stoull(ZrViewText(value));
}

TZrJson PageJson(const TZrPage& page, long long total)
{
    TZrJson json = TZrJson::object();
    json["number"] = page.number;
    json["size"] = page.size;
    json["total"] = total;
    json["pages"] = total == 0 ? 1 : (total + page.size - 1) / page.size;
    return json;
}

long long Offset(const TZrPage& page)
{
    return (page.number - 1) * page.size;
}

// "{a,b}" for a "?::text[]" place; the states were checked against the list.
QString TextArray(const std::vector<std::string>& items)
{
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
    return group ? QVariant(QString::number(*group)) : QVariant(QVariant::String);
}

} // namespace

TZrApiAnswer ZrTasksView(TZrMonitorDb& db, const std::optional<std::uint64_t>& group,
                         const std::vector<std::string>& states, const TZrPage& page)
{
    return ZrViewAnswer([&](TZrJson& json) {
        const QVariant groupValue = GroupValue(group);
        const QString stateArray = TextArray(states);
        QSqlQuery counts = db.Exec("SELECT state, count(*) FROM zrpp.task_list "
                                   "WHERE ?::numeric IS NULL OR group_id = ?::numeric GROUP BY state",
                                   {groupValue, groupValue});
        TZrJson byState = TZrJson::object();
        for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
            byState[s.Name] = 0;
        long long total = 0;
        while (counts.next()) {
            const std::string state = ZrViewText(counts.value(0));
            byState[state] = counts.value(1).toLongLong();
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
            const std::string state = ZrViewText(q.value(2));
            t["id"] = q.value(0).toUInt();
            t["name"] = ZrViewText(q.value(1));
            t["state"] = state;
            t["progress"] = state == "finished" ? 1.0 : q.value(3).toDouble();
            t["computer"] = ZrViewTextOrNull(q.value(4));
            t["attempt"] = q.value(5).toInt();
            t["priority"] = q.value(6).toInt();
            t["group"] = GroupNumber(q.value(7));
            t["created_at"] = ZrViewTextOrNull(q.value(8));
            t["started_at"] = ZrViewTextOrNull(q.value(9));
            t["ended_at"] = ZrViewTextOrNull(q.value(10));
            t["exit_status"] = ZrViewIntOrNull(q.value(11));
            t["reason"] = ZrViewTextOrNull(q.value(12));
            t["stop_request"] = ZrViewTextOrNull(q.value(13));
            tasks.push_back(std::move(t));
        }
        json["counts"] = std::move(byState);
        json["page"] = PageJson(page, total);
        json["tasks"] = std::move(tasks);
        return TZrApiAnswer{};
    });
}

namespace {

// The tasks at one end of the task's edges: at most kZrTaskMaxListed of
// them, with the count of all.
void Relatives(TZrMonitorDb& db, unsigned int id, bool parents, TZrJson& json)
{
    const char* sql =
        parents ? "SELECT t.id, " ZR_LISTED_NAME(
                      "t.name") ", t.state, count(*) OVER () FROM zrpp.task_dependencies e "
                                "JOIN zrpp.task_list t ON t.id = e.parent WHERE e.child = ? ORDER BY t.id LIMIT ?"
                : "SELECT t.id, " ZR_LISTED_NAME(
                      "t.name") ", t.state, count(*) OVER () FROM zrpp.task_dependencies e "
                                "JOIN zrpp.task_list t ON t.id = e.child WHERE e.parent = ? ORDER BY t.id LIMIT ?";
    QSqlQuery q = db.Exec(sql, {id, kZrTaskMaxListed});
    TZrJson list = TZrJson::array();
    long long total = 0;
    while (q.next()) {
        list.push_back(
            {{"id", q.value(0).toUInt()}, {"name", ZrViewText(q.value(1))}, {"state", ZrViewText(q.value(2))}});
        total = q.value(3).toLongLong();
    }
    json[parents ? "parents" : "children"] = std::move(list);
    json[parents ? "parents_total" : "children_total"] = total;
}

// Where and how each start of the task went, the newest first: at most
// kZrTaskMaxListed, with the count of all. Without their output, which is
// the owner's.
void Attempts(TZrMonitorDb& db, unsigned int id, TZrJson& json)
{
    QSqlQuery q =
        db.Exec("SELECT attempt, computer, " ZR_ISO_TIME("ordered_at") ", " ZR_ISO_TIME("started_at") ", " ZR_ISO_TIME(
                    "ended_at") ", outcome, exit_status, exit_signal, reason, "
                                "count(*) OVER () FROM zrpp.attempt_list "
                                "WHERE task_id = ? ORDER BY attempt DESC LIMIT ?",
                {id, kZrTaskMaxListed});
    TZrJson list = TZrJson::array();
    long long total = 0;
    while (q.next()) {
        list.push_back({{"attempt", q.value(0).toInt()},
                        {"computer", ZrViewTextOrNull(q.value(1))},
                        {"ordered_at", ZrViewTextOrNull(q.value(2))},
                        {"started_at", ZrViewTextOrNull(q.value(3))},
                        {"ended_at", ZrViewTextOrNull(q.value(4))},
                        {"outcome", ZrViewText(q.value(5))},
                        {"exit_status", ZrViewIntOrNull(q.value(6))},
                        {"exit_signal", ZrViewIntOrNull(q.value(7))},
                        {"reason", ZrViewTextOrNull(q.value(8))}});
        total = q.value(9).toLongLong();
    }
    json["attempts"] = std::move(list);
    json["attempts_total"] = total;
}

} // namespace

TZrApiAnswer ZrTaskView(TZrMonitorDb& db, unsigned int id)
{
    return ZrViewAnswer([&](TZrJson& json) {
        QSqlQuery q =
            db.Exec("SELECT id, name, priority, group_id::text, owner, state, progress, computer, "
                    "attempt, " ZR_ISO_TIME("created_at") ", " ZR_ISO_TIME("ready_at") ", " ZR_ISO_TIME(
                        "started_at") ", " ZR_ISO_TIME("ended_at") ", "
                                                                   "exit_status, reason, stop_request, run_time_limit, "
                                                                   "unfinished_parents, " ZR_ISO_TIME(
                                                                       "ordered_at") ", " ZR_ISO_TIME("retry_at") ", "
                                                                                                                  "retr"
                                                                                                                  "ies,"
                                                                                                                  " ret"
                                                                                                                  "ries"
                                                                                                                  "_use"
                                                                                                                  "d, "
                                                                                                                  "held"
                                                                                                                  " "
                                                                                                                  "FROM"
                                                                                                                  " zrp"
                                                                                                                  "p."
                                                                                                                  "task"
                                                                                                                  "_lis"
                                                                                                                  "t "
                                                                                                                  "WHER"
                                                                                                                  "E "
                                                                                                                  "id "
                                                                                                                  "= ?",
                    {id});
        if (!q.next()) {
            json["error"] = "not_found";
            json["message"] = "no task " + std::to_string(id) + " in the task store";
            return TZrApiAnswer{404, {}};
        }
        TZrJson t = TZrJson::object();
        const std::string state = ZrViewText(q.value(5));
        t["id"] = q.value(0).toUInt();
        t["name"] = ZrViewText(q.value(1));
        t["priority"] = q.value(2).toInt();
        t["group"] = GroupNumber(q.value(3));
        t["owner"] = ZrViewText(q.value(4));
        t["state"] = state;
        t["progress"] = state == "finished" ? 1.0 : q.value(6).toDouble();
        t["computer"] = ZrViewTextOrNull(q.value(7));
        t["attempt"] = q.value(8).toInt();
        t["created_at"] = ZrViewTextOrNull(q.value(9));
        t["ready_at"] = ZrViewTextOrNull(q.value(10));
        t["ordered_at"] = ZrViewTextOrNull(q.value(18));
        t["started_at"] = ZrViewTextOrNull(q.value(11));
        t["ended_at"] = ZrViewTextOrNull(q.value(12));
        // When a failed run's retry may start: it stays ready until then.
        t["retry_at"] = ZrViewTextOrNull(q.value(19));
        t["retries"] = q.value(20).toInt();
        t["retries_used"] = q.value(21).toInt();
        t["held"] = q.value(22).toBool();
        t["exit_status"] = ZrViewIntOrNull(q.value(13));
        t["reason"] = ZrViewTextOrNull(q.value(14));
        t["stop_request"] = ZrViewTextOrNull(q.value(15));
        t["run_time_limit"] = ZrViewIntOrNull(q.value(16));
        t["unfinished_parents"] = q.value(17).toInt();
        Attempts(db, id, t);
        Relatives(db, id, true, t);
        Relatives(db, id, false, t);
        json["task"] = std::move(t);
        return TZrApiAnswer{};
    });
}

TZrApiAnswer ZrGroupsView(TZrMonitorDb& db, const TZrPage& page)
{
    return ZrViewAnswer([&](TZrJson& json) {
        QSqlQuery total = db.Exec("SELECT count(DISTINCT group_id) FROM zrpp.task_list");
        json["page"] = PageJson(page, total.next() ? total.value(0).toLongLong() : 0);
        // One column per state, in the list's order.
        std::string sql =
            "SELECT group_id::text, count(*), " ZR_ISO_TIME("min(created_at)") ", " ZR_ISO_TIME("max(ended_at)");
        for (const TZrParProcTaskStateInfo& s : ZrParProcTaskStates)
            sql += std::string(", count(*) FILTER (WHERE state = '") + s.Name + "')";
        sql += " FROM zrpp.task_list GROUP BY group_id ORDER BY max(id) DESC LIMIT ? OFFSET ?";
        QSqlQuery q = db.Exec(sql.c_str(), {page.size, Offset(page)});
        TZrJson groups = TZrJson::array();
        while (q.next()) {
            TZrJson g = TZrJson::object();
            g["group"] = GroupNumber(q.value(0));
            g["tasks"] = q.value(1).toLongLong();
            g["created_at"] = ZrViewTextOrNull(q.value(2));
            g["last_ended_at"] = ZrViewTextOrNull(q.value(3));
            TZrJson counts = TZrJson::object();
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
    return ZrViewAnswer([&](TZrJson& json) {
        const QString groupValue = QString::number(group);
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
        TZrJson tasks = TZrJson::array();
        while (q.next()) {
            TZrJson t = TZrJson::object();
            const std::string state = ZrViewText(q.value(2));
            t["id"] = q.value(0).toUInt();
            t["name"] = ZrViewText(q.value(1));
            t["state"] = state;
            t["progress"] = state == "finished" ? 1.0 : q.value(3).toDouble();
            t["parents_total"] = q.value(4).toLongLong();
            TZrJson parents = TZrJson::array();
            for (const auto& p : TZrJson::parse(ZrViewText(q.value(5))))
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
