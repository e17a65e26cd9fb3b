/*
 * Sets the configuration's defaults and the names of its two files. Reset restores every default
 * and builds a new command-line parser. SeemsOk checks only the settings that autostart needs. The
 * connection-settings file is looked up beside the application binary.
 */
#include "ZrParProcConfigData.h"

#include "config/ZrQtStr.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QString>
#include <QThread>

namespace {

// Asked once: the system answers by reading a file, and Reset runs on every
// Load.
int ProcessorCount()
{
    static const int count = QThread::idealThreadCount();
    return count;
}

} // namespace

const char* TZrParProcConfigData::ConfigFile = "ZrParProc.x-ini";
const char* TZrParProcConfigData::ConfigIniFn = "ppdb_connection_settings.ini";

TZrParProcConfigData::TZrParProcConfigData()
{
    Reset();
}

TZrParProcConfigData::~TZrParProcConfigData() = default;

void TZrParProcConfigData::Reset()
{
    server_autostart = true;
    server_write_log = false;
    task_interval = 5000;
    task_auto_count = 1;
    task_start_wait_timeout = 5000;
    task_min_start_count = 1;
    task_max_start_count = 0;
    server_port = 10000;
    server_bind.clear();

    db_name = "zeralith";
    db_username = "zeralithdb";
    db_password = ZR_DEFAULT_DB_PASSWORD;
    db_flag = true;

    client_autostart = true;
    client_write_log = false;
    client_server_name = "127.0.0.1";
    client_port = 10000;
    // Goes through a signed 64-bit value, as LoadFromIni does with the port, so a negative count
    // would keep its sign bits.
    max_tasks = static_cast<std::uint64_t>(static_cast<std::int64_t>(ProcessorCount()));
    leave_task_files = false;
    client_flag = true;

    monitor_server_name = "127.0.0.1";
    monitor_port = 10000;
    monitor_flag = true;

    // Reset replaces the parser, so options added with AddOptionToParser before a Load are gone
    // after it.
    InitParser();
}

// Each part is checked only when its autostart is on. For example, client_autostart false with an
// empty server name still passes.
bool TZrParProcConfigData::SeemsOk()
{
    const bool serverOk = !server_autostart || server_port != 0;
    const bool clientOk = !client_autostart || (!client_server_name.empty() && client_port != 0);
    return serverOk && clientOk;
}

std::string TZrParProcConfigData::GetIniFileName()
{
    return ConfigIniFn;
}

bool TZrParProcConfigData::IsIniFileExists()
{
    // A directory with that name does not count.
    const QFileInfo info(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QString::fromUtf8(ConfigIniFn));
    return info.exists() && info.isFile();
}
