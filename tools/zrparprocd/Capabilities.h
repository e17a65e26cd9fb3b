// The daemon holds no capability while it runs. The systemd unit hands it
// CAP_SETUID, CAP_SETGID and CAP_KILL as ambient capabilities only so that
// the worker supervisor it starts inherits them; once that has started (or
// when there is none) the daemon clears them all from itself.
#pragma once

#include <string>

// True when this thread holds any permitted, effective, inheritable or
// ambient capability.
bool ZrHoldsCapabilities();

// Clears the ambient, inheritable, permitted and effective sets. Capabilities
// belong to threads, so this is refused (false, `error` set) while the
// process has more than one thread and holds any; a process that holds none
// succeeds at once.
bool ZrDropCapabilities(std::string& error);
