#pragma once
// The process's own metrics under their usual names (process_cpu_seconds_total and its kin):
// the client library has none, so the cheap ones are read here.

#include <prometheus/metric_family.h>

#include <vector>

namespace pingbot::monitor {

// CPU time, resident memory, descriptors open and allowed, and the start time (the moment the
// monitoring began, a few milliseconds after the process did).
void appendProcessMetrics(std::vector<prometheus::MetricFamily>& families);

// Takes the start time; called once, when the monitoring starts.
void noteProcessStart();

}  // namespace pingbot::monitor
