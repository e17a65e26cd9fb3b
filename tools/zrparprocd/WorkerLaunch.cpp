/*
 * Turns a task's Exe and ExeParams into the program file and argv the client runs, or into a
 * refusal reason. ZrPlanWorkerCommand settles the program first: used as given when absolute,
 * found in PATH, or refused. Only with an allow-list does it resolve the real path, test it
 * against each allowed directory's real path and against the system programs, and then run that
 * real path. argv is built last, from the Exe, the split parameters and the task reference.
 */
#include "WorkerLaunch.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsExecutableFile(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file counts; access checks
    // execute permission with the daemon's real IDs.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The first PATH entry holding an executable `name`; empty when none does.
std::string FindInPath(const std::string& name, const std::string& path)
{
    std::size_t start = 0;
    // The <= lets the loop take the entry after the last colon: "/bin:/usr/bin" tries /bin/name,
    // then /usr/bin/name, and a trailing ":" yields an empty entry that is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/')
            continue;
        if (dir.back() != '/')
            dir += '/';
        if (IsExecutableFile(dir + name))
            return dir + name;
    }
    return {};
}

// realpath(3) as a string; empty with errno set on failure.
std::string RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool IsInside(const std::string& file, const std::string& dir)
{
    if (dir == "/")
        return true;
    // The character after the prefix must be a slash, so "/opt/ab/x" is not inside "/opt/a", and
    // the directory itself is not inside itself.
    return file.size() > dir.size() && file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

} // namespace

std::string ZrTaskReference(unsigned int taskId)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(taskId));
    return text;
}

bool ZrPlanWorkerCommand(const TZrWorkerLaunchInput& input, TZrWorkerCommand& command, std::string& reason)
{
    if (input.exe.empty()) {
        reason = "the task names no executable";
        return false;
    }
    std::string program = input.exe;
    if (program[0] != '/') {
        if (program.find('/') != std::string::npos) {
            reason = "executable " + program + " is a relative path: give an absolute path or a name found in PATH";
            return false;
        }
        program = FindInPath(input.exe, input.path);
        if (program.empty()) {
            reason = "executable " + input.exe + " not found in PATH";
            return false;
        }
    }

    if (!input.allowedDirs.empty()) {
        const std::string real = RealPath(program);
        if (real.empty()) {
            reason = "cannot start " + program + ": " + std::strerror(errno);
            return false;
        }
        bool allowed = false;
        for (const std::string& dir : input.allowedDirs) {
            // Both sides are resolved, so links on either side compare as the same place; a
            // directory that cannot be resolved allows nothing, and the loop goes on.
            const std::string realDir = RealPath(dir);
            allowed = allowed || (!realDir.empty() && IsInside(real, realDir));
        }
        if (!allowed) {
            reason = "executable " + real + " is outside the allowed directories";
            return false;
        }
        // The start-time check (ExeDirCheck.h) found none of the system's
        // own programs in the directories; this catches one put there since,
        // by hard link or under its own name.
        struct stat st {};
        const std::string systemProgram = input.systemPrograms && stat(real.c_str(), &st) == 0
                                              ? input.systemPrograms->Match(st, real.substr(real.find_last_of('/') + 1))
                                              : std::string();
        if (!systemProgram.empty()) {
            reason =
                "executable " + real + " is " + systemProgram + ", the system's own program: a task may not run it";
            return false;
        }
        // What was checked is what runs, even if a link changes afterwards.
        program = real;
    }

    command.program = program;
    command.argv.clear();
    // argv[0] keeps the Exe as the task gave it, a bare name staying bare, even when program is
    // the resolved absolute path.
    command.argv.push_back(input.exe);
    for (const QString& arg :
         QProcess::splitCommand(QString::fromUtf8(input.exeParams.data(), static_cast<int>(input.exeParams.size()))))
        command.argv.push_back(arg.toUtf8().toStdString());
    command.argv.push_back(ZrTaskReference(input.taskId));
    return true;
}
