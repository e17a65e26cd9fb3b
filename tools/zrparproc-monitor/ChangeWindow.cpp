#include "ChangeWindow.h"

void TZrChangeWindow::Advance(const TSnapshot& snapshot)
{
    marks_.push_back({snapshot.xmax, snapshot.atUs});
    // The last refresh after which every transaction still open got its ID.
    // The snapshots' xmin never goes back, so the marks before it are no
    // longer needed.
    std::size_t last = marks_.size();
    for (std::size_t i = marks_.size(); i-- > 0;)
        if (marks_[i].xmax <= snapshot.xmin) {
            last = i;
            break;
        }
    if (last < marks_.size()) {
        marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(last));
        sinceUs_ = marks_.front().atUs - lookBackUs_;
    } else {
        // A transaction older than every refresh is still open.
        sinceUs_.reset();
    }
    fromXid_ = snapshot.xmin;
}

bool TZrCountedRows::Count(const TKey& key, std::int64_t atUs)
{
    return rows_.emplace(key, atUs).second;
}

void TZrCountedRows::ForgetBefore(const std::optional<std::int64_t>& sinceUs)
{
    if (!sinceUs)
        return;
    for (auto it = rows_.begin(); it != rows_.end();)
        it = it->second < *sinceUs ? rows_.erase(it) : std::next(it);
}
