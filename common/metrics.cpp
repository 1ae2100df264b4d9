// The Prometheus text writer and the .prom file of a process.
#include "common/metrics.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/atomic_write.h"
#include "common/log.h"

namespace gr {
namespace {

// Builds metric text in memory and puts it on disk as one file per process or per program. A
// MetricsText only grows: family appends two header lines, sample one value line, gauge and
// counter both. openMetrics has to run first, because it sets the path that the due, write and
// remove functions test; with an empty path they do nothing. The labels it fills in reach the
// samples only if the caller passes them to the MetricsText constructor. A loop then asks
// metricsDue and writes, and each write moves nextWrite on.
void appendEscaped(std::string* out, std::string_view value) {
    for (char c : value) {
        if (c == '\\')
            *out += "\\\\";
        else if (c == '"')
            *out += "\\\"";
        else if (c == '\n')
            *out += "\\n";
        else
            *out += c;
    }
}

// Numbers as the format reads them: whole numbers without an exponent up to
// 2^53, others with 17 significant digits, and NaN and the infinities by name.
void appendNumber(std::string* out, double v) {
    // The longest text is 24 characters: a sign, 17 digits, the point and an exponent such as
    // e-308.
    char buf[40];
    if (std::isnan(v))
        *out += "NaN";
    else if (std::isinf(v))
        *out += v > 0 ? "+Inf" : "-Inf";
    else if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0)
        snprintf(buf, sizeof buf, "%.0f", v), *out += buf;
    else
        snprintf(buf, sizeof buf, "%.17g", v), *out += buf;
}

// The pid of a per-process file name "<program>.<pid>.prom", or 0.
long pidOfFile(const char* name, std::string_view program) {
    size_t n = program.size();
    // name[n] is read only after n characters matched, so it is at worst the terminating null. The
    // dot keeps counter from claiming counter2.7.prom.
    if (strncmp(name, program.data(), n) != 0 || name[n] != '.') return 0;
    char* end = nullptr;
    long pid = strtol(name + n + 1, &end, 10);
    // A pid of zero or less is refused because kill would take it for a process group.
    // counter.prom has no digits after the dot and gives 0 too.
    if (pid <= 0 || end == name + n + 1 || strcmp(end, ".prom") != 0) return 0;
    return pid;
}

void removeStaleFiles(const std::string& dir, const char* program) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        long pid = pidOfFile(e->d_name, program);
        if (pid == 0 || pid == getpid()) continue;
        // Signal 0 sends nothing and only looks the pid up. ESRCH alone proves the process gone;
        // EPERM means it runs under another account, so its file stays.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

}  // namespace

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    // A newline would end the comment line and leave the rest of the help to be read as a sample.
    for (char c : help) text_ += c == '\n' ? ' ' : c;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void MetricsText::sample(std::string_view name, double value, MetricLabels labels) {
    text_ += name;
    if (!common_.empty() || labels.size() > 0) {
        text_ += '{';
        text_ += common_;
        // The first label needs a comma only when common labels stand before it.
        bool first = common_.empty();
        for (const auto& [key, v] : labels) {
            if (!first) text_ += ',';
            first = false;
            text_ += key;
            text_ += "=\"";
            appendEscaped(&text_, v);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    appendNumber(&text_, value);
    text_ += '\n';
}

void MetricsText::gauge(std::string_view name, std::string_view help, double value) {
    family(name, "gauge", help);
    sample(name, value);
}

void MetricsText::counter(std::string_view name, std::string_view help, double value) {
    family(name, "counter", help);
    sample(name, value);
}

void openMetrics(MetricsFile* file, const char* program, bool perProcess) {
    *file = MetricsFile{};
    const char* dir = getenv("RATING_METRICS_DIR");
    if (!dir || !*dir) return;
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (perProcess) {
        removeStaleFiles(d, program);
        file->path = d + "/" + program + "." + std::to_string(getpid()) + ".prom";
        file->labels =
            std::string("program=\"") + program + "\",pid=\"" + std::to_string(getpid()) + "\"";
    } else {
        file->path = d + "/" + program + ".prom";
    }
}

bool metricsDue(const MetricsFile& file, double now) {
    return !file.path.empty() && now >= file.nextWrite;
}

bool writeMetrics(MetricsFile* file, const MetricsText& text, double now, std::string* why) {
    if (file->path.empty()) return true;
    // Set before the attempt, so that a failed write also waits the full interval before the next
    // try.
    file->nextWrite = now + kMetricsSeconds;
    FilePiece piece = {text.text().data(), text.text().size()};
    return replaceFile(file->path, &piece, 1, why, 0644, true);
}

void writeMetricsOrLog(MetricsFile* file, const MetricsText& text, double now) {
    std::string why;
    if (writeMetrics(file, text, now, &why)) {
        file->reportedFailure = false;
        return;
    }
    if (!file->reportedFailure) message(0, 0, "metrics not written: %s", why.c_str());
    file->reportedFailure = true;
}

void removeMetrics(const MetricsFile& file) {
    if (!file.path.empty()) unlink(file.path.c_str());
}

}  // namespace gr
