// The daemon's end of zrparproc-supervisor: starts it, sends requests and
// reads its events (see SupervisorProtocol.h). Qt-free; one thread at a time.
#pragma once

#include "SupervisorProtocol.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class TZrSupervisorClient {
public:
    TZrSupervisorClient() = default;
    // Takes over `fd`, the daemon's end of the socketpair.
    explicit TZrSupervisorClient(int fd) : Fd(fd) {}
    ~TZrSupervisorClient();
    TZrSupervisorClient(const TZrSupervisorClient&) = delete;
    TZrSupervisorClient& operator=(const TZrSupervisorClient&) = delete;

    // Starts `argv` (argv[0] a path: the supervisor, or a launcher that ends
    // in it) with its end of a new socketpair on ZrSupervisorSocketFd; false
    // with `error` set when it could not be started. The process is the
    // caller's child: reap it after Close().
    bool Launch(const std::vector<std::string>& argv, std::string& error);

    bool Start(const TZrSupervisorStart& start, int stdoutFd, int stderrFd, int channelFd, std::string& error);
    bool Signal(std::uint32_t taskId, int signal, std::string& error);
    bool StopAll(std::string& error);
    // `deadline`: CLOCK_BOOTTIME nanoseconds, when every worker gets
    // SIGTERM (0 for none); `graceMs` later, SIGKILL.
    bool Lease(std::uint64_t deadline, std::uint32_t graceMs, std::string& error);

    enum TRead { Event, NoEvent, Closed };
    // Waits up to `timeoutMs` (-1: for ever) for one event. Closed also for a
    // message that is not an event.
    TRead ReadEvent(TZrSupervisorEvent& event, int timeoutMs);

    // Closing the daemon's end makes the supervisor kill every worker and exit.
    void Close();
    int Descriptor() const { return Fd; }
    pid_t Pid() const { return Process; }

private:
    bool Send(const std::string& bytes, const int* fds, int fdCount, std::string& error);
    int Fd = -1;
    pid_t Process = -1;
};
