// A zrparproc-monitor of the build (the program beside the benchmark) on a
// free loopback port, logged in as the benchmarks' account, and a scraper
// that asks it for /metrics once a second, as Prometheus would, for as long
// as it lives: a benchmark runs beside what a monitored system carries.
#pragma once

#include <QProcess>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class TZrBenchMonitor {
public:
    TZrBenchMonitor();
    // Stops the scraper, then the monitor (SIGTERM, then killed).
    ~TZrBenchMonitor();
    TZrBenchMonitor(const TZrBenchMonitor&) = delete;
    TZrBenchMonitor& operator=(const TZrBenchMonitor&) = delete;

    // Scrapes answered with 200, and the others (refused, or no answer).
    unsigned Scrapes() const { return scrapes_; }
    unsigned FailedScrapes() const { return failed_; }

private:
    void Scrape();

    std::string home_;
    QProcess process_;
    int port_ = 0;
    std::atomic<unsigned> scrapes_{0}, failed_{0};
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread scraper_;
};
