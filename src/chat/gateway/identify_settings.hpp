#pragma once
// The "d" of every Identify the session sends.

#include <optional>
#include <string>
#include <utility>

namespace pingbot::chat::gateway {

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
    // Every intent that needs no approval (bits 0, 2 to 7, 9 to 14, 16, 20 and 21); the bot
    // narrows this to 512, guild messages alone, before opening.
    int intents = 3243773;
};

}  // namespace pingbot::chat::gateway
