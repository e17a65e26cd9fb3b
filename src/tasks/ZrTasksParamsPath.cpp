// The tasks directory.
#include "ZrParProcTaskFiles.h"

#include "module/ZrModuleConstants.h"
#include "tasks/ZrDirContents.h"

#include <ZrConfig.h>
#include <ZrMessage.h>
#include <ZrPath.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kCreatePattern[] = "@void ZrTasksParamsPathCreate(bool): %1";

// The directory as the system names it, without the final separator: with
// one, the system would look through a link instead of at it.
std::string SysPath(const std::string& dir)
{
    std::string path = TZrPath(dir).toSysStr();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string LinkTarget(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

// A real directory (never a link) with all it holds. Failures are not
// reported: they show when a file in it is used.
void RemoveRealDirectory(const std::string& path)
{
    // O_NOFOLLOW: should the directory have been swapped for a link since it
    // was looked at, nothing is opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    ZrRemoveDirectoryContents(fd);
    ::close(fd);
    ::rmdir(path.c_str()); // removes a directory only, never a link's target
}

// Empties what the link `path` points to, keeping the link: a tasks directory
// moved elsewhere on purpose (a bigger disk) goes on working. Only when the
// link and its target both belong to this user; otherwise throws, having
// touched nothing. A link to nothing has nothing to empty.
void EmptyThroughLink(const std::string& path, const struct stat& link)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        throw TZrMessage(kCreatePattern) << "the tasks directory " + path + " is a symbolic link to " +
                                                LinkTarget(path) + ", which cannot be opened as a directory (" +
                                                std::strerror(errno) + "); nothing was removed";
    }
    struct stat target {};
    struct stat again {};
    const uid_t me = ::geteuid();
    const bool same = ::fstat(fd, &target) == 0 && ::lstat(path.c_str(), &again) == 0 && again.st_dev == link.st_dev &&
                      again.st_ino == link.st_ino;
    if (!same || link.st_uid != me || target.st_uid != me) {
        ::close(fd);
        const std::string whose =
            !same               ? "changed while it was checked"
            : link.st_uid != me ? "belongs to another user (uid " + std::to_string(link.st_uid) + ")"
                                : "points to a directory of another user (uid " + std::to_string(target.st_uid) + ")";
        throw TZrMessage(kCreatePattern) << "the tasks directory " + path + " is a symbolic link to " +
                                                LinkTarget(path) + " that " + whose +
                                                "; it is not emptied and nothing was removed. Remove the link, " +
                                                "or make the link and its target your own";
    }
    ZrRemoveDirectoryContents(fd);
    ::close(fd);
}

} // namespace

std::string ZrGetTasksParamsPath()
{
    if (!pZrConfigData)
        throw std::runtime_error("@ZrConfigData is not initialized");
    if (!pZrConfigData->getLoaded())
        pZrConfigData->Load();

    // The data directory ends with a separator, so the two parts join as they are.
    const std::string dir = ZrGetConfigString(ZrCfgDataDir, true) + PARAM_FILE_PATH;
    // A failure to create it shows when a task file in it is opened.
    if (!ZrDirExists(TZrPath(dir)))
        ZrCreateDirectory(TZrPath(dir));
    return dir;
}

void ZrTasksParamsPathCreate(bool recreate)
{
    const std::string dir = ZrGetTasksParamsPath();
    const std::string path = SysPath(dir);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ZrCreateDirectory(TZrPath(dir));
    } else if (recreate && S_ISLNK(st.st_mode)) {
        EmptyThroughLink(path, st);
    } else if (recreate && S_ISDIR(st.st_mode)) {
        RemoveRealDirectory(path);
        ZrCreateDirectory(TZrPath(dir));
    }
}

void ZrTasksParamsPathRemove()
{
    const std::string path = SysPath(ZrGetTasksParamsPath());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISLNK(st.st_mode))
        ::unlink(path.c_str()); // the link only: what it points to is not ours to remove
    else if (S_ISDIR(st.st_mode))
        RemoveRealDirectory(path);
}
