// A hard deadline for a command that waits on a peer which may never answer
// (a database server that accepted the connection and fell silent). A
// watchdog thread ends the whole process when the deadline passes: the
// blocked call cannot be interrupted any other way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TZrDeadline {
public:
    // When `limit` passes before this object is destroyed, writes
    // "zrparproc: " and `message` to stderr and ends the process with
    // `exitCode`, without running destructors or flushing stdout's buffer
    // (a half-written line is better lost than shown as complete).
    TZrDeadline(std::chrono::milliseconds limit, std::string message, int exitCode);
    ~TZrDeadline();
    TZrDeadline(const TZrDeadline&) = delete;
    TZrDeadline& operator=(const TZrDeadline&) = delete;

private:
    void Watch(std::chrono::steady_clock::time_point end);

    std::string line_;
    int exitCode_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread watchdog_;
};
