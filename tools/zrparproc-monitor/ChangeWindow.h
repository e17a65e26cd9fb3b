// Which rows of the store a refresh of the metrics must read so that every
// run end, post and fenced report is counted once, although transactions
// commit out of order: a row written with an earlier time may become
// visible after a later one was read.
//
// Each row has a time (when its writer's transaction began: `now()`) and the
// full ID of the transaction that last wrote it. A refresh reads in one
// snapshot; all transactions below the snapshot's xmin have ended, and those
// from its xmax on had no ID yet when it was taken. So a row that an earlier
// refresh could not see was written by a transaction from that refresh's
// xmin on, and that transaction got its ID after some earlier refresh r
// (the last whose xmax is at most that xmin), so it began after r's time
// less the time a transaction may run before its first write (the look-back).
// The next refresh reads the rows from that time on, written by
// transactions from the last xmin on: a short stretch of recent rows, but a
// transaction that stays open holds the stretch back until it ends.
//
// A row read again (it changed, or its writer was in progress at the last
// snapshot yet visible to it) is known by its key until its time falls
// behind the stretch, after which it is never read again.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

class TZrChangeWindow {
public:
    // A refresh's snapshot: its xmin and xmax (full transaction IDs) and its
    // time in microseconds since 1970 (the database's clock).
    struct TSnapshot {
        std::uint64_t xmin = 0;
        std::uint64_t xmax = 0;
        std::int64_t atUs = 0;
    };

    // `lookBackUs`: the longest a transaction runs before its first write.
    explicit TZrChangeWindow(std::int64_t lookBackUs) : lookBackUs_(lookBackUs) {}

    // What the next refresh reads: the rows of this time or later (none:
    // every row, as at the first refresh and while a transaction older than
    // every refresh is open), written by transactions from FromXid() on.
    std::optional<std::int64_t> SinceUs() const { return sinceUs_; }
    std::uint64_t FromXid() const { return fromXid_; }

    // After a refresh in `snapshot` has counted what it read.
    void Advance(const TSnapshot& snapshot);

private:
    struct TMark {
        std::uint64_t xmax;
        std::int64_t atUs;
    };
    const std::int64_t lookBackUs_;
    std::deque<TMark> marks_; // the refreshes, oldest first
    std::optional<std::int64_t> sinceUs_;
    std::uint64_t fromXid_ = 0;
};

// The rows counted, by key, while a refresh may still read them.
class TZrCountedRows {
public:
    using TKey = std::pair<std::int64_t, std::int64_t>;

    // True when the row `key` of time `atUs` was not counted yet; it is
    // counted from now on.
    bool Count(const TKey& key, std::int64_t atUs);
    // Forgets the rows before `sinceUs` (no refresh reads them again).
    void ForgetBefore(const std::optional<std::int64_t>& sinceUs);
    std::size_t Size() const { return rows_.size(); }

private:
    std::map<TKey, std::int64_t> rows_;
};
