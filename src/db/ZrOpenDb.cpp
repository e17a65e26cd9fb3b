#include "ZrOpenDb.h"

#include "ZrParProcConfigData.h"
#include "config/ZrQtStr.h"
#include "db/ZrDbConnectOptions.h"
#include "db/ZrOpenDb_internal.h"
#include "db/db_utils.h"
#include "module/ZrModule_Initializer.h"

#include <ZrMessage.h>

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// The details go into a place of the pattern, not into the pattern itself, so
// a "%1" in a driver text or a stored version is never taken for a place when
// a caller adds parts later.
const char kOpenDbPattern[] = "@void OpenDb(QSqlDatabase &, const QString &): %1";
const char kCheckDbVerPattern[] = "@void CheckDbVer(QSqlDatabase &, const QString &): %1";

std::atomic<unsigned long long> ReachedCount{0};

void ApplySettings(QSqlDatabase& db, const TZrParProcConfigData& config, const QString& catalog)
{
    db.setDatabaseName(catalog);
    db.setHostName(QString::fromUtf8(config.client_server_name.c_str()));
    db.setPort(static_cast<int>(static_cast<std::uint32_t>(config.client_port)));
    db.setUserName(QString::fromUtf8(config.db_username.c_str()));
    db.setPassword(QString::fromUtf8(config.db_password.c_str()));
    db.setConnectOptions(ZrDbConnectOptions(db.connectOptions()));
}

// A connection the caller registered and left closed is opened by Qt in the
// next step: it gets the bounds too, beside the caller's own options.
void AddBoundsToClosedConnection(const QString& connectionName)
{
    if (!QSqlDatabase::contains(connectionName))
        return;
    QSqlDatabase registered = QSqlDatabase::database(connectionName, false);
    if (registered.isValid() && !registered.isOpen() && registered.driverName() == QLatin1String("QPSQL"))
        registered.setConnectOptions(ZrDbConnectOptions(registered.connectOptions()));
}

} // namespace

void CheckDbVer(QSqlDatabase& db, const QString& catalog)
{
    std::string version;
    try {
        version = GetDbVersion(db, catalog);
    } catch (const std::runtime_error& e) {
        throw TZrMessage(kCheckDbVerPattern) << e.what();
    }
    if (version == kZrRequiredDbVersion)
        return;

    // One arg() call for both: a "%2" inside the stored text stays as it is.
    const QString mismatch = QStringLiteral("Database version mismatch\nDatabase version: %1\nVersion required: %2")
                                 .arg(QString::fromUtf8(version.c_str()), QString::fromUtf8(kZrRequiredDbVersion));
    throw TZrMessage(kCheckDbVerPattern) << QtToZrStr(mismatch);
}

void OpenDb(QSqlDatabase& db, const QString& connectionName)
{
    // A registered but closed connection is opened here with the settings it
    // holds; when that fails the configuration below replaces them.
    AddBoundsToClosedConnection(connectionName);
    db = QSqlDatabase::database(connectionName, true);
    if (!db.isValid()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
        if (!db.isValid())
            throw TZrMessage(kOpenDbPattern) << QtToZrStr(db.lastError().text());
    }

    // Null when the connection was already open: the check then asks about no
    // catalog in particular.
    QString catalog;
    if (!db.isOpen()) {
        TZrParProcConfigData config;
        config.Load();
        catalog = QString::fromUtf8(config.db_name.c_str());
        ApplySettings(db, config, catalog);
        // The driver's text is left out: the user gets the one resource text.
        if (!db.open())
            throw TZrMessage(ZrResString("global.DbNotOpenedError"));
    }

    try {
        CheckDbVer(db, catalog);
    } catch (...) {
        db.close();
        throw;
    }
    ReachedCount.fetch_add(1, std::memory_order_relaxed);
}

unsigned long long ZrDbReachedCount() noexcept
{
    return ReachedCount.load(std::memory_order_relaxed);
}
