// The line protocol between a worker process and the client that started it.
//
// The client hands the worker one end of a stream socket as an inherited file
// descriptor whose number is in the environment variable ZR_TASK_CHANNEL_FD;
// the task's ID is in ZR_TASK_ID. Each message is one line ending in "\n":
//
//     worker -> client   progress F    F a fraction 0..1 written with "." and
//                                      four decimals ("progress 0.2500")
//                        message TEXT  a progress message for the task's log
//                        log TEXT      a log message for the task's log
//                        state N       a TZrParProcTask::TState number
//     client -> worker   command N     a TZrParProcTask::TTaskRunCommand number
//
// In TEXT a backslash is written "\\", a line feed "\n" and a carriage return
// "\r", so no text can end a line early or forge one; every other byte goes
// as it is. Numbers never depend on the locale.
#pragma once

#include "ZrParProcS_export.h"

#include <string>

constexpr char ZrTaskChannelFdEnv[] = "ZR_TASK_CHANNEL_FD";
constexpr char ZrTaskIdEnv[] = "ZR_TASK_ID";

// One line of the protocol, as plain fields.
struct TZrTaskChannelLine {
    enum TKind { Invalid, Progress, Message, Log, State, Command };
    TKind Kind = Invalid;
    double Fraction = 0.0; // Progress
    int Number = 0;        // State, Command
    std::string Text;      // Message, Log (unescaped)
};

// The line with its final "\n"; an empty string for an Invalid line. A
// Progress fraction is clamped to 0..1 (NaN gives 0).
ZRPARPROCS_EXPORT std::string ZrTaskChannelFormat(const TZrTaskChannelLine& line);
// A line without its "\n". Anything that is not exactly one of the forms
// above (unknown word, a number with trailing junk, a fraction outside 0..1)
// gives Kind Invalid. A backslash before any other byte is kept as it is.
ZRPARPROCS_EXPORT TZrTaskChannelLine ZrTaskChannelParse(const std::string& line);
