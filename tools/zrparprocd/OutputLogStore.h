// The tasks' output logs in the client's own directory (<reference>.log, as
// ZrTaskReference names them): bounded in total, the oldest ended first to
// go, and removed once their tasks have left the store. Only files named so
// are counted or touched; running tasks' logs are never removed here.
//
// Scan reads the directory (at start and at each check against the store);
// Ended counts one log after its run, so that the bound holds between scans
// without reading the directory again.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

class TZrOutputLogStore {
public:
    // `dir` ends in a separator.
    TZrOutputLogStore(std::string dir, std::uint64_t maxTotal) : dir_(std::move(dir)), maxTotal_(maxTotal) {}

    void Scan();
    // The log of task `id` was written to its end: counted at its size now.
    void Ended(unsigned id);
    // Removes the logs not in `running`, oldest first, until the total is
    // within the bound (the logs of `running` count but stay). How many went.
    std::size_t Bound(const std::set<unsigned>& running);
    // The tasks whose logs are counted, but not those of `running`.
    std::vector<unsigned> Ids(const std::set<unsigned>& running) const;
    // Removes the logs of `ids`; how many went.
    std::size_t Remove(const std::vector<unsigned>& ids);

    std::uint64_t Total() const { return total_; }
    std::size_t Count() const { return logs_.size(); }
    std::string Path(unsigned id) const;
    // The task of a file name of this directory, or 0 when it names none.
    static unsigned IdOfName(const std::string& name);

private:
    struct TLog {
        std::uint64_t size = 0;
        struct timespec changed {};
    };
    void Forget(unsigned id);
    bool Drop(unsigned id);

    std::string dir_;
    std::uint64_t maxTotal_;
    std::map<unsigned, TLog> logs_;
    std::uint64_t total_ = 0;
};
