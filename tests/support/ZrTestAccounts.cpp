/*
 * Manages Unix accounts for tests, named prefix + pid + role, through useradd, userdel and pkill
 * run with std::system. Prepared prefixes live in a function-local static list. The first
 * ZrPrepareTestAccounts call registers an atexit handler and SIGINT, SIGTERM and SIGHUP handlers,
 * which remove this process's own accounts for every prefix. RemoveAccounts scans /etc/passwd and,
 * depending on staleOnly, removes either the accounts of processes that are gone or this process's
 * own.
 */
#include "ZrTestAccounts.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string>& Prefixes()
{
    static std::vector<std::string> prefixes;
    return prefixes;
}

void RemoveAccounts(const std::string& prefix, bool staleOnly)
{
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        const std::string name = line.substr(0, line.find(':'));
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // atoi reads the digits after the prefix and stops at the role letter. With prefix "zr",
        // the name "zr1234a" gives 1234. A name with no digits gives 0, which counts as stale.
        const pid_t owner = std::atoi(name.c_str() + prefix.size());
        const bool mine = owner == getpid();
        // Own accounts are skipped when only stale ones are wanted. Another process's accounts are
        // skipped while kill(owner, 0) finds that process alive.
        if (mine ? staleOnly : (owner > 0 && kill(owner, 0) == 0))
            continue;
        // A process left by a test process that died (a daemon run as the
        // account) would keep the account from going.
        std::system(("pkill -KILL -u " + name + " >/dev/null 2>&1").c_str());
        if (std::system(("userdel " + name + " >/dev/null 2>&1").c_str()) != 0)
            std::fprintf(stderr, "cannot remove test account %s\n", name.c_str());
    }
}

void RemoveOnSignal(int signal)
{
    ZrRemoveOwnTestAccounts();
    // Restoring the default action and raising again makes the process end with the signal's usual
    // status after the cleanup.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

std::string ZrTestAccountName(const std::string& prefix, char role)
{
    return prefix + std::to_string(getpid()) + role;
}

void ZrPrepareTestAccounts(const std::string& prefix)
{
    RemoveAccounts(prefix, true);
    // The handlers are installed only with the first prefix, so later prefixes do not register the
    // atexit function again.
    if (Prefixes().empty()) {
        std::atexit(ZrRemoveOwnTestAccounts);
        for (int signal : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signal, RemoveOnSignal);
    }
    Prefixes().push_back(prefix);
}

bool ZrAddTestAccount(const std::string& name, bool system)
{
    // -r makes a system account and -M creates no home directory. The ordinary account gets
    // /home/<name> as its recorded home, which is not created.
    const std::string command = system ? "useradd -r -M " + name : "useradd -M -d /home/" + name + " " + name;
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void ZrRemoveOwnTestAccounts()
{
    for (const std::string& prefix : Prefixes())
        RemoveAccounts(prefix, false);
}

passwd ZrTestAccount(const std::string& name)
{
    const passwd* entry = getpwnam(name.c_str());
    // The entry is copied by value; its string pointers still point into getpwnam's static
    // storage, which a later getpwnam call may overwrite.
    return entry ? *entry : passwd{};
}
