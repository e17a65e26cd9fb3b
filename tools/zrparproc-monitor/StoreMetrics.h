// The monitor's metrics at /metrics, in the Prometheus text format
// (prometheus-cpp's registry and text serializer): counters and histograms
// of the runs ended, the tasks posted and the fenced reports, counted from
// the rows the monitor reads past its window (ChangeWindow.h), and gauges of
// the tasks, computers and leader as the store holds them now.
//
// They are refreshed at most once a second, however many scrapers ask; a
// scrape within a second of the last refresh gets the same figures. The
// counters start from the store's present rows at the first refresh after
// the monitor starts (a restart is a counter reset), and never go down when
// rows are removed. docs/monitor.md lists every metric.
#pragma once

#include "ChangeWindow.h"
#include "ViewCache.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <map>
#include <string>

class TZrMonitorDb;

// The content type of the answer.
inline constexpr char kZrMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

class TZrStoreMetrics {
public:
    TZrStoreMetrics();

    // The metrics as text (status 200), refreshed from the store unless the
    // last refresh is less than a second old; 503 when the database cannot
    // be used. On the database thread.
    TZrApiAnswer Answer(TZrMonitorDb& db);

private:
    struct TRead;
    TRead Read(TZrMonitorDb& db) const;
    void Apply(const TRead& read);

    // Gauges of one family whose series come and go with what they count
    // (a computer that is removed): those not given are removed.
    class TGaugeSet {
    public:
        TGaugeSet(prometheus::Family<prometheus::Gauge>& family, std::string label)
            : family_(family), label_(std::move(label))
        {
        }
        void Set(const std::map<std::string, double>& values);

    private:
        prometheus::Family<prometheus::Gauge>& family_;
        const std::string label_;
        std::map<std::string, prometheus::Gauge*> present_;
    };

    prometheus::Registry registry_;
    prometheus::Family<prometheus::Counter>& runsEnded_;
    prometheus::Histogram& startDelay_;
    prometheus::Histogram& runTime_;
    prometheus::Counter& posts_;
    prometheus::Counter& fencedReports_;
    TGaugeSet tasks_;
    TGaugeSet computers_;
    TGaugeSet computerRunning_;
    TGaugeSet computerMaxTasks_;
    TGaugeSet leader_;
    TGaugeSet leaderTerm_;

    TZrChangeWindow window_;
    TZrCountedRows countedEnds_, countedPosts_, countedFenced_;

    std::chrono::steady_clock::time_point refreshedAt_;
    std::string text_; // empty until the first refresh
};
