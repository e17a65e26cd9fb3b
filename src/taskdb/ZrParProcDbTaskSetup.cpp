#include "ZrParProcDbTaskSetup.h"

#include "ZrParProcTaskStoreRefusal.h"

#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"
#include "taskdb/ZrTaskStoreConnection.h"

#include <ZrConfig.h>
#include <ZrMessage.h>
#include <ZrXIniTree.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariant>

#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

// The server's codes: a sequence past its end; a dependency that is not in
// the store (zrpp.post_task's own, its message the ID); a field beyond its
// size bound, parameters nested too deeply (the message names which and the
// bound). A right the login lacks is TZrSqlError::Refused.
const char kSequenceExhausted[] = "2200H";
const char kUnknownDependency[] = "ZR001";
const char kTooLong[] = "22001";
const char kTooDeep[] = "54000";
// A value the store does not take (its message says which).
const char kInvalidValue[] = "22023";
// The most bytes of a name that a failure shows.
constexpr std::size_t kShownNameBytes = 100;
constexpr unsigned long kMaxTaskId = 4294967295UL;
// A year, as for the system settings' times.
constexpr long long kMaxRunTimeLimit = 31536000000LL;

// A failure of one task's post that names its reason (not a database fault).
struct TPostRefused {
    TZrMessage reason;
    bool forbidden = false; // the login lacks the right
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

// What the library refuses in a description before it sends it: a
// dependency that cannot be a task's ID, a run time limit or a number of
// retries out of their range.
void CheckDescription(const TZrParProcDbTaskSetup& task)
{
    for (unsigned long id : task.TaskDependence)
        if (id == 0 || id > kMaxTaskId)
            throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskUnknownDependence_id")) << std::to_string(id)};
    const long long limit = task.GetRunTimeLimit();
    if (limit != -1 && limit != 0 && (limit < 100 || limit > kMaxRunTimeLimit))
        throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskRunTimeLimit_ms")) << std::to_string(limit)};
    const int retries = task.GetRetries();
    if (retries < -1 || retries > TZrParProcDbTaskSetup::kMaxRetries)
        throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskRetries_n")) << std::to_string(retries)};
}

std::string ParamsText(const TZrParProcDbTaskSetup& task)
{
    return task.Params.get() ? ZrFormatXIniTree(*task.Params.get()) : std::string();
}

// Stores one task and its edges through zrpp.post_task, which works out its
// state from the dependencies and names the posting login as its owner;
// returns its ID.
unsigned int StoreTask(QSqlDatabase& db, const TZrParProcDbTaskSetup& task, const std::string& owner)
{
    CheckDescription(task);
    const std::set<unsigned long long> parents(task.TaskDependence.begin(), task.TaskDependence.end());
    const long long limit = task.GetRunTimeLimit();
    const int retries = task.GetRetries();
    const std::string params = ParamsText(task);
    try {
        QSqlQuery q = ZrTaskStoreExec(
            db,
            "SELECT zrpp.post_task(?::text, ?::text, ?::text, ?::text, ?::text, ?::text, ?::integer, ?::numeric, "
            "?::integer, ?::text, ?::text, ?::bigint[], ?::boolean, ?::bigint, ?::integer)",
            {Utf8(task.Name), Utf8(task.Details), Utf8(task.BlockDescription), Utf8(task.Exe), Utf8(task.ExeParams),
             Utf8(params), task.Priority, QString::number(task.GroupID), static_cast<int>(task.Multithreading),
             Utf8(task.Profile), Utf8(owner), ZrSqlIdArray(parents), task.GetNoRetry(),
             limit < 0 ? QVariant(QVariant::LongLong) : QVariant(static_cast<qlonglong>(limit)),
             retries < 0 ? QVariant(QVariant::Int) : QVariant(retries)});
        return q.next() ? static_cast<unsigned int>(q.value(0).toULongLong()) : 0;
    } catch (const TZrSqlError& e) {
        if (e.State() == kUnknownDependency)
            throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskUnknownDependence_id")) << e.ServerMessage()};
        if (e.State() == kSequenceExhausted)
            throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskIdsUsedUp"))};
        if (e.State() == kTooLong || e.State() == kTooDeep || e.State() == kInvalidValue)
            throw TPostRefused{TZrMessage() << e.ServerMessage()};
        if (e.Refused())
            throw TPostRefused{TZrMessage() << e.ServerMessage(), true};
        throw;
    }
}

// At most this many tasks, or about this much text, in one call of
// zrpp.post_tasks.
constexpr std::size_t kTogetherTasks = 1000;
constexpr std::size_t kTogetherBytes = 8 * 1024 * 1024;

// A task without dependencies as zrpp.post_tasks takes it.
QJsonObject TaskRow(const TZrParProcDbTaskSetup& task, const std::string& params, const std::string& owner)
{
    const long long limit = task.GetRunTimeLimit();
    const int retries = task.GetRetries();
    return QJsonObject{
        {QStringLiteral("name"), Utf8(task.Name)},
        {QStringLiteral("details"), Utf8(task.Details)},
        {QStringLiteral("block_description"), Utf8(task.BlockDescription)},
        {QStringLiteral("exe"), Utf8(task.Exe)},
        {QStringLiteral("exe_params"), Utf8(task.ExeParams)},
        {QStringLiteral("params"), Utf8(params)},
        {QStringLiteral("priority"), task.Priority},
        // As text: a JSON number does not hold every 64-bit group.
        {QStringLiteral("group_id"), QString::number(task.GroupID)},
        {QStringLiteral("multithreading"), static_cast<int>(task.Multithreading)},
        {QStringLiteral("profile"), Utf8(task.Profile)},
        {QStringLiteral("owner_name"), Utf8(owner)},
        {QStringLiteral("no_retry"), task.GetNoRetry()},
        {QStringLiteral("run_time_limit"),
         limit < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(static_cast<qint64>(limit))},
        {QStringLiteral("retries"), retries < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(retries)},
    };
}

// Stores the tasks in order: runs of tasks without dependencies together
// (`together`), in one call of zrpp.post_tasks each, the others one by one.
// Throws at the first failure, `current` then the task being stored or the
// first of the run stored together; returns the IDs, fewer than the tasks
// only if the store gave fewer.
std::vector<unsigned int> StoreAll(QSqlDatabase& db, const std::vector<TZrParProcDbTaskSetup*>& tasks,
                                   const std::string& owner, bool together, const TZrParProcDbTaskSetup*& current)
{
    std::vector<unsigned int> ids;
    ids.reserve(tasks.size());
    QJsonArray run;
    const TZrParProcDbTaskSetup* runFirst = nullptr;
    std::size_t runBytes = 0;
    const auto flush = [&] {
        if (run.isEmpty())
            return;
        current = runFirst;
        QSqlQuery q = ZrTaskStoreExec(db, "SELECT unnest(zrpp.post_tasks(?::jsonb))",
                                      {QString::fromUtf8(QJsonDocument(run).toJson(QJsonDocument::Compact))});
        while (q.next())
            ids.push_back(static_cast<unsigned int>(q.value(0).toULongLong()));
        run = QJsonArray();
        runBytes = 0;
    };
    for (const TZrParProcDbTaskSetup* task : tasks) {
        if (!together || !task->TaskDependence.empty()) {
            flush();
            current = task;
            ids.push_back(StoreTask(db, *task, owner));
            continue;
        }
        CheckDescription(*task);
        const std::string params = ParamsText(*task);
        if (run.isEmpty())
            runFirst = task;
        run.append(TaskRow(*task, params, owner));
        runBytes += params.size() + task->Name.size() + task->Details.size() + task->Exe.size() +
                    task->ExeParams.size();
        if (static_cast<std::size_t>(run.size()) >= kTogetherTasks || runBytes >= kTogetherBytes)
            flush();
    }
    flush();
    return ids;
}

void CompleteDescription(TZrParProcDbTaskSetup& task, const std::string& owner)
{
    if (pZrConfigData && pZrConfigData->getLoaded() && task.Profile.empty())
        task.Profile = pZrConfigData->getCurProfileName();
    task.OwnerName = owner;
}

// The name a failure shows: a name beyond its bound is cut (at a character's
// start) and marked, so that the message stays readable.
std::string ShownName(const std::string& name)
{
    if (name.size() <= TZrParProcDbTaskSetup::kMaxNameBytes)
        return name;
    std::size_t end = kShownNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end) + "...";
}

