// An application opens the processing database with the configured settings
// and learns whether it can work with it.
//
// Exit codes: 0 the database is open and of the required schema version,
// 1 it cannot be opened, 2 its schema version is missing or another one.
#include <ZrOpenDb.h>
#include <ZrParProcS.h>

#include <ZrMessage.h>

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <exception>
#include <iostream>
#include <string>

namespace {

const QString kConnection = QStringLiteral("processing");

int Check()
{
    QSqlDatabase db;
    try {
        OpenDb(db, kConnection);
    } catch (const TZrMessage& message) {
        // The message never holds the password, so it may be shown as it is.
        std::cerr << message.what() << '\n';
        return std::string(message.what()).rfind("@void CheckDbVer", 0) == 0 ? 2 : 1;
    }

    std::cout << "open: " << db.databaseName().toStdString() << " on " << db.hostName().toStdString() << ':'
              << db.port() << " as " << db.userName().toStdString() << '\n';
    QSqlQuery query(db);
    if (query.exec(QStringLiteral("SELECT current_database()")) && query.next())
        std::cout << "connected to " << query.value(0).toString().toStdString() << '\n';
    db.close();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the Qt SQL driver is a plugin, found through the application
    try {
        Init_ZrParProcS();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    int exitCode = 1;
    try {
        exitCode = Check();
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    }
    // The connection stays registered after OpenDb, also after a failure;
    // every QSqlDatabase handle of it is gone by now.
    QSqlDatabase::removeDatabase(kConnection);
    Deinit_ZrParProcS();
    return exitCode;
}
