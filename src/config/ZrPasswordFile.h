// The password file, beyond what the configuration object offers.
#pragma once

#include <string>

// True when the password file already holds exactly `password`, is a regular
// file of this user and readable by no one else: writing it again would
// change nothing.
bool ZrPasswordFileHolds(const std::string& password);
