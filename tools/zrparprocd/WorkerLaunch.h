// What the client executes for a task: the program file and its arguments.
//
// The arguments are the task's Exe as given, then its ExeParams split the way
// QProcess::splitCommand splits them (spaces separate; double quotes group,
// and three double quotes in a row stand for one literal quote; no shell, so
// ";", "|", "$(...)" and the like are plain text), then the task's reference
// "0x%llX" (its parameter file's name without ".xml") last.
//
// The program: an absolute Exe is used as it is; a bare name ("worker") is
// looked up in the client's PATH (empty and relative PATH entries are
// skipped: they would name places inside the tasks directory); a relative
// path with a "/" is refused, since nothing sensible anchors it. With an
// allow-list, the program's real path (symbolic links resolved) must lie
// inside one of the listed directories, and that real path is what runs;
// with an allow-list, the system's own programs (SystemPrograms.h) are
// refused too, by file and by name. Without one any program may run, so
// refusing them would guard nothing.
#pragma once

#include "SystemPrograms.h"

#include <string>
#include <vector>

struct TZrWorkerCommand {
    std::string program;           // the file to execute
    std::vector<std::string> argv; // argv[0] is the Exe as given
};

struct TZrWorkerLaunchInput {
    std::string exe;
    std::string exeParams;
    unsigned int taskId = 0;
    std::string path;                                  // the client's PATH
    std::vector<std::string> allowedDirs;              // empty: any directory
    const TZrSystemPrograms* systemPrograms = nullptr; // refused with an allow-list
};

// "0x1F" for 31: the task's parameter file without ".xml".
std::string ZrTaskReference(unsigned int taskId);

// The command for the task, or false with `reason` set ("executable ... not
// found in PATH", "... is outside the allowed directories", ...). A program
// that does not exist is only refused here when it has to be looked up or
// checked against the allow-list; otherwise starting it reports that.
bool ZrPlanWorkerCommand(const TZrWorkerLaunchInput& input, TZrWorkerCommand& command, std::string& reason);
