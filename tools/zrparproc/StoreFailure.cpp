#include "StoreFailure.h"

#include <QString>

namespace {

// The server's code of a right the login lacks.
const char kInsufficientPrivilege[] = "42501";

} // namespace

std::string ZrServerMessage(const QSqlError& error)
{
    // libpq writes "SEVERITY:  primary" on the first line, then a line per
    // field; the driver appends "(SQLSTATE)".
    const QString text = error.databaseText();
    QString first = text.left(text.indexOf(QLatin1Char('\n')));
    const int severityEnd = first.indexOf(QLatin1String(":  "));
    if (severityEnd >= 0)
        first = first.mid(severityEnd + 3);
    return first.trimmed().toStdString();
}

bool ZrIsSqlState(const QSqlError& error, const char* state)
{
    return error.nativeErrorCode() == QLatin1String(state);
}

TZrToolError ZrStoreFailure(const QSqlError& error)
{
    if (ZrIsSqlState(error, kInsufficientPrivilege))
        return TZrToolError(kExitForbidden, ZrServerMessage(error));
    return TZrToolError(kExitFailure, "database: " + error.text().toStdString());
}
