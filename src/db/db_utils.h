// Reading the processing database's own records.
#pragma once

#include <string>

class QSqlDatabase;
class QString;

// The schema version stored in public.processing_parameters (UTF-8; empty for
// NULL). `catalog` is bound into a query about the version column, whose
// answer is not used. Throws std::runtime_error when a query fails (with the
// driver's error text) or the table does not hold exactly one row
// ("GetDbVersion(): get_ver.size() != 1").
std::string GetDbVersion(QSqlDatabase& db, const QString& catalog);
