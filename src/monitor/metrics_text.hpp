#pragma once
// The metrics page: every pingbot_ metric and the process's own, in the Prometheus text format,
// read from what the shards and the REST path told.

#include <string>

#include "health/process_health.hpp"

namespace pingbot::monitor {

// The whole page at `now`. May throw what the serializer throws (memory).
[[nodiscard]] std::string metricsText(const health::ProcessHealth& process, health::Time now);

// The content type of that page.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace pingbot::monitor
