// The system's own programs, which no task may run: zrparprocd, zrparproc,
// zrparproc-monitor and zrparproc-supervisor.
//
// A worker runs with the daemon's account and so with its credentials (its
// settings root and the password in it). Given one of these programs, a task
// could start a daemon of its own (without an allow-list), or act with the
// daemon's login through the tool. So the allow-list (--exe-dir) must hold
// none of them.
//
// They are known by their files, compared by (device, inode): the daemon's
// own executable (/proc/self/exe) and the four programs found beside it and
// in the installed bin directory. That catches the files themselves and their
// hard links under any name. A regular file named like one of them counts
// too. A copy under another name is a different file and is not caught: the
// real fix is that workers hold no credentials (docs/supervisor.md).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct TZrSystemProgram {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // which of the four
};

class TZrSystemPrograms {
public:
    // The four programs beside `ownExe` (the running daemon, whose file
    // counts as zrparprocd whatever its name: "/proc/self/exe" names the very
    // file that runs, even if its path was replaced since) and in
    // `installBinDir`.
    static TZrSystemPrograms Find(const std::string& ownExe, const std::string& installBinDir);

    // The program that the file of `st`, named `name` (its last path
    // component), is; empty when it is none of them.
    std::string Match(const struct stat& st, const std::string& name) const;

    // Why a task must not have the program `name` (one of the four).
    static std::string Danger(const std::string& name);

    const std::vector<TZrSystemProgram>& Programs() const { return programs_; }

private:
    void Add(const std::string& path, const std::string& name);
    std::vector<TZrSystemProgram> programs_;
};
