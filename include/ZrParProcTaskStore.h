// The task store in the processing database: its version, making it and
// bringing an older one up to date.
//
// The store lives in the schema "zrpp" beside public.processing_parameters and
// carries a migration number of its own. The classes that post and follow
// tasks (ZrParProcDbTaskSetup.h, ZrParProcDbTaskControl.h) refuse a store of
// another number.
#pragma once

#include "ZrParProcS_export.h"

class QSqlDatabase;
class QString;

// OpenDb (ZrOpenDb.h), except that the account comes from the application's
// command line when it gives the database options (--db-host, --db-port,
// --db-name, --db-username and --db-password, by the rules of
// TZrParProcConfigData::LoadFromCommandLine): that is how a program hands
// over a login it settled for itself, such as each person's own. With that
// account a failure to connect throws the TZrMessage of OpenDb's
// global.DbNotOpenedError, and the connection is never opened with the
// configuration's account instead; the driver's reason is the connection's
// lastError(). The classes that post and follow tasks connect through it.
ZRPARPROCS_EXPORT void ZrTaskStoreOpenDb(QSqlDatabase& db, const QString& connectionName);

// The store's number that this library works with.
ZRPARPROCS_EXPORT int ZrTaskStoreRequiredVersion();

// The store's number in the open database `db`; 0 when it holds no store.
// Throws TZrMessage when it cannot be read.
ZRPARPROCS_EXPORT int ZrTaskStoreVersion(QSqlDatabase& db);

// Returns when `db` holds a store of the required number; otherwise throws
// TZrMessage naming the number found (0: none) and the number needed.
ZRPARPROCS_EXPORT void ZrTaskStoreCheck(QSqlDatabase& db);

// Migration 5 makes the kinds of login as roles of the cluster, so making a
// store, or upgrading one to number 5, needs a login with CREATEROLE (or a
// superuser); that login becomes an admin of the store. Every later migration
// runs as the store's owner, the admin kind, and so needs an admin. Without
// the right (or when the server refuses a statement of a migration for want
// of one), the message is a TZrParProcTaskStoreRefusal that names the
// migration and what is missing.
//
// Makes the processing schema in the open database `db`, in one transaction:
// public.processing_parameters with the schema version OpenDb requires (a
// table that is there is left as it is) and the task store at the required
// number. Throws TZrMessage, and changes nothing, when `db` already holds a
// store or a statement fails.
ZRPARPROCS_EXPORT void ZrTaskStoreInit(QSqlDatabase& db);

// Applies the migrations that the store in `db` lacks, each in a transaction
// of its own, keeping every task. The connection's statement and lock time-outs
// are lifted for each migration's transaction only. Returns how many were
// applied (0: already up to date). Throws TZrMessage when `db` holds no store,
// a newer one than this library knows, or a migration fails (that migration
// then leaves nothing behind; the ones before it stay).
ZRPARPROCS_EXPORT int ZrTaskStoreUpgrade(QSqlDatabase& db);
