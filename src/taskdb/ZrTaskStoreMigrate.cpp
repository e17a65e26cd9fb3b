#include "ZrParProcTaskStore.h"

#include "ZrParProcTaskStoreRefusal.h"

#include "db/ZrOpenDb_internal.h"
#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"
#include "taskdb/ZrTaskStoreMigrations.h"

#include <ZrMessage.h>

#include <stdexcept>
#include <string>

namespace {

// A migration may rewrite big tables: the connection's time-outs, meant for
// short statements, are lifted for this transaction only.
void LiftTimeOuts(QSqlDatabase& db)
{
    ZrSqlExecScript(db, "SET LOCAL statement_timeout = 0; SET LOCAL lock_timeout = 0");
}

// The store's number read under a lock, so that two upgrades at once apply
// each migration once.
int LockedVersion(QSqlDatabase& db)
{
    QSqlQuery q = ZrSqlExec(db, "SELECT version FROM zrpp.store_version FOR UPDATE");
    return q.next() ? q.value(0).toInt() : 0;
}

// Migration 5 makes the kinds of login as roles of the cluster and hands the
// store to the admin kind; the ones after it change what that kind owns.
constexpr int kMigrationMakingRoles = 5;

// The server's code of a right the login lacks.

// A migration that the login may not apply: the reason names the right.
struct TMissingRight : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Migration 5 makes roles, which needs CREATEROLE (or a superuser): said
// before it runs, rather than by the server's bare refusal halfway.
void RequireCreateRole(QSqlDatabase& db)
{
    QSqlQuery q = ZrSqlExec(db, "SELECT current_user::text, rolcreaterole OR rolsuper FROM pg_roles "
                                "WHERE rolname = current_user");
    if (q.next() && !q.value(1).toBool())
        throw TMissingRight("it makes the kinds of login as roles of the cluster, which needs a login with "
                            "CREATEROLE (or a superuser), and \"" +
                            q.value(0).toString().toStdString() +
                            "\" has none: give it CREATEROLE, or make or upgrade the store as a login that "
                            "has it");
}

// The migrations after number 5 run as the store's owner, the admin kind,
// for this transaction only: whoever applies them must be an admin.
void BecomeOwner(QSqlDatabase& db)
{
    QSqlQuery q(db);
    try {
        q = ZrSqlExec(db, "SELECT format('SET LOCAL ROLE %I', role_name) FROM zrpp.login_kinds WHERE kind = 'admin'");
    } catch (const TZrSqlError& e) {
        if (e.Refused())
            throw TMissingRight("it runs as the store's owner, the admin kind of login, and this login is no admin "
                                "of the store: " +
                                e.ServerMessage());
        throw;
    }
    if (!q.next())
        throw std::runtime_error("the store names no admin kind of login in zrpp.login_kinds");
    ZrSqlExecScript(db, q.value(0).toString().toUtf8().constData());
}

void Apply(QSqlDatabase& db, const TZrMigration& m)
{
    const auto failure = [&m](const std::string& reason) {
        return TZrMessage(ZrResString("global.ErrTaskStoreMigration_file_reason")) << m.file << reason;
    };
    try {
        if (m.number == kMigrationMakingRoles)
            RequireCreateRole(db);
        else if (m.number > kMigrationMakingRoles)
            BecomeOwner(db);
        ZrSqlExecScript(db, m.sql);
        if (LockedVersion(db) != m.number)
            throw std::runtime_error("it did not record its number " + std::to_string(m.number));
    } catch (const TMissingRight& e) {
        throw TZrParProcTaskStoreRefusal(failure(e.what()));
    } catch (const TZrSqlError& e) {
        if (e.Refused())
            throw TZrParProcTaskStoreRefusal(failure(e.ServerMessage()));
        throw failure(e.what());
    } catch (const std::exception& e) {
        throw failure(e.what());
    }
}

TZrMessage StoreError(const std::exception& e)
{
    return TZrMessage(ZrResString("global.ErrTaskStore_reason")) << e.what();
}

} // namespace

void ZrTaskStoreInit(QSqlDatabase& db)
{
    const int found = ZrTaskStoreVersion(db);
    if (found != 0)
        throw TZrMessage(ZrResString("global.ErrTaskStoreExists_version")) << std::to_string(found);
    try {
        TZrSqlTransaction transaction(db);
        LiftTimeOuts(db);
        QSqlQuery table = ZrSqlExec(db, "SELECT to_regclass('public.processing_parameters') IS NULL");
        if (table.next() && table.value(0).toBool()) {
            ZrSqlExecScript(db, "CREATE TABLE public.processing_parameters (db_version_sha text)");
            ZrSqlExec(db, "INSERT INTO public.processing_parameters (db_version_sha) VALUES (?)",
                      {QString::fromLatin1(kZrRequiredDbVersion)});
        }
        for (std::size_t i = 0; i < kZrMigrationCount; ++i)
            Apply(db, kZrMigrations[i]);
        transaction.Commit();
    } catch (const TZrMessage&) {
        throw;
    } catch (const std::exception& e) {
        throw StoreError(e);
    }
}

int ZrTaskStoreUpgrade(QSqlDatabase& db)
{
    const int found = ZrTaskStoreVersion(db);
    const int needed = ZrTaskStoreRequiredVersion();
    if (found == 0 || found > needed)
        throw TZrMessage(ZrResString("global.ErrTaskStoreVersion_found_needed"))
            << std::to_string(found) << std::to_string(needed);
    int applied = 0;
    try {
        for (std::size_t i = 0; i < kZrMigrationCount; ++i) {
            const TZrMigration& m = kZrMigrations[i];
            if (m.number <= found)
                continue;
            TZrSqlTransaction transaction(db);
            LiftTimeOuts(db);
            // Another upgrade may have got here first.
            if (LockedVersion(db) >= m.number)
                continue;
            Apply(db, m);
            transaction.Commit();
            ++applied;
        }
    } catch (const TZrMessage&) {
        throw;
    } catch (const std::exception& e) {
        throw StoreError(e);
    }
    return applied;
}
