#pragma once
// Durations as the operator reads them: "250ms", "1.5s", "3m26.5s", "1h0m0s".

#include <chrono>
#include <string>

namespace pingbot::base {

[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace pingbot::base
