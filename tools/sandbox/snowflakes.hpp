#pragma once
// Discord-style ids: milliseconds since 2015 in the high bits, a counter in the low ones, so ids
// grow with time and never repeat within one run.

#include <cstdint>
#include <mutex>
#include <string>

namespace pingbot::sandbox {

class SnowflakeMaker {
  public:
    [[nodiscard]] std::string next();

  private:
    std::mutex lock_;
    uint64_t last_ = 0;
};

}  // namespace pingbot::sandbox
