#pragma once
// The readable transcript on standard output: who said what in which channel, and what happened
// to the gateway connections, each line stamped with the local time of day.
//
//   12:30:05 #general you: ping
//   12:30:05 #general pingbot: Pong!
//   12:30:09 * connection 1 closed by the client with code 1000

#include <mutex>
#include <string>
#include <string_view>

namespace pingbot::sandbox {

class Transcript {
  public:
    explicit Transcript(bool enabled) : enabled_(enabled) {}

    void message(std::string_view channelName, std::string_view author, std::string_view text);
    void event(std::string_view text);
    // "#general you used /ping": what someone did in a channel other than write.
    void action(std::string_view channelName, std::string_view author, std::string_view text);

  private:
    void write(const std::string& line);

    bool enabled_;
    std::mutex lock_;
};

// The text with control characters shown as escapes, so one message stays on one line.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace pingbot::sandbox
