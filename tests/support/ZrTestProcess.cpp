/*
 * Starts a child process with fork and execv, with standard input on /dev/null and standard output
 * and error appended to a file. The child is then tracked through pid_ and status_. status_ stays
 * -1 until Running() reaps the child with a non-blocking waitpid. WaitForExit polls Running
 * through ZrWaitUntil, and the destructor kills and reaps a child that is still running.
 */
#include "ZrTestProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

ZrTestProcess::ZrTestProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             const std::string& outputFile)
{
    // O_CLOEXEC closes this descriptor at exec in the child, while the dup2 copies on 1 and 2 stay
    // open.
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0) << outputFile;
    std::vector<char*> args;
    // The copies supply the non-const char* that execv and putenv take. They stay valid in the
    // child until exec replaces its image.
    std::vector<std::string> argvCopy = argv;
    for (std::string& a : argvCopy)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    pid_ = fork();
    if (pid_ == 0) {
        // The child keeps the test's environment; putenv adds each "NAME=value" entry or overrides
        // an existing one.
        for (std::string& e : envCopy)
            putenv(e.data());
        dup2(out, 1);
        dup2(out, 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        // args[0] is used as the path as given, with no PATH search.
        execv(args[0], args.data());
        // Status 127 reports an exec that failed.
        _exit(127);
    }
    if (out >= 0)
        close(out);
    EXPECT_GT(pid_, 0) << "cannot start " << argv[0];
}

ZrTestProcess::~ZrTestProcess()
{
    if (Running()) {
        kill(pid_, SIGKILL);
        WaitForExit(std::chrono::seconds(10));
    }
}

void ZrTestProcess::Signal(int signal) const
{
    // The status_ check keeps a pid that has already been reaped, and might be reused, from being
    // signalled.
    if (pid_ > 0 && status_ < 0)
        kill(pid_, signal);
}

bool ZrTestProcess::Running()
{
    if (pid_ <= 0 || status_ >= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal maps to 128 plus the signal number, as shells report it; SIGKILL (9)
        // gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

int ZrTestProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    // The outcome of ZrWaitUntil is not needed: status_ is still -1 if the child has not ended
    // within the time-out.
    ZrWaitUntil([&] { return !Running(); }, timeout);
    return status_;
}

bool ZrWaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ZrShellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
