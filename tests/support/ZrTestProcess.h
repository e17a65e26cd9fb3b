// A program started by a test as a process of its own (a daemon), with its
// output going to a file; stopped and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class ZrTestProcess {
public:
    // Starts `argv` (argv[0] the program's path) with `env` added to the
    // test's environment ("NAME=value"), standard output and error appended
    // to `outputFile`. Fails the test when it cannot start.
    ZrTestProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& outputFile);
    // SIGKILL and reap, unless it has ended.
    ~ZrTestProcess();
    ZrTestProcess(const ZrTestProcess&) = delete;
    ZrTestProcess& operator=(const ZrTestProcess&) = delete;

    pid_t Pid() const { return pid_; }
    void Signal(int signal) const;
    // Its exit status once it has ended within `timeout`; -1 when it has not
    // (or was killed by a signal: then 128 + the signal).
    int WaitForExit(std::chrono::milliseconds timeout);
    bool Running();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Polls `done` every 20 ms until it holds (true) or `timeout` passes (false).
bool ZrWaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// `text` quoted for a POSIX shell.
std::string ZrShellQuote(const std::string& text);
