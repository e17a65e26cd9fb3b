// A worker for the tests of the client's worker handling. It reads its task
// (the last argument) with Init, then runs the actions given before it, in
// order; any other argument is ignored, so tests can pass arbitrary text.
//
//   --argv-to FILE       every argument, each followed by a NUL byte
//   --times-to FILE      appends "start ID US" now and "end ID US" when the
//                        actions are done (US: microseconds, monotonic clock)
//   --copy-task-file FILE the bytes of the task's parameter file
//   --context-to FILE    lines: working directory, ZR_HOME, task name, task
//                        ID, whether a channel is attached (1/0)
//   --identity-to FILE   lines: its uid, ZR_HOME, ZR_TASK_ATTEMPT
//   --progress P MIN MAX ReportProgressPos
//   --message TEXT       ReportProgressMessage
//   --log TEXT           ReportLogMessage
//   --flood COUNT BYTES  COUNT messages of BYTES bytes each, as fast as the
//                        channel takes them
//   --state N            ReportState
//   --print N            N bytes to stdout: 'a' + i % 26 for byte i
//   --stderr TEXT        TEXT to stderr
//   --sleep MS
//   --until-stop MS      waits for the Stop command, then logs "stop received";
//                        exit status 9 if it does not come within MS
//   --ignore-term        SIGTERM is ignored from here on
//   --grandchild FILE    starts a child that writes its PID to FILE and waits
//                        for a signal; goes on once the file is there
//   --exit N
//   --exit-on-attempt A N  exits with N when it runs as attempt A
//                        (ZR_TASK_ATTEMPT), goes on otherwise
//   --raise SIGNAL
#include <ZrParProcReportingWorkTask.h>
#include <ZrParProcS.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void WriteFileAtomically(const std::string& path, const std::string& bytes)
{
    const std::string temp = path + ".part";
    std::ofstream(temp, std::ios::binary) << bytes;
    std::rename(temp.c_str(), path.c_str());
}

std::string Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Returns once the child has written its PID, so that the test always finds
// it, however soon the worker ends afterwards.
void StartGrandchild(const std::string& pidFile)
{
    if (fork() == 0) {
        WriteFileAtomically(pidFile, std::to_string(getpid()));
        for (;;)
            pause();
    }
    for (int i = 0; i < 5000 && access(pidFile.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool WaitForStop(TZrParProcReportingWorkTask& task, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (task.GetTaskRunCommand() == TZrParProcTask::Stop)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// One line appended whole, so that workers sharing the file do not mix.
void AppendTime(const std::string& file, const char* what, unsigned int id)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string line = std::string(what) + " " + std::to_string(id) + " " +
                             std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000) + "\n";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        close(fd);
    }
}

int Run(int argc, char** argv, TZrParProcReportingWorkTask& task)
{
    std::string timesFile;
    struct TEndTime {
        std::string& file;
        unsigned int id;
        ~TEndTime()
        {
            if (!file.empty())
                AppendTime(file, "end", id);
        }
    } endTime{timesFile, task.GetID()};
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string action = argv[i];
        const auto next = [&]() -> std::string { return i + 2 < argc ? argv[++i] : ""; };
        if (action == "--argv-to") {
            const std::string file = next();
            std::string all;
            for (int k = 0; k < argc; ++k)
                all.append(argv[k]).push_back('\0');
            WriteFileAtomically(file, all);
        } else if (action == "--times-to") {
            timesFile = next();
            AppendTime(timesFile, "start", task.GetID());
        } else if (action == "--copy-task-file") {
            const std::string file = next();
            std::ifstream in(std::string(argv[argc - 1]) + ".xml", std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            WriteFileAtomically(file, bytes.str());
        } else if (action == "--context-to") {
            const std::string file = next();
            char cwd[4096] = "";
            if (!getcwd(cwd, sizeof cwd))
                cwd[0] = '\0';
            WriteFileAtomically(file, std::string(cwd) + "\n" + Env("ZR_HOME") + "\n" + task.GetName() + "\n" +
                                          std::to_string(task.GetID()) + "\n" + (task.HasChannel() ? "1" : "0") + "\n");
        } else if (action == "--identity-to") {
            const std::string file = next();
            WriteFileAtomically(file, std::to_string(getuid()) + "\n" + Env("ZR_HOME") + "\n" + Env("ZR_TASK_ATTEMPT") +
                                          "\n");
        } else if (action == "--progress") {
            const double position = std::atof(next().c_str());
            const double min = std::atof(next().c_str());
            task.ReportProgressPos(position, min, std::atof(next().c_str()));
        } else if (action == "--message") {
            task.ReportProgressMessage(next());
        } else if (action == "--log") {
            task.ReportLogMessage(next());
        } else if (action == "--flood") {
            const long count = std::atol(next().c_str());
            const std::string text(static_cast<std::size_t>(std::atol(next().c_str())), 'm');
            for (long k = 0; k < count; ++k)
                task.ReportProgressMessage(text);
        } else if (action == "--state") {
            task.ReportState(static_cast<TZrParProcTask::TState>(std::atoi(next().c_str())));
        } else if (action == "--print") {
            const long count = std::atol(next().c_str());
            std::string bytes(static_cast<std::size_t>(count), '\0');
            for (long k = 0; k < count; ++k)
                bytes[static_cast<std::size_t>(k)] = static_cast<char>('a' + k % 26);
            std::cout << bytes << std::flush;
        } else if (action == "--stderr") {
            std::cerr << next() << std::flush;
        } else if (action == "--sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next().c_str())));
        } else if (action == "--until-stop") {
            if (!WaitForStop(task, std::atoi(next().c_str())))
                return 9;
            task.ReportLogMessage("stop received");
        } else if (action == "--ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (action == "--grandchild") {
            StartGrandchild(next());
        } else if (action == "--exit") {
            return std::atoi(next().c_str());
        } else if (action == "--exit-on-attempt") {
            const std::string attempt = next();
            const int code = std::atoi(next().c_str());
            if (Env("ZR_TASK_ATTEMPT") == attempt)
                return code;
        } else if (action == "--raise") {
            std::raise(std::atoi(next().c_str()));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: " << argv[0] << " [actions...] <task reference>\n";
        return 2;
    }
    Init_ZrParProcS();
    int code = 0;
    {
        TZrParProcReportingWorkTask task;
        try {
            task.Init(argv[argc - 1]);
            code = Run(argc, argv, task);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            code = 1;
        }
    }
    Deinit_ZrParProcS();
    return code;
}
