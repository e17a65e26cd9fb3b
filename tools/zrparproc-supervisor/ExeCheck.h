// The allow-list of programs: the supervisor's own --exe-dir directories.
//
// Every directory and its parents, each directory on the way to the program
// and the program itself must be owned by root (or by the supervisor's uid
// when it runs workers only as itself) and be writable by no group or other
// (a directory with the sticky bit, such as /tmp, excepted), so that no
// worker's account can swap what another account's task runs.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class TZrExeDirs {
public:
    // `trustedUid`: besides root, the owner allowed (-1 for root only).
    bool Add(const std::string& dir, uid_t trustedUid, std::string& reason);
    bool Empty() const { return Dirs.empty(); }

    // An O_PATH descriptor (close-on-exec) of the regular file `exe`, an
    // absolute path below one of the directories, opened one component at a
    // time without following links; -1 with `reason` set otherwise. Exec
    // through this descriptor runs exactly what was checked.
    int Open(const std::string& exe, std::string& reason) const;

private:
    struct TDir {
        std::string path; // real path, no trailing "/"
        int fd;
    };
    std::vector<TDir> Dirs;
    uid_t TrustedUid = static_cast<uid_t>(-1);
};
