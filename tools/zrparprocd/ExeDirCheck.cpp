/*
 * Checks an --exe-dir before the daemon starts by walking the real directory tree and stopping at
 * the first entry it must refuse. ZrCheckExeDir resolves the path, opens it, and hands the
 * descriptor to Walk. Walk recurses through subdirectories and shares one TWalk record across all
 * levels: the program list, a running entry count and the first problem found. The caller reads
 * only that problem, so every failure, whether a system program, a bound passed or an unreadable
 * entry, ends the whole walk with one reason.
 */
#include "ExeDirCheck.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by every level of the recursion, so the entry bound applies to the whole tree, not to
// each directory.
struct TWalk {
    const TZrSystemPrograms& programs;
    long entries = 0;
    std::string problem; // set on the first refusal
};

// Walks the directory open on `fd` (taken over), shown as `path`.
bool Walk(int fd, const std::string& path, int depth, TWalk& walk)
{
    const auto closeDir = [](DIR* open) { closedir(open); };
    // From here the DIR owns `fd`, and closedir releases it on every return.
    std::unique_ptr<DIR, decltype(closeDir)> dir(fdopendir(fd), closeDir);
    if (!dir) {
        walk.problem = "cannot be checked: " + path + ": " + std::strerror(errno);
        // fdopendir failed, so nothing owns the descriptor yet and it is closed here.
        close(fd);
        return false;
    }
    // readdir returns null both at the end and on an error; errno is cleared so the check after
    // the loop can tell the two apart.
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string entryPath = path + "/" + name;
        if (++walk.entries > kExeDirMaxEntries) {
            walk.problem = "holds more than " + std::to_string(kExeDirMaxEntries) + " entries to check";
            return false;
        }
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW describes the link itself, so a link is matched as a link and never
        // taken for its target.
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.problem = "cannot be checked: " + entryPath + ": " + std::strerror(errno);
            return false;
        }
        if (const std::string program = walk.programs.Match(st, name); !program.empty()) {
            walk.problem = "holds " + program + " (the system's own program) as " + entryPath + "; " +
                           TZrSystemPrograms::Danger(program);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // The top directory is depth 0, so a subdirectory that would be depth 17 is refused
            // rather than walked.
            if (depth + 1 > kExeDirMaxDepth) {
                walk.problem = "is deeper than " + std::to_string(kExeDirMaxDepth) + " levels to check at " + entryPath;
                return false;
            }
            // O_NOFOLLOW also refuses a directory swapped for a link between the fstatat and this
            // open.
            const int sub = openat(dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                walk.problem = "cannot be checked: " + entryPath + ": " + std::strerror(errno);
                return false;
            }
            if (!Walk(sub, entryPath, depth + 1, walk))
                return false;
        }
        // fstatat and the recursive walk may have set errno; it is cleared again before the next
        // readdir.
        errno = 0;
    }
    if (errno != 0) {
        walk.problem = "cannot be checked: " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool ZrCheckExeDir(const std::string& dir, const TZrSystemPrograms& programs, std::string& reason)
{
    // The allow-list compares real paths, so the real directory is walked.
    std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
    const int fd = real ? open(real.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    TWalk walk{programs, 0, {}};
    if (fd < 0)
        walk.problem = std::string("cannot be checked: ") + std::strerror(errno);
    else
        Walk(fd, std::string(real.get()) == "/" ? std::string() : std::string(real.get()), 0, walk);
    if (walk.problem.empty())
        return true;
    reason = "--exe-dir " + dir + " " + walk.problem + ". Give --exe-dir a directory of workers only.";
    return false;
}
