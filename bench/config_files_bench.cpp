// The configuration files: Load (x-ini file and password file) and SaveE
// beside QSettings reading and writing an INI file with the same settings.
#include "ZrBench.h"

#include <ZrParProcConfigData.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdlib>
#include <string>

namespace {

// Settings that differ from the defaults, so that every key is written.
void FillSettings(TZrParProcConfigData& config)
{
    config.server_autostart = false;
    config.server_write_log = true;
    config.task_interval = 2500;
    config.task_auto_count = 4;
    config.task_start_wait_timeout = 7000;
    config.task_min_start_count = 2;
    // The value 16 is the marker that LoadOurs and LoadBaseline check after their loops, so
    // changing it means changing those two checks too.
    config.task_max_start_count = 16;
    config.server_port = 10100;
    config.server_bind = "192.168.10.1";
    config.client_autostart = false;
    config.client_write_log = true;
    config.client_server_name = "procserver.example.org";
    config.client_port = 10101;
    config.max_tasks = 8;
    config.leave_task_files = true;
    config.monitor_server_name = "monitor.example.org";
    config.monitor_port = 10102;
    config.db_password = "bench-Pa55word";
}

// The same settings through QSettings: three groups and the password.
void WriteIni(QSettings& ini, const TZrParProcConfigData& c)
{
    // String fields become QString so QSettings stores them as text, while QVariant::fromValue
    // keeps each integer field's own type rather than converting it first.
    const auto text = [](const std::string& s) { return QString::fromStdString(s); };
    ini.beginGroup(QStringLiteral("server"));
    ini.setValue(QStringLiteral("autostart"), c.server_autostart);
    ini.setValue(QStringLiteral("write_log"), c.server_write_log);
    ini.setValue(QStringLiteral("task_interval"), QVariant::fromValue(c.task_interval));
    ini.setValue(QStringLiteral("task_auto_count"), QVariant::fromValue(c.task_auto_count));
    ini.setValue(QStringLiteral("task_start_wait_timeout"), QVariant::fromValue(c.task_start_wait_timeout));
    ini.setValue(QStringLiteral("task_min_start_count"), QVariant::fromValue(c.task_min_start_count));
    ini.setValue(QStringLiteral("task_max_start_count"), QVariant::fromValue(c.task_max_start_count));
    ini.setValue(QStringLiteral("port"), QVariant::fromValue(c.server_port));
    ini.setValue(QStringLiteral("bind"), text(c.server_bind));
    ini.endGroup();
    ini.beginGroup(QStringLiteral("client"));
    ini.setValue(QStringLiteral("autostart"), c.client_autostart);
    ini.setValue(QStringLiteral("write_log"), c.client_write_log);
    ini.setValue(QStringLiteral("server_name"), text(c.client_server_name));
    ini.setValue(QStringLiteral("port"), QVariant::fromValue(c.client_port));
    ini.setValue(QStringLiteral("max_tasks"), QVariant::fromValue(c.max_tasks));
    ini.setValue(QStringLiteral("leave_task_files"), c.leave_task_files);
    ini.endGroup();
    ini.beginGroup(QStringLiteral("monitor"));
    ini.setValue(QStringLiteral("server_name"), text(c.monitor_server_name));
    ini.setValue(QStringLiteral("port"), QVariant::fromValue(c.monitor_port));
    ini.endGroup();
    // The slash in the key puts the password in a [database] group without beginGroup, and ReadIni
    // reads it back with the same key.
    ini.setValue(QStringLiteral("database/password"), text(c.db_password));
}

// A key missing from the file gives an empty QVariant, which reads as 0, false or an empty string.
// The only exceptions are server autostart and write_log, which fall back to the value already in
// c.
void ReadIni(QSettings& ini, TZrParProcConfigData& c)
{
    const auto text = [](const QVariant& v) { return v.toString().toStdString(); };
    ini.beginGroup(QStringLiteral("server"));
    c.server_autostart = ini.value(QStringLiteral("autostart"), c.server_autostart).toBool();
    c.server_write_log = ini.value(QStringLiteral("write_log"), c.server_write_log).toBool();
    c.task_interval = ini.value(QStringLiteral("task_interval")).toULongLong();
    c.task_auto_count = ini.value(QStringLiteral("task_auto_count")).toULongLong();
    // The explicit cast keeps only the low 32 bits of the stored number.
    c.task_start_wait_timeout =
        static_cast<std::uint32_t>(ini.value(QStringLiteral("task_start_wait_timeout")).toULongLong());
    c.task_min_start_count = ini.value(QStringLiteral("task_min_start_count")).toULongLong();
    c.task_max_start_count = ini.value(QStringLiteral("task_max_start_count")).toULongLong();
    c.server_port = ini.value(QStringLiteral("port")).toULongLong();
    c.server_bind = text(ini.value(QStringLiteral("bind")));
    ini.endGroup();
    ini.beginGroup(QStringLiteral("client"));
    c.client_autostart = ini.value(QStringLiteral("autostart")).toBool();
    c.client_write_log = ini.value(QStringLiteral("write_log")).toBool();
    c.client_server_name = text(ini.value(QStringLiteral("server_name")));
    c.client_port = ini.value(QStringLiteral("port")).toULongLong();
    c.max_tasks = ini.value(QStringLiteral("max_tasks")).toULongLong();
    c.leave_task_files = ini.value(QStringLiteral("leave_task_files")).toBool();
    ini.endGroup();
    ini.beginGroup(QStringLiteral("monitor"));
    c.monitor_server_name = text(ini.value(QStringLiteral("server_name")));
    c.monitor_port = ini.value(QStringLiteral("port")).toULongLong();
    ini.endGroup();
    c.db_password = text(ini.value(QStringLiteral("database/password")));
}

// ZR_HOME in the work directory, holding the x-ini file and the password
// file of FillSettings, and an INI file with the same settings beside it.
// A connection settings file beside this program would take Load down
// another road, so its presence is an error.
struct TConfigFiles {
    // readIni is written once in Files and only read afterwards. writeIni is what SaveBaseline
    // rewrites on every iteration, so the file being read never changes during the run.
    QString readIni;
    QString writeIni;
    // A non-empty text makes every benchmark skip with it as the message.
    std::string problem;
};

// The function-local static runs the setup once, on the first benchmark to call Files, and every
// later call gets the same result. The setup writes both the x-ini and password files (through
// SaveE) and read.ini before any load is timed.
const TConfigFiles& Files()
{
    static const TConfigFiles files = [] {
        TConfigFiles made;
        const std::string home = ZrBenchWorkDir() + "home";
        // The overwrite flag 1 replaces any ZR_HOME already in the environment, so Load and SaveE
        // in this process always use the work directory's home.
        setenv("ZR_HOME", home.c_str(), 1);
        if (QFileInfo::exists(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                              QString::fromUtf8(TZrParProcConfigData::ConfigIniFn)))
            made.problem = "a connection settings file lies beside the program";
        TZrParProcConfigData config;
        FillSettings(config);
        // The result of SaveE is not checked here. A failed save shows up instead as the marker
        // check failing at the end of LoadOurs.
        config.SaveE();
        made.readIni = QString::fromStdString(ZrBenchWorkDir() + "read.ini");
        made.writeIni = QString::fromStdString(ZrBenchWorkDir() + "write.ini");
        QSettings ini(made.readIni, QSettings::IniFormat);
        WriteIni(ini, config);
        // sync flushes the buffered writes to disk so that status reflects this write before the
        // baseline reads read.ini.
        ini.sync();
        if (ini.status() != QSettings::NoError)
            made.problem = "cannot write the INI file";
        return made;
    }();
    return files;
}

void LoadOurs(benchmark::State& state)
{
    // SkipWithError returns void, so returning it leaves before the timing loop and no iteration
    // runs.
    if (!Files().problem.empty())
        return state.SkipWithError(Files().problem.c_str());
    TZrParProcConfigData config;
    for (auto _ : state) {
        // Each iteration loads into the same object, and DoNotOptimize on the password's bytes
        // keeps the loaded result in use.
        config.Load();
        benchmark::DoNotOptimize(config.db_password.data());
    }
    // Fields that were never loaded would still hold their defaults, which FillSettings sets apart
    // from 16.
    if (config.task_max_start_count != 16)
        state.SkipWithError("Load did not read the x-ini file");
}

void LoadBaseline(benchmark::State& state)
{
    if (!Files().problem.empty())
        return state.SkipWithError(Files().problem.c_str());
    TZrParProcConfigData config;
    for (auto _ : state) {
        // A new QSettings is made on every iteration, so each pass includes setting up the reader
        // and not only the lookups.
        QSettings ini(Files().readIni, QSettings::IniFormat);
        ini.setIniCodec("UTF-8");
        if (ini.status() != QSettings::NoError)
            state.SkipWithError("QSettings cannot read the INI file");
        ReadIni(ini, config);
        benchmark::DoNotOptimize(config.db_password.data());
    }
    if (config.task_max_start_count != 16)
        state.SkipWithError("QSettings did not read the INI file");
}

void SaveOurs(benchmark::State& state)
{
    if (!Files().problem.empty())
        return state.SkipWithError(Files().problem.c_str());
    TZrParProcConfigData config;
    FillSettings(config);
    for (auto _ : state)
        config.SaveE();
}

void SaveBaseline(benchmark::State& state)
{
    if (!Files().problem.empty())
        return state.SkipWithError(Files().problem.c_str());
    TZrParProcConfigData config;
    FillSettings(config);
    for (auto _ : state) {
        // Writing to writeIni rather than readIni means this baseline never changes what
        // LoadBaseline reads.
        QSettings ini(Files().writeIni, QSettings::IniFormat);
        ini.setIniCodec("UTF-8");
        WriteIni(ini, config);
        // Calling sync inside the loop puts the disk write in the timed part and lets status
        // report this iteration's write.
        ini.sync();
        if (ini.status() != QSettings::NoError)
            state.SkipWithError("QSettings cannot write the INI file");
    }
}

void Register()
{
    // UseRealTime times each case by the wall clock, so time spent waiting on the file system is
    // counted.
    benchmark::RegisterBenchmark("config_load/ours", LoadOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("config_load/baseline", LoadBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("config_save/ours", SaveOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("config_save/baseline", SaveBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond);

    // The row pairs our benchmark with its baseline and gives the measure, the comparison and the
    // limit 1.0.
    ZrBenchAddRow({"configuration Load (x-ini file and password file)",
                   {"config_load/ours"},
                   {"config_load/baseline"},
                   "time",
                   "<=",
                   1.0});
    ZrBenchAddRow({"configuration SaveE", {"config_save/ours"}, {"config_save/baseline"}, "time", "<=", 1.0});
}

} // namespace

int main(int argc, char** argv)
{
    // The four benchmarks and both rows must exist before ZrBenchMain runs them.
    Register();
    return ZrBenchMain(argc, argv);
}
