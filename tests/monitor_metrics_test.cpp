// The monitor's /metrics as a real process against the test cluster (a
// database of its own per test), read with the Python client's own parser:
// the figures of a store made for the test, counters that never go down,
// one refresh a second, the end of a run whose transaction commits late, and
// the token.
#include "ZrProcessingFixture.h"

#include <gmock/gmock.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using zr_processing::kLoginPassword;
using zr_processing::StepTimeout;

struct TScrape {
    int status = 0;
    std::string body;
};

// The samples of a scrape: (name, labels) -> value.
using TSamples = std::map<std::pair<std::string, std::map<std::string, std::string>>, double>;

class MetricsTest : public zr_processing::ProcessingSystemTest {
protected:
    MetricsTest() { dbPrefix_ = "zrmet_"; }

    void SetUp() override
    {
        ProcessingSystemTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::string(ZR_MONITOR_EXE).empty())
            GTEST_SKIP() << "no monitor: run the tests through ctest";
    }

    void TearDown() override
    {
        if (monitor_) {
            monitor_->Signal(SIGTERM);
            EXPECT_NE(monitor_->WaitForExit(5s), 66) << "a sanitizer reported on the monitor";
        }
        monitor_.reset();
        ProcessingSystemTest::TearDown();
    }

    // A monitor on a free loopback port, logged in with a login of the
    // monitor kind (so that the store's rights are those of a real one).
    int Monitor(std::vector<std::string> args = {})
    {
        const std::string login = MakeLogin("watcher", {"monitor"}, "watcher");
        const std::string output = Home() + "/monitor.log";
        std::vector<std::string> all = {
            ZR_MONITOR_EXE, "--listen",      "127.0.0.1:0",         "--name",    "watcher", "--db-host",
            "127.0.0.1",    "--db-port",     std::to_string(port_), "--db-name", db_,       "--db-username",
            login,          "--db-password", kLoginPassword};
        all.insert(all.end(), args.begin(), args.end());
        mkdir((Home() + "/monitor-home").c_str(), 0700);
        monitor_ = std::make_unique<ZrTestProcess>(all, std::vector<std::string>{"ZR_HOME=" + Home() + "/monitor-home"},
                                                   output);
        int port = 0;
        ZrWaitUntil(
            [&] {
                std::smatch m;
                const std::string text = ZrReadFile(output);
                if (std::regex_search(text, m, std::regex("serving http://[^ ]*:([0-9]+)/")))
                    port = std::stoi(m[1]);
                return port > 0;
            },
            StepTimeout);
        EXPECT_GT(port, 0) << ZrReadFile(output);
        return port;
    }

    static TScrape Scrape(int port, const httplib::Headers& headers = {})
    {
        httplib::Client client("http://127.0.0.1:" + std::to_string(port));
        client.set_read_timeout(10);
        TScrape scrape;
        if (httplib::Result result = client.Get("/metrics", headers)) {
            scrape.status = result->status;
            scrape.body = result->body;
            EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        }
        return scrape;
    }

    // The samples of `text` as the Python client's parser reads them.
    TSamples Parse(const std::string& text)
    {
        const std::string file = Home() + "/metrics.txt";
        ZrWriteFile(file, text);
        // Debian's Python, which has the client (python3-prometheus-client).
        const std::string command = "/usr/bin/python3 " + ZrShellQuote(ZR_METRICS_PARSER) + " < " + ZrShellQuote(file);
        FILE* pipe = popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << "the parser refuses:\n" << text;
        TSamples samples;
        for (const json& s : json::parse(out.empty() ? "[]" : out))
            samples[{s.at(0).get<std::string>(), s.at(1).get<std::map<std::string, std::string>>()}] =
                s.at(2).get<double>();
        return samples;
    }

    TSamples Samples(int port)
    {
        const TScrape scrape = Scrape(port);
        EXPECT_EQ(scrape.status, 200) << scrape.body;
        return Parse(scrape.body);
    }

    // Waits until a scrape's sample `name` {labels} is `value`; the last
    // samples read.
    TSamples WaitFor(int port, const std::string& name, const std::map<std::string, std::string>& labels, double value)
    {
        TSamples samples;
        const bool reached = ZrWaitUntil(
            [&] {
                samples = Samples(port);
                const auto it = samples.find({name, labels});
                return it != samples.end() && it->second == value;
            },
            StepTimeout);
        EXPECT_TRUE(reached) << name << " never became " << value;
        return samples;
    }

    // Tasks `first` .. `last` in `state` (posted now, on `computer` when
    // given).
    void Tasks(int first, int last, const char* state, const char* computer = nullptr)
    {
        Exec("INSERT INTO zrpp.tasks (id, name, details, block_description, exe, exe_params, params, priority, "
             "group_id, multithreading, profile, owner_name, state, computer, attempt) "
             "SELECT g, 'task ' || g, '', '', '/bin/true', '', '', 0, 1, 0, '', 'tester', ?, ?, 1 "
             "FROM generate_series(?::int, ?::int) g",
             {QString::fromLatin1(state),
              computer ? QVariant(QString::fromLatin1(computer)) : QVariant(QVariant::String), first, last});
    }

    // The first attempt of tasks `first` .. `last`, ready 100 s ago and
    // started `delay` seconds later; ended `run` seconds after its start
    // unless it is running, not started when `delay` is negative.
    void Attempts(int first, int last, const char* outcome, double delay, double run)
    {
        Exec("INSERT INTO zrpp.attempts (task_id, attempt, computer, ordered_at, ready_at, started_at, ended_at, "
             "outcome) "
             "SELECT g, 1, 'node-1', r, r, CASE WHEN ?::float8 >= 0 THEN r + ?::float8 * interval '1 second' END, "
             "CASE WHEN ?::text <> 'running' THEN r + (greatest(?::float8, 0) + ?::float8) * interval '1 second' END, "
             "?::text FROM generate_series(?::int, ?::int) g, (SELECT now() - interval '100 seconds' AS r) x",
             {delay, delay, QString::fromLatin1(outcome), delay, run, QString::fromLatin1(outcome), first, last});
    }

    std::unique_ptr<ZrTestProcess> monitor_;
};

