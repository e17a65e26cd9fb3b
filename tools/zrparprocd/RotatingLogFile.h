// The daemon's log file, bounded by size: once a line would take the file
// past its size, the file moves to <path>.1 (and <path>.1 to <path>.2 and so
// on, the oldest of `files` removed) and a new one begins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class TZrRotatingLogFile {
public:
    TZrRotatingLogFile() = default;
    ~TZrRotatingLogFile();
    TZrRotatingLogFile(const TZrRotatingLogFile&) = delete;
    TZrRotatingLogFile& operator=(const TZrRotatingLogFile&) = delete;

    // Appends to `path` (created with mode 0640); `files` (at least 1) is how
    // many files are kept, the one written included. False, with `reason`
    // set, when it cannot be opened.
    bool Open(const std::string& path, std::uint64_t maxBytes, unsigned files, std::string& reason);
    // Writes `line` whole into one file. A file that cannot be written or
    // rotated any more is given up; the reason is in Trouble().
    void Write(std::string_view line);

    const std::string& Trouble() const { return trouble_; }

private:
    void Rotate();

    int fd_ = -1;
    std::string path_;
    std::uint64_t maxBytes_ = 0;
    unsigned files_ = 1;
    std::uint64_t size_ = 0;
    std::string trouble_;
};
