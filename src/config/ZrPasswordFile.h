// The password file, beyond what the configuration object offers.
#pragma once

#include <ZrPath.h>

#include <string>

// Where the password file is, asked afresh.
TZrPath ZrPasswordFilePath();

// True when the password file already holds exactly `password`, is a regular
// file of this user and readable by no one else: writing it again would
// change nothing.
bool ZrPasswordFileHolds(const std::string& password);

// Why an existing password file must not be replaced: it cannot be read, or
// it is not trusted (ZrFileTrust.h; its size alone is no reason, a file too
// large to be read is no password file worth keeping). Empty when it may be
// replaced or there is none.
std::string ZrPasswordFileKeptBecause();

enum class TZrPasswordWrite { Written, Failed, Refused };

// Stores `password` under the lock beside the file. Refused (logged, file
// untouched) when ZrPasswordFileKeptBecause() gives a reason; Failed (logged
// as "Failed to write password") when it cannot be written. With
// `onlyIfMissing` a file that appeared meanwhile is left as it is (Written).
TZrPasswordWrite ZrStorePassword(const std::string& password, bool onlyIfMissing);
