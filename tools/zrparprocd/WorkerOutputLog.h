// A worker's standard output and error: written to the task's log file up to
// a limit, and the last bytes kept for the task's row.
#pragma once

#include <cstdint>
#include <string>

class TZrWorkerOutputLog {
public:
    TZrWorkerOutputLog() = default;
    ~TZrWorkerOutputLog();
    TZrWorkerOutputLog(const TZrWorkerOutputLog&) = delete;
    TZrWorkerOutputLog& operator=(const TZrWorkerOutputLog&) = delete;

    // Creates or truncates the file (mode 0640; a link there is refused).
    // False, with `reason` set and OpenError() the errno, when it cannot.
    bool Open(const std::string& path, std::uint64_t limit, std::size_t tailBytes, std::string& reason);
    int OpenError() const { return openError_; }
    // The first `limit` bytes of all output go to the file; the rest is only
    // counted. The tail always follows the latest bytes.
    void Append(const char* data, std::size_t size);
    // Closes the file; when output was dropped, a last line says how much.
    void Close();

    const std::string& Tail() const { return tail_; }
    std::uint64_t Total() const { return total_; }
    std::uint64_t Dropped() const { return dropped_; }

private:
    int fd_ = -1;
    int openError_ = 0;
    std::uint64_t limit_ = 0;
    std::size_t tailBytes_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t dropped_ = 0;
    std::string tail_;
};
