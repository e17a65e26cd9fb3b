#include "ZrParProcConfigData.h"

#include "config/ZrPasswordFile.h"
#include "config/ZrQtStr.h"

#include <ZrConfig.h>
#include <ZrFileLock.h>
#include <ZrFileStream.h>
#include <ZrFileTrust.h>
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
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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
    if (!info.exists())
        return false;
    // It names the server that receives the password: only a file that no
    // other user could have written is taken.
    TZrFileTrustCheck check;
    const int fd = ZrOpenTrustedFile(TZrPath(path.toUtf8().toStdString()), TZrFileTrust::Settings, check);
    if (fd < 0) {
        if (check.verdict != TZrFileTrustVerdict::Missing)
            ZrLogWriteError("The connection settings file is not used: " + check.problem, 3, 0);
        return false;
    }
    struct stat checked {};
    ::fstat(fd, &checked);
    ::close(fd);

    QSettings settings(path, QSettings::IniFormat);
    // Qt 5 would read the file as Latin-1 and garble every non-ASCII text; the
    // escapes that Qt itself writes read the same either way.
    settings.setIniCodec("UTF-8");
    if (settings.status() != QSettings::NoError)
        return false;
    // The file read is the one checked, unless it was replaced meanwhile:
    // then neither is taken. (Whoever can replace files in the application's
    // directory could replace the application too; this only keeps the
    // check honest.)
    struct stat read {};
    if (::stat(path.toUtf8().constData(), &read) != 0 || read.st_dev != checked.st_dev || read.st_ino != checked.st_ino)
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
        // Anything at the path that is not a trusted regular file is refused
        // by the reader below, and so logged.
        struct stat st {};
        if (::lstat(path.toSysStr().c_str(), &st) != 0)
            return;

        auto reader = GetXIniReader(path, TZrFileTrust::Settings);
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
    const TZrPath path = XIniFilePath();
    // Another process's read-modify-write of these files waits for this one,
    // and the other way round; a caller that loaded under this lock holds it
    // already.
    const TZrFileLock lock(path);
    auto writer = GetXIniWriter(path);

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

    // A password file that already holds the password is left as it is:
    // replacing it durably costs a flush to disk. One that must not be
    // replaced (it may hold a password that could not be read) stops the
    // save before anything is written.
    const bool passwordStored = ZrPasswordFileHolds(db_password);
    if (!passwordStored) {
        const std::string keptBecause = ZrPasswordFileKeptBecause();
        if (!keptBecause.empty())
            throw std::runtime_error("nothing saved: the password file would be replaced, and it is kept so that the "
                                     "password in it is not lost: " +
                                     keptBecause);
    }

    // The file is replaced only here; a failure throws before the password
    // file is touched.
    writer->CommitE();
    if (passwordStored)
        ZrRemoveStaleTempFiles(ZrPasswordFilePath());
    else if (ZrStorePassword(db_password, false) == TZrPasswordWrite::Refused)
        throw std::runtime_error("the x-ini file is saved, but the password file is kept so that the password in it "
                                 "is not lost: " +
                                 ZrPasswordFileKeptBecause());
}
