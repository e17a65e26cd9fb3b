#include "ZrParProcConfigData.h"

#include "config/ZrPasswordFile.h"
#include "config/ZrQtStr.h"

#include <ZrConfig.h>
#include <ZrLog.h>
#include <ZrMessage.h>
#include <ZrPath.h>
#include <ZrXIniFile.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <limits>

namespace {

const char kServerSection[] = "server";
const char kClientSection[] = "client";
const char kMonitorSection[] = "monitor";

// The directory is given with its final separator, so the name is appended
// as it is.
TZrPath XIniFilePath()
{
    return TZrPath(ZrGetConfigString(ZrCfgConfigDir, true) + TZrParProcConfigData::ConfigFile);
}

// Reads `key` of the reader's current section, keeping `field` when absent.
template <class T> void ReadKey(const TZrXIniReader& reader, const char* key, T& field)
{
    field = reader.Read<T>(reader.FindF(key, 0), field);
}

// Writes `key`; a refused value goes to the writer's error report, which may
// throw and so end the save.
template <class T> void WriteKey(TZrXIniWriter& writer, const char* key, const T& value)
{
    if (!writer.WriteS(key, value))
        writer.Error();
}

} // namespace

bool TZrParProcConfigData::LoadFromIni(const std::string& fileName)
{
    const QString path =
        QCoreApplication::applicationDirPath() + QLatin1Char('/') + QString::fromUtf8(fileName.c_str());
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return false;

    QSettings settings(path, QSettings::IniFormat);
    // Qt 5 would read the file as Latin-1 and garble every non-ASCII text; the
    // escapes that Qt itself writes read the same either way.
    settings.setIniCodec("UTF-8");
    if (settings.status() != QSettings::NoError)
        return false;

    const QString dbName = settings.value(QStringLiteral("connection/dbname"), QStringLiteral("zeralith")).toString();
    const QString hostName =
        settings.value(QStringLiteral("connection/hostname"), QStringLiteral("127.0.0.1")).toString();
    const int port = settings.value(QStringLiteral("connection/port"), 10000).toInt();
    const QString userName =
        settings.value(QStringLiteral("connection/username"), QStringLiteral("zeralithdb")).toString();
    const QString password =
        settings.value(QStringLiteral("connection/password"), QString::fromUtf8(ZR_DEFAULT_DB_PASSWORD)).toString();

    // A negative port keeps its sign bits, as the applications expect.
    client_port = static_cast<std::uint64_t>(static_cast<std::int64_t>(port));
    server_port = client_port;
    db_name = QtToZrStr(dbName);
    db_username = QtToZrStr(userName);
    db_password = QtToZrStr(password);
    client_server_name = QtToZrStr(hostName);
    return true;
}

void TZrParProcConfigData::Load()
{
    Reset();
    if (LoadFromIni(ConfigIniFn))
        return;

    try {
        const TZrPath path = XIniFilePath();
        if (!ZrFileExists(path))
            return;

        auto reader = GetXIniReader(path);
        if (TZrXIniReader::TSection section = reader->EnterSectionS(kServerSection)) {
            ReadKey(*reader, "autostart", server_autostart);
            ReadKey(*reader, "write_log", server_write_log);
            ReadKey(*reader, "task_interval", task_interval);
            ReadKey(*reader, "task_auto_count", task_auto_count);
            std::uint64_t waitTimeout = task_start_wait_timeout;
            ReadKey(*reader, "task_start_wait_timeout", waitTimeout);
            task_start_wait_timeout = static_cast<std::uint32_t>(waitTimeout);
            ReadKey(*reader, "task_min_start_count", task_min_start_count);
            ReadKey(*reader, "task_max_start_count", task_max_start_count);
            ReadKey(*reader, "port", server_port);
            server_bind = reader->Read<std::string>(reader->FindF("bind", 0), std::string());
            reader->LeaveSection(section);
        }
        if (TZrXIniReader::TSection section = reader->EnterSectionS(kClientSection)) {
            ReadKey(*reader, "autostart", client_autostart);
            ReadKey(*reader, "write_log", client_write_log);
            client_server_name = reader->ReadS("server_name", client_server_name);
            ReadKey(*reader, "port", client_port);
            ReadKey(*reader, "max_tasks", max_tasks);
            ReadKey(*reader, "leave_task_files", leave_task_files);
            reader->LeaveSection(section);
        }
        if (TZrXIniReader::TSection section = reader->EnterSectionS(kMonitorSection)) {
            monitor_server_name = reader->ReadS("server_name", monitor_server_name);
            ReadKey(*reader, "port", monitor_port);
            reader->LeaveSection(section);
        }
        db_password = ReadPwd();
    } catch (...) {
        ZrLogWriteError(
            ZrMsg_helper("Err_InFunction_func_msg") << "TZrParProcConfigData::Load()" << ZrGetExceptionReason(), 3, 0);
        Reset();
    }
}

void TZrParProcConfigData::SaveE()
{
    auto writer = GetXIniWriter(XIniFilePath());

    TZrXIniWriter::TSection section = writer->BeginSectionSE(kServerSection);
    WriteKey(*writer, "autostart", server_autostart);
    WriteKey(*writer, "write_log", server_write_log);
    WriteKey(*writer, "task_interval", task_interval);
    WriteKey(*writer, "task_auto_count", task_auto_count);
    WriteKey(*writer, "task_start_wait_timeout", static_cast<std::uint64_t>(task_start_wait_timeout));
    WriteKey(*writer, "task_min_start_count", task_min_start_count);
    // 0 and all ones both mean "no limit" and are left to the default.
    if (task_max_start_count != 0 && task_max_start_count != std::numeric_limits<std::uint64_t>::max())
        WriteKey(*writer, "task_max_start_count", task_max_start_count);
    WriteKey(*writer, "port", server_port);
    WriteKey(*writer, "bind", server_bind);
    writer->EndSection(section);

    section = writer->BeginSectionSE(kClientSection);
    WriteKey(*writer, "autostart", client_autostart);
    WriteKey(*writer, "write_log", client_write_log);
    WriteKey(*writer, "server_name", client_server_name);
    WriteKey(*writer, "port", client_port);
    WriteKey(*writer, "max_tasks", max_tasks);
    WriteKey(*writer, "leave_task_files", leave_task_files);
    writer->EndSection(section);

    section = writer->BeginSectionSE(kMonitorSection);
    WriteKey(*writer, "server_name", monitor_server_name);
    WriteKey(*writer, "port", monitor_port);
    writer->EndSection(section);

    // The file is replaced only here; a failure throws before the password
    // file is touched. A password file that already holds the password is
    // left as it is: replacing it durably costs a flush to disk.
    writer->CommitE();
    if (!ZrPasswordFileHolds(db_password))
        WritePwd(db_password);
}