double At(const TSamples& samples, const std::string& name, const std::map<std::string, std::string>& labels = {})
{
    const auto it = samples.find({name, labels});
    EXPECT_NE(it, samples.end()) << name << " is missing";
    return it == samples.end() ? -1 : it->second;
}

TEST_F(MetricsTest, FiguresOfTheStoreAndCountersThatNeverGoDown)
{
    ZrAlarm alarm(90);
    Tasks(1, 3, "waiting");
    Tasks(4, 5, "ready");
    Tasks(6, 6, "running", "node-1");
    Tasks(7, 10, "finished");
    Tasks(11, 12, "failed");
    Tasks(13, 13, "cancelled");
    Attempts(6, 6, "running", 1, 0);
    Attempts(7, 10, "finished", 2, 3);
    Attempts(11, 12, "failed", 2, 3);
    Attempts(13, 13, "cancelled", -1, 0);
    // Task 10 ran once before, on a computer that was lost.
    Exec("UPDATE zrpp.attempts SET attempt = 2 WHERE task_id = 10");
    Attempts(10, 10, "lost", 0.5, 20);
    Exec("INSERT INTO zrpp.fenced_reports (task_id, attempt, computer, report) VALUES (7, 1, 'node-2', 'finished'), "
         "(8, 1, 'node-2', 'progress')");
    Exec("INSERT INTO zrpp.computers (name, comp_type, max_tasks, heartbeat, enabled, drain_reason, drain_kind) VALUES "
         "('node-1', 1, 4, now() + interval '1 hour', true, NULL, NULL), "
         "('node-2', 1, 2, now() - interval '1 hour', true, 'its probe failed', 'fault'), "
         "('node-3', 1, 3, NULL, false, NULL, NULL), ('server-1', 0, 0, now() + interval '1 hour', true, NULL, NULL)");
    Exec("UPDATE zrpp.leader_lease SET holder = 'server-1', incarnation = 1, expires_at = now() + interval '1 hour', "
         "term = 7");
    const int port = Monitor();
    ASSERT_GT(port, 0);

    const TSamples first = Samples(port);
    const struct {
        std::string name;
        std::map<std::string, std::string> labels;
        double value;
    } expected[] = {
        {"zrparproc_tasks", {{"state", "waiting"}}, 3},
        {"zrparproc_tasks", {{"state", "ready"}}, 2},
        {"zrparproc_tasks", {{"state", "starting"}}, 0},
        {"zrparproc_tasks", {{"state", "running"}}, 1},
        {"zrparproc_tasks", {{"state", "finished"}}, 4},
        {"zrparproc_tasks", {{"state", "failed"}}, 2},
        {"zrparproc_tasks", {{"state", "cancelled"}}, 1},
        {"zrparproc_runs_ended_total", {{"outcome", "finished"}}, 4},
        {"zrparproc_runs_ended_total", {{"outcome", "failed"}}, 2},
        {"zrparproc_runs_ended_total", {{"outcome", "cancelled"}}, 1},
        {"zrparproc_runs_ended_total", {{"outcome", "lost"}}, 1},
        {"zrparproc_runs_ended_total", {{"outcome", "time limit"}}, 0},
        // The cancelled run never started: no times of it.
        {"zrparproc_run_seconds_count", {}, 7},
        {"zrparproc_run_seconds_bucket", {{"le", "1"}}, 0},
        {"zrparproc_run_seconds_bucket", {{"le", "5"}}, 6},
        {"zrparproc_run_seconds_bucket", {{"le", "+Inf"}}, 7},
        {"zrparproc_run_seconds_sum", {}, 6 * 3 + 20},
        {"zrparproc_start_delay_seconds_count", {}, 7},
        {"zrparproc_start_delay_seconds_bucket", {{"le", "0.5"}}, 1},
        {"zrparproc_start_delay_seconds_bucket", {{"le", "2.5"}}, 7},
        {"zrparproc_posts_total", {}, 13},
        {"zrparproc_fenced_reports_total", {}, 2},
        // The monitor itself is connected too.
        {"zrparproc_computers", {{"state", "connected"}}, 3},
        {"zrparproc_computers", {{"state", "lost"}}, 1},
        {"zrparproc_computers", {{"state", "stopped"}}, 1},
        {"zrparproc_computers", {{"state", "drained"}}, 1},
        {"zrparproc_computers", {{"state", "disabled"}}, 1},
        {"zrparproc_computer_running", {{"computer", "node-1"}}, 1},
        {"zrparproc_computer_running", {{"computer", "node-2"}}, 0},
        {"zrparproc_computer_max_tasks", {{"computer", "node-1"}}, 4},
        {"zrparproc_computer_max_tasks", {{"computer", "node-3"}}, 3},
        {"zrparproc_leader", {{"holder", "server-1"}}, 1},
        {"zrparproc_leader_term", {}, 7},
    };
    for (const auto& e : expected)
        EXPECT_EQ(At(first, e.name, e.labels), e.value) << e.name << " " << json(e.labels).dump();
    // Only clients run tasks.
    EXPECT_EQ(first.count({"zrparproc_computer_max_tasks", {{"computer", "server-1"}}}), 0u);
    EXPECT_EQ(first.count({"zrparproc_computer_max_tasks", {{"computer", "watcher"}}}), 0u);

    // Ended tasks and fenced reports removed, a computer gone, one more post
    // and one more end: the counters go on from where they were.
    Exec("DELETE FROM zrpp.tasks WHERE state IN ('finished', 'failed', 'cancelled')");
    Exec("DELETE FROM zrpp.fenced_reports");
    Exec("DELETE FROM zrpp.computers WHERE name = 'node-3'");
    Tasks(14, 14, "ready");
    Exec("UPDATE zrpp.attempts SET outcome = 'finished', ended_at = now() WHERE task_id = 6");
    const TSamples after = WaitFor(port, "zrparproc_posts_total", {}, 14);
    const auto refreshed = std::chrono::steady_clock::now();
    EXPECT_EQ(At(after, "zrparproc_runs_ended_total", {{"outcome", "finished"}}), 5);
    EXPECT_EQ(At(after, "zrparproc_runs_ended_total", {{"outcome", "failed"}}), 2);
    EXPECT_EQ(At(after, "zrparproc_run_seconds_count"), 8);
    EXPECT_EQ(At(after, "zrparproc_fenced_reports_total"), 2);
    EXPECT_EQ(At(after, "zrparproc_tasks", {{"state", "finished"}}), 0);
    EXPECT_EQ(At(after, "zrparproc_tasks", {{"state", "ready"}}), 3);
    EXPECT_EQ(after.count({"zrparproc_computer_max_tasks", {{"computer", "node-3"}}}), 0u);

    // Within a second of that refresh every scrape gets the same figures,
    // whatever changed meanwhile.
    Tasks(15, 15, "ready");
    const TScrape again = Scrape(port);
    const TScrape andAgain = Scrape(port);
    if (std::chrono::steady_clock::now() - refreshed < 900ms) {
        EXPECT_EQ(again.body, andAgain.body);
        EXPECT_EQ(At(Parse(again.body), "zrparproc_posts_total"), 14);
    }
    WaitFor(port, "zrparproc_posts_total", {}, 15);
}

