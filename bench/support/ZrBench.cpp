#include "ZrBench.h"

#include <ZrParProcS.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <stdexcept>
#include <sys/resource.h>

namespace {

// No benchmark writes files anywhere near this; a runaway one is stopped by
// the kernel before it can fill the disk.
constexpr rlim_t kMaxFileBytes = rlim_t{512} << 20;

// glibc's default mmap and trim threshold.
constexpr int kMallocThreshold = 128 * 1024;

std::unique_ptr<QTemporaryDir> g_workDir;

QJsonObject FigureJson(const TZrBenchFigure& figure)
{
    return QJsonObject{{QStringLiteral("bench"), QString::fromStdString(figure.bench)},
                       {QStringLiteral("field"), QString::fromStdString(figure.field)}};
}

} // namespace

void ZrBenchAddRow(const TZrBenchRow& row)
{
    static int index = 0;
    QJsonObject json{{QStringLiteral("case"), QString::fromStdString(row.label)},
                     {QStringLiteral("ours"), FigureJson(row.ours)},
                     {QStringLiteral("unit"), QString::fromStdString(row.unit)}};
    if (!row.baseline.bench.empty())
        json.insert(QStringLiteral("baseline"), FigureJson(row.baseline));
    if (!row.goalOp.empty()) {
        json.insert(QStringLiteral("goal_op"), QString::fromStdString(row.goalOp));
        json.insert(QStringLiteral("goal"), row.goal);
    }
    // Context keys come out sorted: the number keeps the rows in call order.
    char key[32];
    std::snprintf(key, sizeof key, "zr.row.%03d", index++);
    benchmark::AddCustomContext(key, QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString());
}

const std::string& ZrBenchWorkDir()
{
    static std::string path;
    if (path.empty()) {
        const char* base = std::getenv("ZR_BENCH_DIR");
        const QString parent = base && *base ? QString::fromLocal8Bit(base) : QDir::tempPath();
        g_workDir = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/zr-bench-XXXXXX"));
        if (!g_workDir->isValid())
            throw std::runtime_error("cannot create a work directory under " + parent.toStdString());
        path = g_workDir->path().toStdString() + "/";
    }
    return path;
}

std::uint64_t ZrPeakRssBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

bool ZrResetPeakRss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::string ZrRunChild(const std::vector<std::string>& args)
{
    QStringList list{QStringLiteral("--child")};
    for (const std::string& arg : args)
        list << QString::fromStdString(arg);
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(), list);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("child run failed: " + list.join(QLatin1Char(' ')).toStdString());
    return process.readAllStandardOutput().toStdString();
}

int ZrBenchMain(int argc, char** argv, const std::function<int(const std::vector<std::string>&)>& child)
{
    const rlimit cap{kMaxFileBytes, kMaxFileBytes};
    setrlimit(RLIMIT_FSIZE, &cap);
    // glibc moves its mmap and trim thresholds after large frees, so that a
    // case's page faults would depend on the cases that ran before it. Fixed
    // at glibc's starting values, every case runs as in a fresh process:
    // large blocks come from the kernel, and freed memory goes back to it.
    mallopt(M_MMAP_THRESHOLD, kMallocThreshold);
    mallopt(M_TRIM_THRESHOLD, kMallocThreshold);

    const bool childMode = argc > 1 && std::strcmp(argv[1], "--child") == 0;
    if (!childMode)
        benchmark::Initialize(&argc, argv);
    QCoreApplication app(argc, argv);
    Init_ZrParProcS();

    int result = 0;
    if (childMode) {
        try {
            result = child ? child(std::vector<std::string>(argv + 2, argv + argc)) : 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            result = 1;
        }
    } else {
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            result = 1;
        else
            benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    g_workDir.reset();
    Deinit_ZrParProcS();
    return result;
}
