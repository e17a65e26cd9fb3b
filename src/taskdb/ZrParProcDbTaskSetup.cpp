#include "ZrParProcDbTaskSetup.h"

#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"
#include "taskdb/ZrTaskStoreConnection.h"

#include <ZrConfig.h>
#include <ZrMessage.h>
#include <ZrXIniTree.h>

#include <QString>
#include <QVariant>

#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// The server's code for a sequence past its end.
const char kSequenceExhausted[] = "2200H";
constexpr unsigned long kMaxTaskId = 4294967295UL;
// A year, as for the system settings' times.
constexpr long long kMaxRunTimeLimit = 31536000000LL;

// A failure of one task's post that names its reason (not a database fault).
struct TPostRefused {
    TZrMessage reason;
};

std::string LoginName()
{
    // The user the process runs as, not what the environment claims.
    const uid_t uid = geteuid();
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

QString Utf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Stores one task and its edges inside the caller's transaction; returns its
// ID.
unsigned int StoreTask(QSqlDatabase& db, const TZrParProcDbTaskSetup& task, const std::string& owner)
{
    std::set<unsigned long long> parents;
    for (unsigned long id : task.TaskDependence) {
        if (id == 0 || id > kMaxTaskId)
            throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskUnknownDependence_id")) << std::to_string(id)};
        parents.insert(id);
    }

    // Shared locks keep each parent's state fixed until the edges are in:
    // a parent that finishes meanwhile then counts this task down.
    int unfinished = 0;
    QString reason;
    if (!parents.empty()) {
        QSqlQuery q = ZrSqlExec(db,
                                "SELECT id, state FROM zrpp.tasks WHERE id = ANY (?::bigint[]) "
                                "AND stop_request IS DISTINCT FROM 'delete' ORDER BY id FOR SHARE",
                                {ZrSqlIdArray(parents)});
        std::set<unsigned long long> present;
        while (q.next()) {
            const unsigned long long id = q.value(0).toULongLong();
            const QString state = q.value(1).toString();
            present.insert(id);
            if (state == QLatin1String("failed") || state == QLatin1String("cancelled")) {
                if (reason.isEmpty())
                    reason = QStringLiteral("dependency %1 %2")
                                 .arg(id)
                                 .arg(state == QLatin1String("failed") ? QStringLiteral("failed")
                                                                       : QStringLiteral("was cancelled"));
            } else if (state != QLatin1String("finished")) {
                ++unfinished;
            }
        }
        for (unsigned long long id : parents)
            if (!present.count(id))
                throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskUnknownDependence_id")) << std::to_string(id)};
    }

    const long long limit = task.GetRunTimeLimit();
    if (limit != -1 && limit != 0 && (limit < 100 || limit > kMaxRunTimeLimit))
        throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskRunTimeLimit_ms")) << std::to_string(limit)};

    const char* state = !reason.isEmpty() ? "failed" : unfinished > 0 ? "waiting" : "ready";
    const std::string params = task.Params.get() ? ZrFormatXIniTree(*task.Params.get()) : std::string();
    unsigned int id = 0;
    try {
        QSqlQuery q = ZrTaskStoreExec(
            db,
            "INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
            "group_id, multithreading, profile, owner_name, state, unfinished_parents, reason, ready_at, ended_at, "
            "no_retry, run_time_limit) "
            "VALUES (nextval('zrpp.task_id_seq'), ?, ?, ?, ?, ?, ?, ?, ?::numeric, ?, ?, ?, ?, ?, ?, "
            "CASE WHEN ? = 'ready' THEN now() END, CASE WHEN ? = 'failed' THEN now() END, ?, ?) RETURNING id",
            {Utf8(task.Name), Utf8(task.Details), Utf8(task.BlockDescription), Utf8(task.Exe), Utf8(task.ExeParams),
             Utf8(params), task.Priority, QString::number(task.GroupID), static_cast<int>(task.Multithreading),
             Utf8(task.Profile), Utf8(owner), QString::fromLatin1(state), unfinished,
             reason.isEmpty() ? QVariant(QVariant::String) : QVariant(reason), QString::fromLatin1(state),
             QString::fromLatin1(state), task.GetNoRetry(),
             limit < 0 ? QVariant(QVariant::LongLong) : QVariant(static_cast<qlonglong>(limit))});
        if (q.next())
            id = static_cast<unsigned int>(q.value(0).toULongLong());
    } catch (const TZrSqlError& e) {
        if (e.State() == kSequenceExhausted)
            throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskIdsUsedUp"))};
        throw;
    }
    if (!parents.empty())
        ZrSqlExec(db, "INSERT INTO zrpp.task_edges (parent, child) SELECT unnest(?::bigint[]), ?",
                  {ZrSqlIdArray(parents), QVariant::fromValue<qulonglong>(id)});
    return id;
}

void CompleteDescription(TZrParProcDbTaskSetup& task, const std::string& owner)
{
    if (pZrConfigData && pZrConfigData->getLoaded() && task.Profile.empty())
        task.Profile = pZrConfigData->getCurProfileName();
    task.OwnerName = owner;
}

TZrMessage PostFailure(const TZrParProcDbTaskSetup& task, const TZrMessage& reason)
{
    return TZrMessage(ZrResString("global.ErrTaskPost_name_reason")) << task.Name << reason;
}

} // namespace

