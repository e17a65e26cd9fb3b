/*
 * Reads and clears the calling thread's Linux capability sets through the raw capget and capset
 * calls and the ambient prctl. ZrDropCapabilities returns at once when nothing is held, refuses
 * unless /proc shows one thread, clears the ambient set and then the other three, and reads them
 * all back.
 */
#include "Capabilities.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A version 3 header takes two 32-bit data words per set; pid 0 names the calling thread.
bool ReadCapabilities(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool HoldsAmbient()
{
    // capget does not report the ambient set, so each capability up to CAP_LAST_CAP is asked one
    // by one.
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) > 0)
            return true;
    return false;
}

int ThreadCount()
{
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

} // namespace

bool ZrHoldsCapabilities()
{
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (!ReadCapabilities(data))
        return true; // unknown: treat as held, so that a drop is tried
    for (const auto& part : data)
        if (part.permitted || part.effective || part.inheritable)
            return true;
    return HoldsAmbient();
}

bool ZrDropCapabilities(std::string& error)
{
    if (!ZrHoldsCapabilities())
        return true;
    if (const int threads = ThreadCount(); threads != 1) {
        error = "cannot drop its capabilities with " + std::to_string(threads) + " threads running";
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Zeroed words clear the permitted, effective and inheritable sets in one capset call.
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 || syscall(SYS_capset, &header, none) != 0) {
        error = std::string("cannot drop its capabilities: ") + std::strerror(errno);
        return false;
    }
    // Both calls succeeding is checked again against all four sets.
    if (ZrHoldsCapabilities()) {
        error = "cannot drop its capabilities: some are still held";
        return false;
    }
    return true;
}
