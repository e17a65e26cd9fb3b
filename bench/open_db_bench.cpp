// OpenDb on a new connection name and on an open connection, beside bare
// libpq doing the same: connect, the two queries of the version check,
// finish. The connection settings are the library's configuration (ZR_HOME,
// which scripts/bench points at a throwaway server's database).
#include "ZrBench.h"
#include "ZrBenchStore.h"

#include <ZrMessage.h>
#include <ZrOpenDb.h>

#include <QSqlDatabase>
#include <QString>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Counts the db_version_sha columns of processing_parameters in the catalog passed as $1; the
// library's configured database name is bound there.
const char kColumnQuery[] = "SELECT count(*) FROM information_schema.columns WHERE TABLE_NAME = "
                            "'processing_parameters'  and table_catalog = $1  and column_name = 'db_version_sha' ";
const char kVersionQuery[] = "SELECT db_version_sha FROM public.processing_parameters";
const char kRequiredVersion[] = "3509f09b34a939ce22f3738b17d50c9dc7ddf18e03de2dd755d268b936905edc";

// The version check's two queries; true when the version is the required one.
bool CheckVersion(PGconn* conn)
{
    const char* catalog = ZrBenchDbSettings().db.c_str();
    // The PQclear deleter frees each result on every return path.
    TZrPgResult count(PQexecParams(conn, kColumnQuery, 1, nullptr, &catalog, nullptr, nullptr, 0), &PQclear);
    if (PQresultStatus(count.get()) != PGRES_TUPLES_OK)
        return false;
    TZrPgResult version(PQexec(conn, kVersionQuery), &PQclear);
    return PQresultStatus(version.get()) == PGRES_TUPLES_OK && PQntuples(version.get()) == 1 &&
           std::strcmp(PQgetvalue(version.get(), 0, 0), kRequiredVersion) == 0;
}

// OpenDb's failure text, empty on success.
std::string TryOpenDb(QSqlDatabase& db, const QString& name)
{
    try {
        OpenDb(db, name);
        return std::string();
    } catch (const std::exception& e) {
        return std::string("OpenDb: ") + e.what();
    }
}

void NewConnectionOurs(benchmark::State& state)
{
    // A fresh serial each iteration gives OpenDb a connection name it has never seen.
    int serial = 0;
    std::string failure;
    for (auto _ : state) {
        const QString name = QStringLiteral("bench_new_") + QString::number(serial++);
        {
            QSqlDatabase db;
            failure = TryOpenDb(db, name);
            db.close();
        }
        // Removed before the failure check, so a failing iteration leaves no registered connection
        // behind.
        QSqlDatabase::removeDatabase(name);
        if (!failure.empty())
            return state.SkipWithError(failure.c_str());
    }
}

void NewConnectionBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        // Connects and runs both queries in every iteration; `conn` leaves scope at the end of
        // each one.
        TZrPgConnection conn = ZrPgConnect();
        if (!conn || !CheckVersion(conn.get()))
            return state.SkipWithError("libpq cannot connect or check the version");
    }
}

void OpenConnectionOurs(benchmark::State& state)
{
    const QString name = QStringLiteral("bench_open");
    {
        QSqlDatabase db;
        // This untimed first OpenDb opens the connection, so the timed calls all hit an already
        // open one; its failure is still checked at the top of the first iteration.
        std::string failure = TryOpenDb(db, name);
        for (auto _ : state) {
            if (!failure.empty())
                return state.SkipWithError(failure.c_str());
            failure = TryOpenDb(db, name);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void OpenConnectionBaseline(benchmark::State& state)
{
    TZrPgConnection conn = ZrPgConnect();
    if (!conn)
        return state.SkipWithError("libpq cannot connect");
    // One connection for the whole loop: only the two version queries are timed.
    for (auto _ : state)
        if (!CheckVersion(conn.get()))
            return state.SkipWithError("libpq cannot check the version");
}

void Register()
{
    // Real time, because most of each call is spent waiting on the server rather than on CPU.
    benchmark::RegisterBenchmark("open_db_new/ours", NewConnectionOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("open_db_new/baseline", NewConnectionBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("open_db_open/ours", OpenConnectionOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("open_db_open/baseline", OpenConnectionBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

    ZrBenchAddRow(
        {"OpenDb on a new connection name", {"open_db_new/ours"}, {"open_db_new/baseline"}, "time", "<=", 1.2});
    ZrBenchAddRow(
        {"OpenDb on an open connection", {"open_db_open/ours"}, {"open_db_open/baseline"}, "time", "<=", 1.3});
}

} // namespace

int main(int argc, char** argv)
{
    Register();
    return ZrBenchMain(argc, argv);
}
