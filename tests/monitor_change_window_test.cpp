// The window of the monitor's metrics (tools/zrparproc-monitor/ChangeWindow.h)
// against a model of a store whose transactions commit out of order: every
// row is counted exactly once, however long its transaction stays open.
#include "ChangeWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kLookBackUs = 30'000'000;

// A transaction of the model: it begins (the row it makes takes this time,
// like a post's created_at or an end's ended_at), gets its ID at its first
// write, and commits or rolls back.
struct TTransaction {
    std::int64_t beginUs;
    std::int64_t writeUs; // when it got its ID
    std::int64_t endUs;
    bool commits = true;
    std::int64_t makes;                // the key of the row it makes
    std::vector<std::int64_t> updates; // rows made before that it writes again
};

// The rows a refresh at `atUs` sees and reads through the window, counted
// into `counted` (how often each key was counted).
class TModel {
public:
    explicit TModel(std::vector<TTransaction> transactions) : transactions_(std::move(transactions))
    {
        // IDs in the order the transactions first wrote.
        std::vector<TTransaction*> byWrite;
        for (TTransaction& t : transactions_)
            byWrite.push_back(&t);
        std::stable_sort(byWrite.begin(), byWrite.end(),
                         [](const TTransaction* a, const TTransaction* b) { return a->writeUs < b->writeUs; });
        std::uint64_t xid = 100;
        for (TTransaction* t : byWrite)
            xids_[t] = xid++;
    }

    void Refresh(std::int64_t atUs)
    {
        TZrChangeWindow::TSnapshot snapshot{~0ULL, 100, atUs};
        for (const TTransaction& t : transactions_) {
            if (t.writeUs <= atUs)
                snapshot.xmax = std::max(snapshot.xmax, xids_.at(&t) + 1);
            if (t.writeUs <= atUs && t.endUs > atUs)
                snapshot.xmin = std::min(snapshot.xmin, xids_.at(&t));
        }
        snapshot.xmin = std::min(snapshot.xmin, snapshot.xmax);
        // Each row with its time, as its newest committed writer left it.
        std::map<std::int64_t, std::pair<std::int64_t, const TTransaction*>> visible;
        for (const TTransaction& t : transactions_)
            if (t.commits && t.endUs <= atUs)
                visible[t.makes] = {t.beginUs, &t};
        for (const TTransaction& t : transactions_)
            if (t.commits && t.endUs <= atUs)
                for (const std::int64_t key : t.updates)
                    if (visible.at(key).second->endUs < t.endUs)
                        visible[key].second = &t;
        for (const auto& [key, row] : visible) {
            const auto& [rowUs, writer] = row;
            if (window_.SinceUs() && rowUs < *window_.SinceUs())
                continue;
            if (xids_.at(writer) < window_.FromXid())
                continue;
            if (rows_.Count({key, 0}, rowUs))
                ++counted[key];
        }
        window_.Advance(snapshot);
        rows_.ForgetBefore(window_.SinceUs());
    }

    std::set<std::int64_t> Committed() const
    {
        std::set<std::int64_t> keys;
        for (const TTransaction& t : transactions_)
            if (t.commits)
                keys.insert(t.makes);
        return keys;
    }

    std::map<std::int64_t, int> counted;
    std::size_t Remembered() const { return rows_.Size(); }

private:
    std::vector<TTransaction> transactions_;
    std::map<const TTransaction*, std::uint64_t> xids_; // in the order of their first writes
    TZrChangeWindow window_{kLookBackUs};
    TZrCountedRows rows_;
};

constexpr std::int64_t kSecond = 1'000'000;

TEST(MonitorChangeWindow, EveryCommittedRowIsCountedOnceHoweverItsTransactionCommits)
{
    const struct {
        const char* what;
        std::vector<TTransaction> transactions;
    } cases[] = {
        {"an early row committed after a later one was read",
         {{1 * kSecond, 1 * kSecond, 5 * kSecond, true, 1, {}},
          {2 * kSecond, 2 * kSecond, 2 * kSecond + 1, true, 2, {}}}},
        {"a transaction open across a hundred refreshes, longer than the look-back",
         {{1 * kSecond, 1 * kSecond, 100 * kSecond, true, 1, {}},
          {3 * kSecond, 3 * kSecond, 3 * kSecond + 1, true, 2, {}},
          {50 * kSecond, 50 * kSecond, 50 * kSecond + 1, true, 3, {}}}},
        {"an open transaction from before the first refresh",
         {{-5 * kSecond, -5 * kSecond, 60 * kSecond, true, 1, {}}, {0, 0, 1, true, 2, {}}}},
        {"a transaction that reads for a while before its first write",
         {{1 * kSecond, 20 * kSecond, 21 * kSecond, true, 1, {}},
          {5 * kSecond, 5 * kSecond, 6 * kSecond, true, 2, {}}}},
        {"rows written again and again (a task whose state changes), and a rollback",
         {{1 * kSecond, 1 * kSecond, 1 * kSecond + 1, true, 1, {}},
          {3 * kSecond, 3 * kSecond, 40 * kSecond, true, 2, {1}},
          {45 * kSecond, 45 * kSecond, 45 * kSecond + 1, true, 3, {1, 2}},
          {80 * kSecond, 80 * kSecond, 80 * kSecond + 1, true, 4, {1, 2, 3}},
          {4 * kSecond, 4 * kSecond, 9 * kSecond, false, 5, {1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TModel model(c.transactions);
        for (std::int64_t at = 0; at <= 200 * kSecond; at += kSecond)
            model.Refresh(at);
        std::map<std::int64_t, int> once;
        for (const std::int64_t key : model.Committed())
            once[key] = 1;
        EXPECT_EQ(model.counted, once);
    }
}

// Many short transactions and a few long ones, beginning, writing and
// committing in a random order, refreshed at random moments.
TEST(MonitorChangeWindow, ARandomScheduleCountsEveryRowOnceAndForgetsOldRows)
{
    std::mt19937_64 random(7);
    std::vector<TTransaction> transactions;
    std::int64_t key = 0;
    for (int i = 0; i < 2000; ++i) {
        TTransaction t;
        t.beginUs = static_cast<std::int64_t>(random() % (300 * kSecond));
        t.writeUs = t.beginUs + static_cast<std::int64_t>(random() % (kSecond / 10));
        const bool longOne = random() % 100 == 0;
        t.endUs = t.writeUs + 1 + static_cast<std::int64_t>(random() % (longOne ? 120 * kSecond : 2 * kSecond));
        t.commits = random() % 10 != 0;
        t.makes = ++key;
        // Some also write again rows made and committed before.
        for (const TTransaction& before : transactions)
            if (before.commits && before.endUs < t.writeUs && random() % 200 == 0)
                t.updates.push_back(before.makes);
        transactions.push_back(t);
    }
    TModel model(transactions);
    std::int64_t at = 0;
    while (at < 500 * kSecond) {
        model.Refresh(at);
        at += kSecond / 2 + static_cast<std::int64_t>(random() % (3 * kSecond));
    }
    std::map<std::int64_t, int> once;
    for (const std::int64_t k : model.Committed())
        once[k] = 1;
    EXPECT_EQ(model.counted, once);
    // Long after the last commit only the look-back's rows are remembered.
    EXPECT_EQ(model.Remembered(), 0u);
}

} // namespace
