/*
 * Builds the one table that describes each field of TZrParProcConfigData, and offers lookups and
 * naming helpers on it. Each entry pairs the key the tool shows with the object's field name and a
 * member pointer held in a variant. It also says whether the field is stored in the x-ini file,
 * its connection-file key, whether the command line or password file sets it, and the largest
 * number config set accepts. The type helper reads the variant's alternative, and the section and
 * key helpers split the shown key at its first dot.
 */
#include "ConfigFields.h"

#include <limits>

namespace {

using D = TZrParProcConfigData;
// These are the bounds given to config set: kU64 for the 64-bit counts, kU32 for
// task_start_wait_timeout, and kPort for the three ports. Fields that are not numbers carry 0.
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kPort = 65535;

} // namespace

const std::vector<TZrConfigField>& ZrConfigFields()
{
    // Callers index other per-field arrays by position in this vector, such as config.sources, so
    // adding or moving an entry shifts those indices too.
    static const std::vector<TZrConfigField> fields = {
        {"server.autostart", "server_autostart", &D::server_autostart, true, nullptr, false, false, 0},
        {"server.write_log", "server_write_log", &D::server_write_log, true, nullptr, false, false, 0},
        {"server.task_interval", "task_interval", &D::task_interval, true, nullptr, false, false, kU64},
        {"server.task_auto_count", "task_auto_count", &D::task_auto_count, true, nullptr, false, false, kU64},
        {"server.task_start_wait_timeout", "task_start_wait_timeout", &D::task_start_wait_timeout, true, nullptr, false,
         false, kU32},
        {"server.task_min_start_count", "task_min_start_count", &D::task_min_start_count, true, nullptr, false, false,
         kU64},
        {"server.task_max_start_count", "task_max_start_count", &D::task_max_start_count, true, nullptr, false, false,
         kU64},
        {"server.port", "server_port", &D::server_port, true, "port", false, false, kPort},
        {"server.bind", "server_bind", &D::server_bind, true, nullptr, false, false, 0},
        {"db.name", "db_name", &D::db_name, false, "dbname", true, false, 0},
        {"db.username", "db_username", &D::db_username, false, "username", true, false, 0},
        {"db.password", "db_password", &D::db_password, false, "password", true, true, 0},
        {"db.flag", "db_flag", &D::db_flag, false, nullptr, false, false, 0},
        {"client.autostart", "client_autostart", &D::client_autostart, true, nullptr, false, false, 0},
        {"client.write_log", "client_write_log", &D::client_write_log, true, nullptr, false, false, 0},
        {"client.server_name", "client_server_name", &D::client_server_name, true, "hostname", true, false, 0},
        {"client.port", "client_port", &D::client_port, true, "port", true, false, kPort},
        {"client.max_tasks", "max_tasks", &D::max_tasks, true, nullptr, false, false, kU64},
        {"client.leave_task_files", "leave_task_files", &D::leave_task_files, true, nullptr, false, false, 0},
        {"client.flag", "client_flag", &D::client_flag, false, nullptr, false, false, 0},
        {"monitor.server_name", "monitor_server_name", &D::monitor_server_name, true, nullptr, false, false, 0},
        {"monitor.port", "monitor_port", &D::monitor_port, true, nullptr, false, false, kPort},
        {"monitor.flag", "monitor_flag", &D::monitor_flag, false, nullptr, false, false, 0},
    };
    return fields;
}

// A linear search with an exact, case-sensitive comparison. The returned pointer points into the
// static table, so it stays valid for the whole run.
const TZrConfigField* ZrFindConfigField(const std::string& key)
{
    for (const TZrConfigField& field : ZrConfigFields())
        if (key == field.key)
            return &field;
    return nullptr;
}

const char* ZrConfigFieldType(const TZrConfigField& field)
{
    // The case numbers follow the order of TZrConfigMember: 0 is bool, 1 is uint64, 2 is uint32
    // and 3 is std::string. Reordering the variant would change these results.
    switch (field.member.index()) {
    case 0:
        return "bool";
    case 1:
    case 2:
        return "uint";
    default:
        return "text";
    }
}

std::string ZrConfigFieldSection(const TZrConfigField& field)
{
    const std::string key = field.key;
    // For example, "server.port" gives "server". A key without a dot would be returned whole,
    // since find then gives npos.
    return key.substr(0, key.find('.'));
}

std::string ZrConfigFieldKey(const TZrConfigField& field)
{
    const std::string key = field.key;
    // For example, "server.port" gives "port". With no dot, npos + 1 wraps to 0, so the whole key
    // is returned.
    return key.substr(key.find('.') + 1);
}
