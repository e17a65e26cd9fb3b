// What runs in a forked child of the supervisor: the worker's steps between
// fork and exec, and the removal of a task's directory as its account. Both
// use async-signal-safe calls only; everything they need is made before the
// fork.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct TZrChildIdentity {
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    std::size_t groupCount;
    bool change;         // false: the supervisor runs workers as itself
    uid_t supervisorUid; // must not be regained either
};

struct TZrWorkerChildPlan {
    TZrChildIdentity identity;
    pid_t supervisorPid;
    int exeFd;  // O_PATH, checked
    int nullFd; // /dev/null for stdin
    int stdoutFd;
    int stderrFd;
    int channelFd;
    int errorFd;    // write end of the close-on-exec error pipe
    int workRootFd; // holds <account>/<task reference>/data/ParProcTasks
    const char* account;
    const char* taskRef;
    const char* taskFileName;
    const char* taskFile;
    std::size_t taskFileSize;
    char* const* argv;
    char* const* envp;
};

// Where the child failed; written with errno to the error pipe.
enum TZrChildStage : int {
    ZrStageSetup,
    ZrStageIdentity,
    ZrStageRegain,
    ZrStageCapabilities,
    ZrStageParentGone,
    ZrStageTasksRoot,
    ZrStageTaskDir,
    ZrStageTaskFile,
    ZrStageExec,
};
struct TZrChildFailure {
    TZrChildStage stage;
    int error;
};

[[noreturn]] void ZrRunWorkerChild(const TZrWorkerChildPlan& plan);

// Becomes the account, then removes <workRoot>/<account>/<taskRef> for each
// of `taskRefs` (ended by a null); exits 0 when they are all gone.
[[noreturn]] void ZrRunCleanerChild(const TZrChildIdentity& identity, int workRootFd, const char* account,
                                    const char* const* taskRefs);
