/*
 * Reads the process's figures from the system at each call and appends one family for each. The
 * sources are independent: when one can't be read, its family is left out and the others still
 * appear. The only state kept is the start time, which noteProcessStart stores and later pages
 * read.
 */
#include "monitor/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace pingbot::monitor {

namespace {

// Zero means not noted yet, and the metric is then left out. Atomic, so a page may read it while
// another thread stores it.
std::atomic<double> startSeconds{0};

// Makes a family with a single sample without labels. Any type but Counter is stored as a gauge.
prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
    prometheus::MetricFamily family{name, help, type, {}};
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
    return family;
}

}  // namespace

void noteProcessStart() {
    startSeconds.store(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void appendProcessMetrics(std::vector<prometheus::MetricFamily>& families) {
    using prometheus::MetricType;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        // Joins whole seconds and microseconds: 2 s and 500000 µs give 2.5.
        auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        families.push_back(
            single("process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
                   MetricType::Counter, seconds(usage.ru_utime) + seconds(usage.ru_stime)));
    }
    // statm: size, then resident, in pages.
    std::ifstream statm("/proc/self/statm");
    // The total size is read only to get past it to the resident count. With pages of 4096 bytes,
    // 3000 resident pages give 12,288,000 bytes.
    long pages = 0;
    long resident = 0;
    if (statm >> pages >> resident) {
        families.push_back(
            single("process_resident_memory_bytes", "Resident memory, in bytes.", MetricType::Gauge,
                   static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE))));
    }
    // Taking an error code keeps the directory walk from throwing on a failed open or step; after
    // an error the partial count is not reported.
    std::error_code error;
    size_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++open;
    // The directory's own descriptor, open while it is read, is left out.
    if (!error && open > 0) {
        families.push_back(single("process_open_fds", "Open file descriptors.", MetricType::Gauge,
                                  static_cast<double>(open - 1)));
    }
    // The soft limit is the one reported, as that is what the kernel enforces on the process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        families.push_back(single("process_max_fds", "The most file descriptors it may open.",
                                  MetricType::Gauge, static_cast<double>(files.rlim_cur)));
    }
    if (const double start = startSeconds.load(); start > 0) {
        families.push_back(single("process_start_time_seconds",
                                  "Start time of the process since the Unix epoch, in seconds.",
                                  MetricType::Gauge, start));
    }
}

}  // namespace pingbot::monitor
