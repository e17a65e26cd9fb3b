// The fork/exec of a worker, with everything the child needs set up between
// the two (see WorkerProcess.h for what the worker gets).
#pragma once

#include "WorkerLaunch.h"

#include <string>
#include <sys/types.h>

struct TZrSpawnedWorker {
    pid_t pid = -1;
    int outputFd = -1;  // read end of the worker's stdout and stderr, non-blocking
    int channelFd = -1; // the client's end of the report channel, non-blocking
    // Not started because of this computer (ComputerFault.h): the errno.
    int computerFault = 0;
};

// The started worker, or pid -1 with `reason` set when it could not be
// started ("cannot start /bin/x: No such file or directory"), and
// `computerFault` set when that was the computer's fault; a child that
// failed before exec has been reaped. All returned descriptors are
// close-on-exec.
// The worker's environment is the client's own with ZR_HOME (`home`, unless
// empty), ZR_TASK_ID, ZR_TASK_ATTEMPT and ZR_TASK_CHANNEL_FD set.
TZrSpawnedWorker ZrSpawnWorker(const TZrWorkerCommand& command, const std::string& workDir, const std::string& home,
                               unsigned int taskId, unsigned int attempt, std::string& reason);
