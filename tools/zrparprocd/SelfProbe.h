// The client's probe of its own directories: can it still write there?
//
// After a start fails because of this computer (ComputerFault.h), and at
// every start of the daemon, a small file is written into each directory
// (the tasks directory, the output-log directory, the supervisor's work
// root), synced and removed. A failure drains the computer; it comes back
// once the probe passes again, tried at a backoff (TZrProbeBackoff).
#pragma once

#include <chrono>
#include <string>
#include <vector>

// Empty when every directory passes; otherwise what failed first, with the
// system's error text ("cannot write into /x/ParProcTasks/: No space left on
// device").
std::string ZrProbeDirectories(const std::vector<std::string>& dirs);

// When to probe again: 1 s after the first failure, each wait twice the one
// before, at most 5 minutes.
class TZrProbeBackoff {
public:
    static constexpr std::chrono::milliseconds First{1000};
    static constexpr std::chrono::milliseconds Longest{300000};

    // The wait before the next probe; each call doubles the next one.
    std::chrono::milliseconds Next();
    void Reset() { next_ = First; }

private:
    std::chrono::milliseconds next_ = First;
};
