#pragma once
// Standing refusals of the REST interface, set and lifted through the control endpoint: a
// channel where the bot may not post (posts there get the status and the service's error body
// for the code, e.g. 403 with 50013 Missing Permissions), and a reset token (every request the
// token authorizes gets 401).

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pingbot::sandbox {

struct ChannelRefusal {
    int status = 403;
    int code = 50013;
};

class RestRefusals {
  public:
    void refuse(const std::string& channelId, ChannelRefusal refusal);
    void lift(const std::string& channelId);
    [[nodiscard]] std::optional<ChannelRefusal> refusalFor(std::string_view channelId) const;
    [[nodiscard]] size_t refusedChannels() const;

    void setUnauthorized(bool on) { unauthorized_.store(on); }
    [[nodiscard]] bool unauthorized() const { return unauthorized_.load(); }

  private:
    mutable std::mutex lock_;
    std::map<std::string, ChannelRefusal, std::less<>> channels_;
    std::atomic<bool> unauthorized_{false};
};

// The service's "message" for an error code ("Missing Permissions" for 50013), or a made-up one
// naming the status for a code it does not know.
[[nodiscard]] std::string serviceErrorMessage(int status, int code);

}  // namespace pingbot::sandbox
