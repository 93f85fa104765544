#pragma once
// The "d" of every Identify the session sends.

#include <optional>
#include <string>
#include <utility>

namespace pingbot::chat {

struct IdentifySettings {
    std::string token;  // the authorization string, "Bot " prefix included
    std::string os = "linux";
    std::string browser = "pingbot";  // completed with the version when the session is created
    std::string device;
    std::string referer;
    std::string referringDomain;
    bool compress = true;
    int largeThreshold = 250;
    std::optional<std::pair<int, int>> shard;  // written only when set up for several shards
    int intents = 3243773;  // the bot narrows this to 512 (guild messages) before opening
};

}  // namespace pingbot::chat
