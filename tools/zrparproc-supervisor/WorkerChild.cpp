#include "WorkerChild.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

[[noreturn]] void Fail(int errorFd, TZrChildStage stage, int error)
{
    const TZrChildFailure failure{stage, error};
    ssize_t ignored = write(errorFd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

void ResetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &byDefault, nullptr);
}

// The account's uid and groups; no capability left in any set; neither uid 0
// nor the supervisor's uid can be taken back. Without a uid change the
// process is the supervisor's own and only drops the capabilities.
bool BecomeAccount(const TZrChildIdentity& id, TZrChildStage& stage)
{
    stage = ZrStageIdentity;
    if (id.change && (setgroups(id.groupCount, id.groups) != 0 || setresgid(id.gid, id.gid, id.gid) != 0 ||
                      setresuid(id.uid, id.uid, id.uid) != 0))
        return false;
    stage = ZrStageCapabilities;
    // The bounding set shrinks only with CAP_SETPCAP; without it, it is the
    // one the supervisor was started with (its unit leaves it empty).
    for (int cap = 0; cap <= 63 && prctl(PR_CAPBSET_READ, cap) >= 0; ++cap)
        prctl(PR_CAPBSET_DROP, cap);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 || syscall(SYS_capset, &header, none) != 0)
        return false;
    // A uid change between non-root uids keeps capabilities, so this check
    // comes after they are gone.
    stage = ZrStageRegain;
    if (setuid(0) == 0 || setgid(0) == 0 || (id.supervisorUid != id.uid && setuid(id.supervisorUid) == 0)) {
        errno = EPERM;
        return false;
    }
    return getuid() == id.uid && geteuid() == id.uid;
}

// Opens the directory `name` in `dirFd`, making it (mode 0700) when missing.
int MakeDir(int dirFd, const char* name)
{
    if (mkdirat(dirFd, name, 0700) != 0 && errno != EEXIST)
        return -1;
    return openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes `name` in `dirFd` and everything below it, never following links.
bool RemoveTree(int dirFd, const char* name, int depth)
{
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT)
        return true;
    if ((errno != EISDIR && errno != EPERM) || depth > 64)
        return false;
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    alignas(8) char buffer[2048];
    long got;
    bool removedAll = true;
    while ((got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < got;) {
            struct Entry {
                ino64_t ino;
                off64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry* entry = reinterpret_cast<const Entry*>(buffer + at);
            at += entry->reclen;
            const char* entryName = entry->name;
            if (entryName[0] == '.' && (!entryName[1] || (entryName[1] == '.' && !entryName[2])))
                continue;
            removedAll = RemoveTree(fd, entryName, depth + 1) && removedAll;
        }
        if (!removedAll)
            break;
    }
    close(fd);
    return unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

// <work root>/<account> (owned by the account and writable by it alone, made
// by it when missing), then a fresh <task ref>/data/ParProcTasks and the task
// file in it; the last directory becomes the working directory.
void MakeTaskFiles(const TZrWorkerChildPlan& plan)
{
    umask(077);
    const int root = MakeDir(plan.workRootFd, plan.account);
    struct stat st {};
    if (root < 0 || fstat(root, &st) != 0)
        Fail(plan.errorFd, ZrStageTasksRoot, errno);
    if (st.st_uid != plan.identity.uid || (st.st_mode & (S_IWGRP | S_IWOTH)))
        Fail(plan.errorFd, ZrStageTasksRoot, EPERM);
    if (!RemoveTree(root, plan.taskRef, 0)) // left behind by a supervisor that was killed
        Fail(plan.errorFd, ZrStageTaskDir, errno);
    int dir = MakeDir(root, plan.taskRef);
    for (const char* part : {"data", "ParProcTasks"})
        if (dir < 0 || (dir = MakeDir(dir, part)) < 0)
            Fail(plan.errorFd, ZrStageTaskDir, errno);
    if (fchdir(dir) != 0)
        Fail(plan.errorFd, ZrStageTaskDir, errno);
    const int file = openat(dir, plan.taskFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        Fail(plan.errorFd, ZrStageTaskFile, errno);
    for (std::size_t done = 0; done < plan.taskFileSize;) {
        const ssize_t wrote = write(file, plan.taskFile + done, plan.taskFileSize - done);
        if (wrote < 0 && errno != EINTR)
            Fail(plan.errorFd, ZrStageTaskFile, errno);
        done += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
    if (close(file) != 0)
        Fail(plan.errorFd, ZrStageTaskFile, errno);
}

} // namespace

void ZrRunWorkerChild(const TZrWorkerChildPlan& plan)
{
    ResetSignals();
    // A session and process group of its own: a stop reaches all it starts.
    if (setsid() < 0)
        Fail(plan.errorFd, ZrStageSetup, errno);

    // Out of the way of 0..3 first, so that no dup2 overwrites another.
    const int moved[] = {fcntl(plan.nullFd, F_DUPFD_CLOEXEC, 10), fcntl(plan.stdoutFd, F_DUPFD_CLOEXEC, 10),
                         fcntl(plan.stderrFd, F_DUPFD_CLOEXEC, 10), fcntl(plan.channelFd, F_DUPFD_CLOEXEC, 10)};
    for (int fd = 0; fd < 4; ++fd)
        if (moved[fd] < 0 || dup2(moved[fd], fd) != fd)
            Fail(plan.errorFd, ZrStageSetup, errno);

    TZrChildStage stage;
    if (!BecomeAccount(plan.identity, stage))
        Fail(plan.errorFd, stage, errno);
    // After the uid change, which clears it; a supervisor already gone is
    // caught by the check.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.supervisorPid)
        Fail(plan.errorFd, ZrStageParentGone, ESRCH);

    // A file size limit makes the task file fail with EFBIG, the computer's
    // fault, rather than kill the child unseen; the worker gets the default.
    struct sigaction fileSize {};
    fileSize.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &fileSize, nullptr);
    MakeTaskFiles(plan);
    fileSize.sa_handler = SIG_DFL;
    sigaction(SIGXFSZ, &fileSize, nullptr);

    // Everything above 3 closes at exec; the error pipe tells success so.
    if (syscall(SYS_close_range, 4U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        Fail(plan.errorFd, ZrStageSetup, errno);
    syscall(SYS_execveat, plan.exeFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    Fail(plan.errorFd, ZrStageExec, errno);
}

void ZrRunCleanerChild(const TZrChildIdentity& identity, int workRootFd, const char* account,
                       const char* const* taskRefs)
{
    TZrChildStage stage;
    if (!BecomeAccount(identity, stage))
        _exit(2);
    const int root = openat(workRootFd, account, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool removedAll = root >= 0;
    for (const char* const* taskRef = taskRefs; root >= 0 && *taskRef; ++taskRef)
        removedAll = RemoveTree(root, *taskRef, 0) && removedAll;
    _exit(removedAll ? 0 : 1);
}
