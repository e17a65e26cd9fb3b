/*
 * Reads the schema version that CheckDbVer compares. A first query about the version column runs
 * only so that its failure is reported with the kColumnMissing prefix. A second query reads the
 * value and must return exactly one row. Each failure becomes std::runtime_error with the driver's
 * text.
 */
#include "db/db_utils.h"

#include "config/ZrQtStr.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <stdexcept>

namespace {

// The single "?" is placeholder 0, bound to `catalog` below.
const char kColumnQuery[] =
    "SELECT count(*) FROM information_schema.columns WHERE TABLE_NAME = 'processing_parameters'  "
    "and table_catalog = ?  and column_name = 'db_version_sha' ";
const char kVersionQuery[] = "SELECT db_version_sha FROM public.processing_parameters";
const char kColumnMissing[] = "Column 'db_version_sha' isn't found. Maybe DB version is too old: ";

std::string ErrorText(const QSqlQuery& query)
{
    return QtToZrStr(query.lastError().text());
}

} // namespace

std::string GetDbVersion(QSqlDatabase& db, const QString& catalog)
{
    {
        QSqlQuery check_col(db);
        if (!check_col.prepare(QString::fromLatin1(kColumnQuery)))
            throw std::runtime_error(kColumnMissing + ErrorText(check_col));
        check_col.bindValue(0, QVariant(catalog), QSql::In);
        if (!check_col.exec())
            throw std::runtime_error(kColumnMissing + ErrorText(check_col));
        // Its count is not consulted: a missing column shows in the next query.
    }

    QSqlQuery get_ver(db);
    if (!get_ver.prepare(QString::fromLatin1(kVersionQuery)) || !get_ver.exec())
        throw std::runtime_error(ErrorText(get_ver));
    // first() moves onto the row so value(0) can read it; with no row, the size check throws
    // before that read.
    get_ver.first();
    // size() is -1 when the driver cannot count; that is refused as well.
    if (get_ver.size() != 1)
        throw std::runtime_error("GetDbVersion(): get_ver.size() != 1");
    return QtToZrStr(get_ver.value(0).toString());
}
