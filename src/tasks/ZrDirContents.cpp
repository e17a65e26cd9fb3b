#include "tasks/ZrDirContents.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each level holds a descriptor open: a bound keeps a planted deep tree from
// using them all up (what lies deeper stays, and the result says so).
constexpr int kMaxDepth = 64;

std::vector<std::string> EntryNames(int dirFd, bool& ok)
{
    std::vector<std::string> names;
    // A description of its own, so that reading moves no offset of dirFd.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) {
        if (listFd >= 0)
            ::close(listFd);
        ok = false;
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool RemoveContents(int dirFd, int depth)
{
    bool ok = true;
    // Listed first, removed after: no entry is skipped by removing while
    // reading.
    for (const std::string& name : EntryNames(dirFd, ok)) {
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        int flags = 0;
        if (S_ISDIR(st.st_mode)) {
            const int sub =
                depth < kMaxDepth ? ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = RemoveContents(sub, depth + 1) && ok;
            ::close(sub);
            flags = AT_REMOVEDIR;
        }
        if (::unlinkat(dirFd, name.c_str(), flags) != 0 && errno != ENOENT)
            ok = false;
    }
    return ok;
}

} // namespace

bool ZrRemoveDirectoryContents(int dirFd)
{
    return RemoveContents(dirFd, 0);
}
