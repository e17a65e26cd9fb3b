/*
 * Holds back repeated Qt SQL driver warnings during a database outage. The constructor installs
 * the static Handle as Qt's message handler, and all state lives in file-scope variables guarded
 * by one mutex. Handle compares ZrDbReachedCount with its value at the last warning shown: if it
 * is unchanged, the outage is the same and the warning is only counted. The count is written
 * before the next warning shown and when the filter is destroyed, which also restores the previous
 * handler.
 */
#include "ZrDriverWarningFilter.h"

#include <ZrOpenDb.h>

#include <QString>

#include <cstdio>
#include <mutex>

namespace {

// One filter per process: Qt's handler is a plain function.
std::mutex Lock;
QtMessageHandler Previous = nullptr;
std::string Program;
bool PassedOne = false;
unsigned long long ReachedAtPass = 0;
unsigned long long HeldBack = 0;

void PassOn(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (Previous) {
        Previous(type, context, message);
        return;
    }
    // With no earlier handler, the message is formatted with Qt's message pattern and written to
    // stderr.
    const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
}

} // namespace

TZrDriverWarningFilter::TZrDriverWarningFilter(std::string program)
{
    const std::lock_guard<std::mutex> guard(Lock);
    Program = std::move(program);
    // Reset so that a new filter starts fresh; ReachedAtPass matters only once PassedOne is set.
    PassedOne = false;
    HeldBack = 0;
    Previous = qInstallMessageHandler(&TZrDriverWarningFilter::Handle);
}

TZrDriverWarningFilter::~TZrDriverWarningFilter()
{
    const std::lock_guard<std::mutex> guard(Lock);
    qInstallMessageHandler(Previous);
    WriteHeldBack();
}

bool TZrDriverWarningFilter::IsDriverWarning(QtMsgType type, const QString& message)
{
    return type == QtWarningMsg &&
           (message.startsWith(QLatin1String("QSql")) || message.startsWith(QLatin1String("QPSQL")));
}

void TZrDriverWarningFilter::Handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const std::lock_guard<std::mutex> guard(Lock);
    if (!IsDriverWarning(type, message)) {
        PassOn(type, context, message);
        return;
    }
    const unsigned long long reached = ZrDbReachedCount();
    // For example, the first warning is shown with reached at 3 and two more are held while it
    // stays 3; once it becomes 4, the next warning first writes "2 more warnings".
    if (PassedOne && reached == ReachedAtPass) {
        ++HeldBack; // the same outage: not reached since the last one shown
        return;
    }
    WriteHeldBack();
    PassOn(type, context, message);
    PassedOne = true;
    ReachedAtPass = reached;
}

void TZrDriverWarningFilter::WriteHeldBack()
{
    if (HeldBack == 0)
        return;
    std::fprintf(stderr,
                 "%s: %llu more warning%s of the database driver left out (repeats while the database "
                 "could not be reached)\n",
                 Program.c_str(), HeldBack, HeldBack == 1 ? "" : "s");
    std::fflush(stderr);
    HeldBack = 0;
}
