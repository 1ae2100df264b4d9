// A process's figures for the monitoring system: text in the Prometheus
// exposition format, written whole to one .prom file per process (or per
// program, for a program of which one runs) in the directory that
// RATING_METRICS_DIR names, for node_exporter's textfile collector. Unset,
// nothing is written. The file is replaced by write-and-rename, so the
// collector never reads half a file.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace gr {

// How often a long-running process replaces its file; the collector reads
// it at every scrape, so 10 s keeps every figure within a 15 s interval.
constexpr double kMetricsSeconds = 10;

using MetricLabels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The text of one file. Families are declared once, then their samples.
class MetricsText {
  public:
    // `labels` are added to every sample (the pid of a worker), already in
    // the form name="value"; may be empty.
    explicit MetricsText(std::string labels = {}) : common_(std::move(labels)) {}

    // Starts the family `name` of `type` ("counter" or "gauge") with its
    // help line.
    void family(std::string_view name, std::string_view type, std::string_view help);

    // One sample of `name` (the family's name) with `labels`, whose values
    // are escaped as the format asks (backslash, quote, newline).
    void sample(std::string_view name, double value, MetricLabels labels = {});

    // A family of one sample, for the common case.
    void gauge(std::string_view name, std::string_view help, double value);
    void counter(std::string_view name, std::string_view help, double value);

    const std::string& text() const { return text_; }

  private:
    std::string common_;
    std::string text_;
};

// Where a process writes its figures, and when next.
struct MetricsFile {
    std::string path;              // the .prom file; empty when metrics are off
    std::string labels;            // program="P",pid="N" for a file per process, else empty
    double nextWrite = 0;          // monotonic time the next write is due
    bool reportedFailure = false;  // a failed write was logged; no more until one succeeds
};

// Reads RATING_METRICS_DIR (once, at start, before the first accept) and
// fills `file` for `program`: <dir>/<program>.<pid>.prom with the labels
// program and pid when `perProcess`, else <dir>/<program>.prom. A per-process file also
// removes the files of the same program whose process no longer exists, so
// that a restarted set of workers leaves no stale series behind. Unset or
// empty: `file` stays off.
void openMetrics(MetricsFile* file, const char* program, bool perProcess);

// True when metrics are on and the next write is due at `now` (monotonic).
bool metricsDue(const MetricsFile& file, double now);

// Replaces the file with `text` (mode 0644: the collector runs as another
// account) and schedules the next write kMetricsSeconds after `now`. False
// with `why` when the write failed; the old file is then left as it was.
[[nodiscard]] bool writeMetrics(MetricsFile* file, const MetricsText& text, double now,
                                std::string* why);

// writeMetrics, logging its first failure (and nothing more until a write
// succeeds again), for the loops that cannot act on a failure.
void writeMetricsOrLog(MetricsFile* file, const MetricsText& text, double now);

// Removes the file at a clean end of a per-process file's process.
void removeMetrics(const MetricsFile& file);

}  // namespace gr
