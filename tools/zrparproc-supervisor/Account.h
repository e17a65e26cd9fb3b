// The account a worker runs as, looked up and checked by the supervisor itself.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct TZrAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::vector<gid_t> groups; // getgrouplist: made before the fork
};

struct TZrAccountRules {
    uid_t minUid = 1000;
    bool canSetUid = false; // holds CAP_SETUID: may run as others, never as itself
    uid_t ownUid = 0;
};

// False with `reason` set: no such account, uid 0, below the minimum, the
// supervisor's own account (with CAP_SETUID), another account (without).
bool ZrLookUpAccount(const std::string& name, const TZrAccountRules& rules, TZrAccount& account, std::string& reason);
