#include "ZrParProcTaskStore.h"
#include "ZrParProcTaskStoreRefusal.h"

#include "module/ZrModule_Initializer.h"
#include "taskdb/ZrSqlExec.h"
#include "taskdb/ZrTaskStoreMigrations.h"

#include <ZrMessage.h>

#include <string>

int ZrTaskStoreRequiredVersion()
{
    return kZrMigrations[kZrMigrationCount - 1].number;
}

int ZrTaskStoreVersion(QSqlDatabase& db)
{
    try {
        // The table is looked up first: naming a missing one fails the whole
        // statement.
        QSqlQuery exists = ZrSqlExec(db, "SELECT to_regclass('zrpp.store_version') IS NOT NULL");
        if (!exists.next() || !exists.value(0).toBool())
            return 0;
        QSqlQuery version = ZrSqlExec(db, "SELECT version FROM zrpp.store_version");
        return version.next() ? version.value(0).toInt() : 0;
    } catch (const TZrSqlError& e) {
        // A login of no kind of this store may not even look at it.
        if (e.Refused())
            throw TZrParProcTaskStoreRefusal(TZrMessage(ZrResString("global.ErrTaskStoreNoKind_reason"))
                                             << e.ServerMessage());
        throw TZrMessage(ZrResString("global.ErrTaskStore_reason")) << e.what();
    }
}

void ZrTaskStoreCheck(QSqlDatabase& db)
{
    const int found = ZrTaskStoreVersion(db);
    const int needed = ZrTaskStoreRequiredVersion();
    if (found != needed)
        throw TZrMessage(ZrResString("global.ErrTaskStoreVersion_found_needed"))
            << std::to_string(found) << std::to_string(needed);
}