TZrParProcDbTaskSetup::TZrParProcDbTaskSetup() = default;

TZrParProcDbTaskSetup::~TZrParProcDbTaskSetup() = default;

void TZrParProcDbTaskSetup::Post()
{
    PostBatch({this});
}

void TZrParProcDbTaskSetup::PostEx()
{
    PostBatch({this});
}

unsigned int TZrParProcDbTaskSetup::GetID() const
{
    return ID;
}

void TZrParProcDbTaskSetup::SetNoRetry(bool noRetry)
{
    noRetry_ = noRetry;
}

bool TZrParProcDbTaskSetup::GetNoRetry() const
{
    return noRetry_;
}

void TZrParProcDbTaskSetup::SetRunTimeLimit(long long milliseconds)
{
    runTimeLimit_ = milliseconds;
}

long long TZrParProcDbTaskSetup::GetRunTimeLimit() const
{
    return runTimeLimit_;
}

void TZrParProcDbTaskSetup::PostBatch(const std::vector<TZrParProcDbTaskSetup*>& tasks)
{
    if (tasks.empty())
        return;
    const std::string owner = LoginName();
    for (TZrParProcDbTaskSetup* task : tasks)
        CompleteDescription(*task, owner);

    QSqlDatabase db;
    try {
        db = ZrTaskStoreConnection();
    } catch (const TZrMessage& m) {
        throw PostFailure(*tasks.front(), m);
    }

    std::vector<unsigned int> ids;
    ids.reserve(tasks.size());
    const TZrParProcDbTaskSetup* current = tasks.front();
    try {
        // One task without dependencies is one INSERT, atomic by itself.
        std::optional<TZrSqlTransaction> transaction;
        if (tasks.size() > 1 || !tasks.front()->TaskDependence.empty())
            transaction.emplace(db);
        for (const TZrParProcDbTaskSetup* task : tasks) {
            current = task;
            ids.push_back(StoreTask(db, *task, owner));
        }
        if (transaction)
            transaction->Commit();
    } catch (const TPostRefused& refused) {
        throw PostFailure(*current, refused.reason);
    } catch (const TZrSqlError& e) {
        ZrTaskStoreConnectionFailed();
        throw PostFailure(*current, TZrMessage(ZrResString("global.ErrTaskStore_reason")) << e.what());
    }
    for (std::size_t i = 0; i < tasks.size(); ++i)
        tasks[i]->ID = ids[i];
}