// A run ended in a transaction that began before another run's end, and
// commits after the monitor has counted that other end, is counted too:
// its end time lies behind what the monitor read already.
TEST_F(MetricsTest, AnEndWhoseTransactionCommitsLateIsCountedOnce)
{
    ZrAlarm alarm(60);
    Tasks(1, 2, "running", "node-1");
    Attempts(1, 2, "running", 1, 0);
    const int port = Monitor();
    ASSERT_GT(port, 0);
    EXPECT_EQ(At(Samples(port), "zrparproc_runs_ended_total", {{"outcome", "finished"}}), 0);

    QSqlDatabase late;
    ASSERT_NO_THROW(OpenDb(late, QStringLiteral("metrics_test_late")));
    ASSERT_TRUE(late.transaction());
    QSqlQuery end(late);
    ASSERT_TRUE(
        end.exec(QStringLiteral("UPDATE zrpp.attempts SET outcome = 'finished', ended_at = now() WHERE task_id = 1")));
    Exec("UPDATE zrpp.attempts SET outcome = 'failed', ended_at = now() WHERE task_id = 2");
    WaitFor(port, "zrparproc_runs_ended_total", {{"outcome", "failed"}}, 1);
    ASSERT_TRUE(late.commit());
    // The late end's time lies before the end already counted.
    EXPECT_TRUE(Value("SELECT (SELECT ended_at FROM zrpp.attempts WHERE task_id = 1) < "
                      "(SELECT ended_at FROM zrpp.attempts WHERE task_id = 2)")
                    .toBool());
    const TSamples samples = WaitFor(port, "zrparproc_runs_ended_total", {{"outcome", "finished"}}, 1);
    EXPECT_EQ(At(samples, "zrparproc_runs_ended_total", {{"outcome", "failed"}}), 1);
    EXPECT_EQ(At(samples, "zrparproc_run_seconds_count"), 2);
    late.close();
}

TEST_F(MetricsTest, WithTheTokenOnAScrapeNeedsIt)
{
    ZrAlarm alarm(60);
    const std::string token = "metrics-token-0123456789";
    const std::string tokenFile = Home() + "/token";
    ZrWriteFile(tokenFile, token + "\n");
    chmod(tokenFile.c_str(), 0600);
    const int port = Monitor({"--token-file", tokenFile});
    ASSERT_GT(port, 0);
    httplib::Client client("http://127.0.0.1:" + std::to_string(port));
    const httplib::Result refused = client.Get("/metrics");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_THAT(refused->body, ::testing::Not(::testing::HasSubstr("zrparproc_")));
    const TScrape scrape = Scrape(port, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(At(Parse(scrape.body), "zrparproc_posts_total"), 0);
}

} // namespace
