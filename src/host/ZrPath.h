// Paths and file-system operations of the core utility library.
#pragma once

#include "ZrCoreExport.h"

#include <string>

class TZrProgressHandler;

// A file-system path. Both "/" and "\" separate its parts; the system form
// uses "/" only, so "ParProcTasks\0x1A.xml" names a file in a directory.
class ZRCOREUTILS_EXPORT TZrPath {
public:
    TZrPath() = default;
    TZrPath(const char* path);
    TZrPath(const std::string& path);

    // Joins two paths with exactly one separator between them.
    TZrPath operator/(const TZrPath& other) const;

    // The path for the operating system: "\" turned into "/".
    const std::string& toSysStr() const noexcept { return sys_; }
    bool empty() const noexcept { return sys_.empty(); }

    // Last part of the path (after the last separator), and all before it
    // (without a final separator).
    std::string FileName() const;
    TZrPath Parent() const;

    bool operator==(const TZrPath& other) const noexcept { return sys_ == other.sys_; }
    bool operator!=(const TZrPath& other) const noexcept { return sys_ != other.sys_; }

private:
    std::string sys_;
};

// True when `path` names an existing regular file (following links).
ZRCOREUTILS_EXPORT bool ZrFileExists(const TZrPath& path);
// True when `path` names an existing directory (following links).
ZRCOREUTILS_EXPORT bool ZrDirExists(const TZrPath& path);
// Creates the directory with any missing parents; true when it exists after.
ZRCOREUTILS_EXPORT bool ZrCreateDirectory(const TZrPath& path);
// Deletes a file (never a directory); true when it was deleted.
ZRCOREUTILS_EXPORT bool ZrDeleteFile(const TZrPath& path);
ZRCOREUTILS_EXPORT bool ZrIsAbsolutePath(const TZrPath& path);
// Removes the directory's contents (when `recursive`) and then the directory
// itself (when `removeSelf`). Links inside are removed, never followed; a
// `path` that is a link (with or without a final separator) is not a
// directory here, and nothing is removed. True when nothing that was to go
// is left.
ZRCOREUTILS_EXPORT bool ZrRemoveDirectoryEx(const TZrPath& path, bool recursive, bool removeSelf,
                                            TZrProgressHandler* progress = nullptr);
