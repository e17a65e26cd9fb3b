#include "ZrParProcReportingWorkTask.h"

#include "ZrParProcTaskChannel.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longer texts are cut (at a UTF-8 character boundary) so that one line stays
// well inside what the client reads as one line.
constexpr std::size_t MaxTextBytes = 16 * 1024;
// A command line longer than this is junk; it is dropped, not buffered.
constexpr std::size_t MaxCommandLine = 256;

bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long& value)
{
    if (!text || !*text)
        return false;
    const char* end = text + std::strlen(text);
    const auto result = std::from_chars(text, end, value);
    return result.ec == std::errc() && result.ptr == end && value <= max;
}

// The inherited channel, or -1. Only a socket counts, so a stale variable
// never makes us write into some unrelated file.
int ChannelFromEnvironment()
{
    unsigned long long fd = 0;
    if (!ParseUnsigned(std::getenv(ZrTaskChannelFdEnv), 1u << 30, fd))
        return -1;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
        return -1;
    // The worker's own children must not be able to report for the task.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

std::string Bounded(const std::string& text)
{
    if (text.size() <= MaxTextBytes)
        return text;
    std::size_t cut = MaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

TZrTaskChannelLine TextLine(TZrTaskChannelLine::TKind kind, const std::string& text)
{
    TZrTaskChannelLine line;
    line.Kind = kind;
    line.Text = Bounded(text);
    return line;
}

} // namespace

TZrParProcReportingWorkTask::TZrParProcReportingWorkTask() : ChannelFd_(ChannelFromEnvironment()) {}

void TZrParProcReportingWorkTask::Init(const std::string& task)
{
    TZrParProcWorkTask::Init(task);
    unsigned long long id = 0;
    if (ParseUnsigned(std::getenv(ZrTaskIdEnv), 0xFFFFFFFFull, id))
        SetID(static_cast<unsigned int>(id));
}

TZrParProcTask::TTaskRunCommand TZrParProcReportingWorkTask::GetTaskRunCommand()
{
    const TTaskRunCommand own = TZrParProcWorkTask::GetTaskRunCommand();
    if (own != None)
        return own;
    ReadCommands();
    if (Commands_.empty())
        return None;
    const TTaskRunCommand command = Commands_.front();
    Commands_.pop_front();
    return command;
}

void TZrParProcReportingWorkTask::ReportProgressMessage(const std::string& message)
{
    Send(ZrTaskChannelFormat(TextLine(TZrTaskChannelLine::Message, message)));
}

void TZrParProcReportingWorkTask::ReportProgressPos(double position, double min, double max)
{
    // Written this way round so that NaN in any argument is ignored too.
    if (!(max > min) || std::isnan(position))
        return;
    TZrTaskChannelLine line;
    line.Kind = TZrTaskChannelLine::Progress;
    line.Fraction = (position - min) / (max - min);
    std::string text = ZrTaskChannelFormat(line);
    if (text == LastProgress_)
        return;
    Send(text);
    LastProgress_ = std::move(text);
}

void TZrParProcReportingWorkTask::ReportLogMessage(const std::string& message)
{
    Send(ZrTaskChannelFormat(TextLine(TZrTaskChannelLine::Log, message)));
}

void TZrParProcReportingWorkTask::ReportState(TState state)
{
    TZrTaskChannelLine line;
    line.Kind = TZrTaskChannelLine::State;
    line.Number = state;
    Send(ZrTaskChannelFormat(line));
}

void TZrParProcReportingWorkTask::Send(const std::string& line)
{
    std::size_t sent = 0;
    while (ChannelFd_ >= 0 && sent < line.size()) {
        const ssize_t n = send(ChannelFd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ChannelFd_ = -1; // the client is gone: report nowhere from now on
    }
}

void TZrParProcReportingWorkTask::ReadCommands()
{
    char buffer[512];
    while (ChannelFd_ >= 0) {
        const ssize_t n = recv(ChannelFd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // nothing more now, or the client closed its end
        Input_.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = Input_.find('\n', start)) != std::string::npos; start = end + 1) {
            const TZrTaskChannelLine line = ZrTaskChannelParse(Input_.substr(start, end - start));
            if (line.Kind == TZrTaskChannelLine::Command && line.Number != None)
                Commands_.push_back(static_cast<TTaskRunCommand>(line.Number));
        }
        Input_.erase(0, start);
        if (Input_.size() > MaxCommandLine)
            Input_.clear();
    }
}
