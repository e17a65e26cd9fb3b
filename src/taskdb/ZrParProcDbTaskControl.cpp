#include "ZrParProcDbTaskControl.h"

#include "ZrParProcTaskStates.h"
#include "ZrParProcTaskStoreRefusal.h"
#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"
#include "taskdb/ZrTaskStoreConnection.h"

#include <ZrLog.h>
#include <ZrMessage.h>

#include <QThread>
#include <QVariant>

#include <algorithm>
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
        QSqlQuery q;
        try {
            // The interval rides along, so a pass stays one statement.
            q = ZrTaskStoreExec(db,
                                "SELECT t.id, t.state, t.progress, "
                                "(SELECT value FROM zrpp.settings WHERE key = 'wait_query_interval'), t.held "
                                "FROM zrpp.task_list t WHERE t.id = ANY (?::bigint[])",
                                {ZrSqlIdArray(ids)});
        } catch (const TZrSqlError&) {
            ZrTaskStoreConnectionFailed();
            throw;
        }
        std::map<unsigned int, TKnown> now;
        while (q.next()) {
            const auto id = static_cast<unsigned int>(q.value(0).toULongLong());
            TZrParProcTask::TState state = ZrParProcWaitState(q.value(1).toString().toStdString());
            // A held task has not ended: it waits to be released, whatever
            // the state it was held in.
            if (q.value(4).toBool() && state != TZrParProcTask::Finished && state != TZrParProcTask::Failed)
                state = TZrParProcTask::New;
            const double progress = state == TZrParProcTask::Finished ? 1.0 : q.value(2).toDouble();
            now[id] = TKnown{state, progress};
            if (!q.value(3).isNull())
                intervalMs_ = q.value(3).toLongLong();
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
