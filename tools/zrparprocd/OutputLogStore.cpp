/*
 * Keeps a map from task id to the size and change time of its output log, with a running total of
 * all sizes. Scan rebuilds the map from the directory, and Ended updates one entry. Drop unlinks a
 * file and removes its entry. Bound and Remove call Drop, so the total stays equal to the sum of
 * the entries after each of these calls.
 */
#include "OutputLogStore.h"

#include "WorkerLaunch.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Older(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

} // namespace

// "0x1A.log" gives 26. "0x01A.log" and "0x0.log" give 0 because of the leading zero, so 0 can mean
// "no task" without ambiguity.
unsigned TZrOutputLogStore::IdOfName(const std::string& name)
{
    // "0x" and 1 to 8 upper-case hex digits without leading zeros, ".log":
    // exactly what ZrTaskReference gives, so that no other file is taken.
    const std::string suffix = ".log";
    // The shortest accepted name is 7 characters ("0x" plus one digit plus ".log"), so "0x.log" is
    // refused here before digits[0] is read.
    if (name.size() < 2 + 1 + suffix.size() || name.compare(0, 2, "0x") != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits = name.substr(2, name.size() - 2 - suffix.size());
    if (digits.size() > 8 || digits[0] == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        }))
        return 0;
    return static_cast<unsigned>(std::stoul(digits, nullptr, 16));
}

std::string TZrOutputLogStore::Path(unsigned id) const
{
    return dir_ + ZrTaskReference(id) + ".log";
}

void TZrOutputLogStore::Scan()
{
    logs_.clear();
    total_ = 0;
    DIR* dir = opendir(dir_.c_str());
    // A directory that cannot be opened leaves the store empty with a total of 0.
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        const unsigned id = IdOfName(entry->d_name);
        struct stat st {};
        if (id == 0 || fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        logs_[id] = {static_cast<std::uint64_t>(st.st_size), st.st_mtim};
        total_ += static_cast<std::uint64_t>(st.st_size);
    }
    closedir(dir);
}

void TZrOutputLogStore::Forget(unsigned id)
{
    const auto found = logs_.find(id);
    if (found == logs_.end())
        return;
    total_ -= found->second.size;
    logs_.erase(found);
}

void TZrOutputLogStore::Ended(unsigned id)
{
    // Forgotten first, so a log already counted by Scan is replaced rather than added twice.
    Forget(id);
    struct stat st {};
    if (lstat(Path(id).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    logs_[id] = {static_cast<std::uint64_t>(st.st_size), st.st_mtim};
    total_ += static_cast<std::uint64_t>(st.st_size);
}

bool TZrOutputLogStore::Drop(unsigned id)
{
    // A file that is already gone counts as removed, so its entry does not stay counted forever.
    const bool removed = unlink(Path(id).c_str()) == 0 || errno == ENOENT;
    if (removed)
        Forget(id);
    return removed;
}

std::size_t TZrOutputLogStore::Bound(const std::set<unsigned>& running)
{
    // Running logs count toward the total but are never candidates. When they alone exceed the
    // bound, the total stays above it after every candidate is gone.
    if (total_ <= maxTotal_)
        return 0;
    std::vector<std::pair<struct timespec, unsigned>> byAge;
    for (const auto& [id, log] : logs_)
        if (!running.count(id))
            byAge.push_back({log.changed, id});
    std::sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) {
        // Oldest change time first; equal times fall back to the lower id, so the order does not
        // depend on the map.
        return Older(a.first, b.first) || (!Older(b.first, a.first) && a.second < b.second);
    });
    std::size_t removed = 0;
    for (const auto& [changed, id] : byAge) {
        // Stops as soon as the total is within the bound, so only as many of the oldest go as are
        // needed.
        if (total_ <= maxTotal_)
            break;
        if (Drop(id))
            ++removed;
    }
    return removed;
}

std::vector<unsigned> TZrOutputLogStore::Ids(const std::set<unsigned>& running) const
{
    std::vector<unsigned> ids;
    for (const auto& [id, log] : logs_)
        if (!running.count(id))
            ids.push_back(id);
    return ids;
}

std::size_t TZrOutputLogStore::Remove(const std::vector<unsigned>& ids)
{
    std::size_t removed = 0;
    for (const unsigned id : ids)
        if (Drop(id))
            ++removed;
    return removed;
}
