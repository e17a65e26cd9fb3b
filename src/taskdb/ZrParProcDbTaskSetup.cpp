#include "ZrParProcDbTaskSetup.h"

#include "ZrParProcTaskStoreRefusal.h"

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

// Stores one task and its edges through zrpp.post_task, which works out its
// state from the dependencies and names the posting login as its owner;
// returns its ID.
unsigned int StoreTask(QSqlDatabase& db, const TZrParProcDbTaskSetup& task, const std::string& owner)
{
    std::set<unsigned long long> parents;
    for (unsigned long id : task.TaskDependence) {
        if (id == 0 || id > kMaxTaskId)
            throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskUnknownDependence_id")) << std::to_string(id)};
        parents.insert(id);
    }

    const long long limit = task.GetRunTimeLimit();
    if (limit != -1 && limit != 0 && (limit < 100 || limit > kMaxRunTimeLimit))
        throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskRunTimeLimit_ms")) << std::to_string(limit)};
    const int retries = task.GetRetries();
    if (retries < -1 || retries > TZrParProcDbTaskSetup::kMaxRetries)
        throw TPostRefused{TZrMessage(ZrResString("global.ErrTaskRetries_n")) << std::to_string(retries)};

    const std::string params = task.Params.get() ? ZrFormatXIniTree(*task.Params.get()) : std::string();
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
    ids.reserve(tasks.size());
    const TZrParProcDbTaskSetup* current = tasks.front();
    try {
        // One task, with its edges, is one call of zrpp.post_task: atomic by
        // itself.
        std::optional<TZrSqlTransaction> transaction;
        if (tasks.size() > 1)
            transaction.emplace(db);
        for (const TZrParProcDbTaskSetup* task : tasks) {
            current = task;
            ids.push_back(StoreTask(db, *task, owner));
        }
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
