// File streams of the core utility library.
#pragma once

#include "ZrCoreExport.h"
#include "ZrFileTrust.h"
#include "ZrPath.h"

#include <cstddef>
#include <string>

// Open modes.
enum : unsigned {
    // Create or replace for writing. The bytes go to a temporary file in the
    // same directory, which Close() renames over the target: the target is
    // never seen partly written, and a stream destroyed without a successful
    // Close() leaves it as it was.
    ZrFileModeWrite = 9,
    // Read an existing file.
    ZrFileModeRead = 10,
};

// Share mode that lets every other user at the file.
constexpr unsigned ZrFileShareAll = 0xFFFFFFFFu;

// Permissions for a settings file that others must not be able to change: a
// new file is made 0644 less the umask, a replaced file keeps its mode less
// write for group and others.
constexpr int ZrFilePermsNotWritableByOthers = -2;

class ZRCOREUTILS_EXPORT TZrFileStream {
public:
    // Throws std::runtime_error naming the file and the system's reason when
    // it cannot be opened. `permissions` (write mode only) gives the new
    // file's mode bits from its first byte on; -1 keeps the mode of the file
    // being replaced, or makes the usual one for a new file.
    TZrFileStream(const TZrPath& path, unsigned mode, unsigned share, int permissions = -1);
    // Read mode, for a file that must keep `rule`: throws std::runtime_error
    // with the check's problem (ZrFileTrust.h) when it is missing, unreadable
    // or untrusted.
    TZrFileStream(const TZrPath& path, TZrFileTrust rule);
    ~TZrFileStream();
    TZrFileStream(const TZrFileStream&) = delete;
    TZrFileStream& operator=(const TZrFileStream&) = delete;

    // Appends bytes (write mode). False, and the stream failed, when the
    // system refuses them.
    bool Write(const void* data, std::size_t size) noexcept;
    bool Write(const std::string& bytes) noexcept { return Write(bytes.data(), bytes.size()); }

    // Reads everything from the current position to the end (read mode).
    // Throws std::runtime_error naming the file on a read error.
    std::string ReadAll();

    // Write mode: flushes the temporary file to disk and renames it over the
    // target; true when the target now holds exactly what was written.
    // Read mode: closes the file; true. A second call returns the first
    // call's result.
    bool Close() noexcept;

    const TZrPath& Path() const noexcept { return path_; }
    unsigned Mode() const noexcept { return mode_; }
    bool Failed() const noexcept { return failed_; }

private:
    void OpenForWriting(int permissions);
    void Discard() noexcept;

    TZrPath path_;
    std::string temp_;
    std::string buffer_;
    unsigned mode_;
    int fd_ = -1;
    // The size of a file opened for reading, as it was then: ReadAll's
    // first guess.
    std::size_t sizeAtOpen_ = 0;
    bool failed_ = false;
    bool closed_ = false;
    bool result_ = false;
};

// Removes the temporary files that writers of `target` left beside it and
// that no process will finish any more: their writer's process is gone. Only
// this user's own regular files of exactly the temporary name form, never
// through a link. Returns how many went; never throws.
ZRCOREUTILS_EXPORT std::size_t ZrRemoveStaleTempFiles(const TZrPath& target) noexcept;
