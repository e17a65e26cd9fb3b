// Which errors of a start are the computer's fault rather than the task's.
//
// A start fails because of its computer when a file of its own directories
// (the task file, the output log) cannot be written, or the process cannot be
// made: no space (ENOSPC, EDQUOT), no descriptors (EMFILE, ENFILE), no memory
// or processes (ENOMEM, EAGAIN), a file too large (EFBIG), an I/O error, or a
// directory that is missing, not a directory, not accessible or read-only.
// Such a task is handed back to run elsewhere, and its computer probes itself.
// A program that cannot be executed (ENOENT, EACCES at exec) stays the task's.
#pragma once

#include <cerrno>

// An error of writing into, or entering, one of the computer's directories.
inline bool ZrIsComputerFileFault(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EFBIG:
    case EIO:
    case EROFS:
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

// An error of making a process or its pipes, or of executing a program
// found: the computer ran out of something.
inline bool ZrIsComputerProcessFault(int error)
{
    switch (error) {
    case EAGAIN:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EIO:
        return true;
    default:
        return false;
    }
}
