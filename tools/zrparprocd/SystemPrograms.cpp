/*
 * Collects the system's own program files as (device, inode) pairs and says whether a given stat
 * result is one of them. Find adds the daemon's executable first, then each of the four names in
 * the directory of its resolved path and in the install bin directory. Add keeps only existing
 * regular files that are not yet known. Match compares file identity first and falls back to the
 * bare name.
 */
#include "SystemPrograms.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace {

const char* const kNames[] = {"zrparprocd", "zrparproc", "zrparproc-monitor", "zrparproc-supervisor"};

std::string DirOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    // "/usr/bin/zrparprocd" gives "/usr/bin", "/zrparprocd" gives "/", and a name without a slash
    // gives empty, which Find skips.
    return slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

TZrSystemPrograms TZrSystemPrograms::Find(const std::string& ownExe, const std::string& installBinDir)
{
    TZrSystemPrograms found;
    found.Add(ownExe, "zrparprocd");
    std::unique_ptr<char, decltype(&std::free)> real(realpath(ownExe.c_str(), nullptr), &std::free);
    std::vector<std::string> dirs{real ? DirOf(real.get()) : std::string()};
    if (!installBinDir.empty() && installBinDir != dirs[0])
        dirs.push_back(installBinDir);
    for (const std::string& dir : dirs)
        if (!dir.empty())
            for (const char* name : kNames)
                found.Add(dir + (dir == "/" ? "" : "/") + name, name);
    return found;
}

void TZrSystemPrograms::Add(const std::string& path, const std::string& name)
{
    struct stat st {};
    // Match with an empty name compares identity only, so a file already added is kept once, under
    // the first name it got. That covers the daemon's executable found again beside itself, and a
    // hard link.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && Match(st, {}).empty())
        programs_.push_back({st.st_dev, st.st_ino, name});
}

std::string TZrSystemPrograms::Match(const struct stat& st, const std::string& name) const
{
    if (!S_ISREG(st.st_mode))
        return {};
    for (const TZrSystemProgram& program : programs_)
        if (program.dev == st.st_dev && program.ino == st.st_ino)
            return program.name;
    for (const char* known : kNames)
        if (name == known)
            return known;
    return {};
}

std::string TZrSystemPrograms::Danger(const std::string& name)
{
    if (name == "zrparprocd")
        return "a task could start a daemon of its own through it";
    if (name == "zrparproc-supervisor")
        return "a task could start programs as other accounts through it";
    return "a task could act with the daemon's login through it";
}
