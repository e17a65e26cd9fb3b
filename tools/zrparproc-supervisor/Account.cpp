/*
 * Looks up a worker's account with the reentrant getpwnam_r and refuses it in a fixed order: no
 * entry, uid 0, the supervisor's own uid when it can set uids, any other uid when it cannot, and a
 * uid below minUid. Only an account that passes every rule gets its name, ids, home and
 * supplementary groups filled in.
 */
#include "Account.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>

bool ZrLookUpAccount(const std::string& name, const TZrAccountRules& rules, TZrAccount& account, std::string& reason)
{
    // The buffer is a fixed 16 KiB. A larger entry makes getpwnam_r fail with ERANGE, which is
    // reported as no account with that error.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An empty name counts as not found without calling getpwnam_r.
    const int error = name.empty() ? ENOENT : getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (!found) {
        // Not found (ENOENT, or error 0 with no entry) gives only "no account"; any other error is
        // appended.
        reason = "no account " + name + (error && error != ENOENT ? std::string(": ") + std::strerror(error) : "");
        return false;
    }
    const std::string uidText = " (uid " + std::to_string(found->pw_uid) + ")";
    if (found->pw_uid == 0) {
        reason = "account " + name + uidText + " is the superuser: workers never run as root";
        return false;
    }
    if (rules.canSetUid && found->pw_uid == rules.ownUid) {
        reason = "account " + name + uidText + " is the supervisor's own";
        return false;
    }
    if (!rules.canSetUid && found->pw_uid != rules.ownUid) {
        reason =
            "account " + name + uidText + " is not the supervisor's own, and it lacks CAP_SETUID to run as another";
        return false;
    }
    if (found->pw_uid < rules.minUid) {
        reason = "account " + name + uidText + " is below the lowest allowed uid " + std::to_string(rules.minUid);
        return false;
    }
    account.name = found->pw_name;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    account.home = found->pw_dir ? found->pw_dir : "/";
    // When the array is too small, getgrouplist returns -1 and sets count to the number needed,
    // and the vector is regrown to twice that. For 100 groups, the first call fails with count
    // 100, the vector grows to 200, the second call succeeds, and the resize keeps 100.
    int count = 64;
    account.groups.assign(count, 0);
    while (getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) < 0 && count < 65536)
        account.groups.assign(static_cast<std::size_t>(count) * 2, 0);
    account.groups.resize(static_cast<std::size_t>(count));
    return true;
}
