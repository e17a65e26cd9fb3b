/*
 * TZrProgress forwards start and stop to a handler. On destruction it calls OnRelease, then
 * deletes the handler if it owns it. The console handler redraws a 40-column bar on a terminal
 * with a carriage return. For other outputs it prints one line each time the percentage enters a
 * new tenth. IsReady limits how often a caller should update.
 */
#include "ZrProgress.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

TZrProgressHandler::~TZrProgressHandler() = default;

TZrProgress::TZrProgress(TZrProgressHandler* handler, bool owns) : handler_(handler), owns_(owns)
{
}

TZrProgress::~TZrProgress()
{
    if (!handler_)
        return;
    handler_->OnRelease();
    if (owns_)
        delete handler_;
}

void TZrProgress::Start()
{
    if (handler_)
        handler_->OnStart();
}

void TZrProgress::Stop()
{
    if (handler_)
        handler_->OnStop();
}

TZrConsoleProgressHandler::TZrConsoleProgressHandler(std::FILE* out, std::string label,
                                                     std::chrono::milliseconds interval)
    : out_(out), label_(std::move(label)), interval_(interval), terminal_(out && isatty(fileno(out)))
{
}

// last_ready_ starts at the zero time point, so the first call always returns true.
bool TZrConsoleProgressHandler::IsReady()
{
    const auto now = std::chrono::steady_clock::now();
    if (last_ready_ != std::chrono::steady_clock::time_point{} && now - last_ready_ < interval_)
        return false;
    last_ready_ = now;
    return true;
}

void TZrConsoleProgressHandler::Refresh()
{
    if (!out_)
        return;
    // A NaN or infinite position counts as 0. A position of 0.456 gives 46% and 18 filled columns,
    // since 0.456 times 40 is 18.24 and adding 0.5 rounds down to 18.
    const double p = std::isfinite(position_) ? std::clamp(position_, 0.0, 1.0) : 0.0;
    const int percent = static_cast<int>(p * 100.0 + 0.5);
    if (terminal_) {
        constexpr int width = 40;
        const int filled = static_cast<int>(p * width + 0.5);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.append(static_cast<std::size_t>(width - filled), '-');
        std::fprintf(out_, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
        drawn_ = true;
    } else {
        // One line per tenth: 45% and 49% fall in the same tenth, so only the first of them is
        // printed.
        const int tenth = percent / 10;
        if (tenth == last_tenth_)
            return;
        last_tenth_ = tenth;
        std::fprintf(out_, "%s: %d%%\n", label_.c_str(), percent);
    }
    std::fflush(out_);
}

void TZrConsoleProgressHandler::OnStop()
{
    // Ends the line the bar was redrawn on, so the next output starts on a fresh line.
    if (out_ && terminal_ && drawn_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        drawn_ = false;
    }
}