TZrMessage PostFailure(const TZrParProcDbTaskSetup& task, const TZrMessage& reason)
{
    return TZrMessage(ZrResString("global.ErrTaskPost_name_reason")) << ShownName(task.Name) << reason;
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

void TZrParProcDbTaskSetup::SetRetries(int retries)
{
    retries_ = retries;
}

int TZrParProcDbTaskSetup::GetRetries() const
{
    return retries_;
}

void TZrParProcDbTaskSetup::PostBatch(const std::vector<TZrParProcDbTaskSetup*>& tasks)
{
    if (tasks.empty())
        return;
    const std::string owner = LoginName();
    for (TZrParProcDbTaskSetup* task : tasks) {
        CompleteDescription(*task, owner);
        // Before anything is sent: a batch with one task too big stores none.
        if (const std::string problem = task->SizeProblem(); !problem.empty())
            throw PostFailure(*task, TZrMessage() << problem);
    }

    QSqlDatabase db;
    try {
        db = ZrTaskStoreConnection();
    } catch (const TZrMessage& m) {
        throw PostFailure(*tasks.front(), m);
    }

    std::vector<unsigned int> ids;
    const TZrParProcDbTaskSetup* current = tasks.front();
    try {
        // One task, with its edges, is one call of zrpp.post_task: atomic by
        // itself. Several go in one transaction, those without dependencies
        // together; when that fails, the batch is posted again task by task,
        // so that a refusal names its task and reason as it always did.
        std::optional<TZrSqlTransaction> transaction;
        if (tasks.size() > 1) {
            transaction.emplace(db);
            try {
                ids = StoreAll(db, tasks, owner, true, current);
            } catch (const TPostRefused&) {
            } catch (const TZrSqlError&) {
            }
            if (ids.size() != tasks.size()) {
                transaction.reset();
                transaction.emplace(db);
            }
        }
        if (ids.size() != tasks.size())
            ids = StoreAll(db, tasks, owner, false, current);
        if (transaction)
            transaction->Commit();
    } catch (const TPostRefused& refused) {
        if (refused.forbidden)
            throw TZrParProcTaskStoreRefusal(PostFailure(*current, refused.reason));
        throw PostFailure(*current, refused.reason);
    } catch (const TZrSqlError& e) {
        ZrTaskStoreConnectionFailed();
        throw PostFailure(*current, TZrMessage(ZrResString("global.ErrTaskStore_reason")) << e.what());
    }
    for (std::size_t i = 0; i < tasks.size(); ++i)
        tasks[i]->ID = ids[i];
}
