// Progress reporting of the core utility library.
#pragma once

#include "ZrCoreExport.h"

#include <chrono>
#include <cstdio>
#include <string>

// What a long operation shows its progress to. Positions are fractions, 0 to 1.
class ZRCOREUTILS_EXPORT TZrProgressHandler {
public:
    virtual ~TZrProgressHandler();

    // True when the operation may go on with its next step.
    virtual bool IsReady() = 0;
    // Called once per step; may process events or end the operation by
    // throwing.
    virtual void Poll() = 0;
    virtual void SetPosition(double position) = 0;
    // Shows the position set last.
    virtual void Refresh() = 0;

    // Told by TZrProgress when a scope starts, stops and is released.
    virtual void OnStart() {}
    virtual void OnStop() {}
    virtual void OnRelease() {}
};

// The scope of one operation's progress: holds the handler (none for null)
// from construction to destruction.
class ZRCOREUTILS_EXPORT TZrProgress {
public:
    // With `owns` true the scope deletes the handler when it is destroyed.
    TZrProgress(TZrProgressHandler* handler, bool owns);
    ~TZrProgress();
    TZrProgress(const TZrProgress&) = delete;
    TZrProgress& operator=(const TZrProgress&) = delete;

    void Start();
    void Stop();
    TZrProgressHandler* Handler() const noexcept { return handler_; }

private:
    TZrProgressHandler* handler_;
    bool owns_;
};

// Draws the position on a terminal as a bar that redraws in place, or, when
// the output is no terminal, as one plain line for every tenth passed. Ready
// once every `interval` since the last ready answer.
class ZRCOREUTILS_EXPORT TZrConsoleProgressHandler : public TZrProgressHandler {
public:
    explicit TZrConsoleProgressHandler(std::FILE* out = stderr, std::string label = "Progress",
                                       std::chrono::milliseconds interval = std::chrono::milliseconds(250));

    bool IsReady() override;
    void Poll() override {}
    void SetPosition(double position) override { position_ = position; }
    void Refresh() override;
    void OnStop() override;

    bool IsTerminal() const noexcept { return terminal_; }

private:
    std::FILE* out_;
    std::string label_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_ready_{};
    double position_ = 0.0;
    int last_tenth_ = -1;
    bool terminal_;
    bool drawn_ = false;
};
