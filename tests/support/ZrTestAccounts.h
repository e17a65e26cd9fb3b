// Unix accounts for tests that run as root: made with useradd, named
// <prefix><pid><role>, and removed on every way out (at exit, on SIGINT,
// SIGTERM and SIGHUP); those of a test process that is gone are stale and
// removed when the next one starts.
#pragma once

#include <pwd.h>
#include <string>

// "<prefix><pid><role>".
std::string ZrTestAccountName(const std::string& prefix, char role);
// Removes the stale accounts of `prefix` and arranges for this process's own
// to be removed on the way out; call once before making any.
void ZrPrepareTestAccounts(const std::string& prefix);
// useradd: a system account (below uid 1000) or an ordinary one.
bool ZrAddTestAccount(const std::string& name, bool system = false);
// Removes this process's accounts of every prepared prefix.
void ZrRemoveOwnTestAccounts();
// The account's entry, or one with pw_name null.
passwd ZrTestAccount(const std::string& name);
