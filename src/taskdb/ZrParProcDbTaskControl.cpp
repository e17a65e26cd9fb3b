#include "ZrParProcDbTaskControl.h"

#include "ZrParProcTaskStates.h"
#include "ZrParProcTaskStoreRefusal.h"
#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"
#include "taskdb/ZrTaskStoreConnection.h"

#include <ZrLog.h>
#include <ZrMessage.h>

#include <QByteArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

using TTaskInfo = TZrParProcTaskControl::TParProcStateParams::TTaskInfo;

TZrMessage StoreError(const std::exception& e)
{
    return TZrMessage(ZrResString("global.ErrTaskStore_reason")) << e.what();
}

// The reason of an outage, with the driver's own words when the connection
// could not be opened (OpenDb's message leaves them out).
std::string OutageReason(const std::exception& e)
{
    std::string reason = e.what();
    const std::string driver = ZrTaskStoreConnectionError();
    if (!driver.empty() && reason.find(driver) == std::string::npos)
        reason += " (" + driver + ")";
    return reason;
}

// Reads "ID STATE PROGRESS[ h],..." (h: held) into `known`. Locale-free:
// an application may have set a decimal comma.
template <class Known> void ParseStates(const char* p, const char* end, std::map<unsigned int, Known>& known)
{
    while (p < end) {
        const char* rowEnd = std::find(p, end, ',');
        unsigned long long id = 0;
        auto [afterId, idError] = std::from_chars(p, rowEnd, id);
        const char* name = afterId + 1;
        const char* nameEnd = std::find(std::min(name, rowEnd), rowEnd, ' ');
        double progress = 0.0;
        auto [afterProgress, progressError] = std::from_chars(std::min(nameEnd + 1, rowEnd), rowEnd, progress);
        if (idError == std::errc() && nameEnd < rowEnd && progressError == std::errc()) {
            TZrParProcTask::TState state = ZrParProcWaitState(std::string_view(name, nameEnd - name));
            // A held task has not ended: it waits to be released, whatever
            // the state it was held in.
            if (afterProgress != rowEnd && state != TZrParProcTask::Finished && state != TZrParProcTask::Failed)
                state = TZrParProcTask::New;
            known[static_cast<unsigned int>(id)] = Known{state, state == TZrParProcTask::Finished ? 1.0 : progress};
        }
        p = rowEnd + 1;
    }
}

} // namespace

TZrParProcDbTaskControl::TZrParProcDbTaskControl() = default;

TZrParProcDbTaskControl::~TZrParProcDbTaskControl() = default;

void TZrParProcDbTaskControl::QueryParProcState(const TParProcStateParams& params)
{
    // Plain polling on the caller's thread: the rest of the interval is slept
    // here, so a wait without a handler does not hammer the server.
    if (lastQuery_.isValid()) {
        const long long left = intervalMs_ - lastQuery_.elapsed();
        if (left > 0)
            QThread::msleep(static_cast<unsigned long>(left));
    }
    lastQuery_.start();

    std::vector<unsigned int> ids;
    ids.reserve(params.Tasks.size());
    for (const auto& task : params.Tasks)
        ids.push_back(task.first);

    try {
        QSqlDatabase db = ZrTaskStoreConnection();
        QSqlQuery q(db);
        q.setForwardOnly(true);
        try {
            // One row, whatever the number of tasks: the interval and every
            // task as "ID STATE PROGRESS[ h]" (h: held), comma-separated.
            // The IDs go in as a literal (digits and commas only), not as a
            // parameter: the planner then sees the array itself and can hash
            // it, where a prepared statement's generic plan probes the index
            // once for every ID.
            const QString sql =
                QStringLiteral("SELECT (SELECT value FROM zrpp.settings WHERE key = 'wait_query_interval'), "
                               "string_agg(t.id::text || ' ' || t.state || ' ' || t.progress::text || "
                               "CASE WHEN t.held THEN ' h' ELSE '' END, ',') "
                               "FROM zrpp.task_list t WHERE t.id = ANY ('%1'::bigint[])")
                    .arg(ZrSqlIdArray(ids));
            if (!q.exec(sql))
                throw TZrSqlError(q.lastError());
        } catch (const TZrSqlError&) {
            ZrTaskStoreConnectionFailed();
            throw;
        }
        std::map<unsigned int, TKnown> now;
        if (q.next()) {
            if (!q.value(0).isNull())
                intervalMs_ = q.value(0).toLongLong();
            const QByteArray rows = q.value(1).toString().toLatin1();
            ParseStates(rows.constData(), rows.constData() + rows.size(), now);
        }
        // A task that is gone is Unknown from now on, not its old state, and
        // stays so through an outage.
        for (unsigned int id : ids)
            now.emplace(id, TKnown{TZrParProcTask::Unknown, 0.0});
        known_.swap(now);
        reached_ = true;
        if (outageLogged_) {
            ZrLogWriteInfo(ZrResString("global.InfoTaskStoreReachable"), 3, 0);
            outageLogged_ = false;
        }
    } catch (const std::exception& e) {
        if (!outageLogged_) {
            TZrMessage warning(ZrResString("global.WarnTaskStoreUnreachable_reason"));
            warning << OutageReason(e);
            ZrLogWriteWarning(warning.str(), 3, 0);
            outageLogged_ = true;
        }
        // Cut off (not opened, or a statement failed), nothing is known of a
        // task never seen: it waits as far as anyone can tell. A store of
        // another number is no outage: such a task stays Unknown.
        const bool cutOff = dynamic_cast<const TZrTaskStoreNotOpened*>(&e) || dynamic_cast<const TZrSqlError*>(&e);
        for (const auto& [id, info] : params.Tasks) {
            if (cutOff && known_.count(id) == 0) {
                info->State = TZrParProcTask::New;
                info->Progress = 0.0;
            }
        }
    }

    for (const auto& [id, info] : params.Tasks) {
        const auto found = known_.find(id);
        if (found != known_.end()) {
            info->State = found->second.State;
            info->Progress = found->second.Progress;
        }
    }
}

bool TZrParProcDbTaskControl::StoreReached() const noexcept
{
    return reached_;
}

void TZrParProcDbTaskControl::DeleteTasks(const std::vector<unsigned int>& ids)
{
    if (ids.empty())
        return;
    QSqlDatabase db = ZrTaskStoreConnection();
    try {
        // One call: the store removes all of them or, refusing one, none.
        ZrSqlExec(db, "SELECT * FROM zrpp.delete_tasks(?::bigint[])", {ZrSqlIdArray(ids)});
    } catch (const TZrSqlError& e) {
        if (e.Refused())
            throw TZrParProcTaskStoreRefusal(TZrMessage() << e.ServerMessage());
        ZrTaskStoreConnectionFailed();
        throw StoreError(e);
    }
}
