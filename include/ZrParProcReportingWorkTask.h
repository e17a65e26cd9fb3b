// The worker's side of one processing task, reporting to the client that
// started the worker.
#pragma once

#include "ZrParProcS_export.h"
#include "ZrParProcWorkTask.h"

#include <deque>
#include <string>

// A work task whose reports reach the client that started the worker,
// through the channel the client handed down (ZrParProcTaskChannel.h):
// progress, messages and state go out as lines, and GetTaskRunCommand hands
// out the commands that came in (Stop when the task is cancelled).
//
// Without a channel (ZR_TASK_CHANNEL_FD not set, not a number, or not an open
// socket) it behaves exactly as TZrParProcWorkTask: reports go nowhere. When
// the client goes away, later reports are dropped the same way; nothing here
// throws or raises SIGPIPE because of the channel.
//
// Progress: each report whose four-decimal fraction differs from the last one
// sent is sent at once, so the latest value always arrives and a loop that
// reports the same fraction many times costs nothing. The client decides how
// often it stores progress.
//
// The channel is the process's: it stays open while the process lives, and
// the worker's own child processes do not inherit it. Make one of these per
// worker process; one thread at a time.
class ZRPARPROCS_EXPORT TZrParProcReportingWorkTask : public TZrParProcWorkTask {
public:
    // Takes the channel named by ZR_TASK_CHANNEL_FD, if any.
    TZrParProcReportingWorkTask();

    // True while reports reach a client.
    bool HasChannel() const { return ChannelFd_ >= 0; }

    // As TZrParProcWorkTask::Init; then the ID is the one in ZR_TASK_ID when
    // that holds a decimal number of 32 bits.
    void Init(const std::string& task) override;

    // A command set with SetFlags first, then the commands received, oldest
    // first; each is handed out once. Never blocks.
    TTaskRunCommand GetTaskRunCommand() override;

    void ReportProgressMessage(const std::string& message) override;
    // The fraction (position - min) / (max - min), clamped to 0..1; ignored
    // when max <= min or any argument is not a number.
    void ReportProgressPos(double position, double min, double max) override;
    void ReportLogMessage(const std::string& message) override;
    // Failed makes the task end failed whatever the worker's exit status.
    void ReportState(TState state) override;

private:
    void Send(const std::string& line);
    void ReadCommands();

    int ChannelFd_ = -1;
    std::string LastProgress_;
    std::string Input_;
    std::deque<TTaskRunCommand> Commands_;
};
