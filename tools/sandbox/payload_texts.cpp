#include "payload_texts.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {
constexpr std::string_view trace = R"(["[\"gateway-sandbox\",{\"micros\":0.0}]"])";
}

std::string helloPayload(int64_t heartbeatIntervalMs) {
    return fmt::format(
        R"({{"t":null,"s":null,"op":10,"d":{{"heartbeat_interval":{},"_trace":{}}}}})",
        heartbeatIntervalMs, trace);
}

std::string heartbeatAckPayload() { return R"({"t":null,"s":null,"op":11,"d":null})"; }

std::string reconnectPayload() { return R"({"t":null,"s":null,"op":7,"d":null})"; }

std::string invalidSessionPayload(bool resumable) {
    return fmt::format(R"({{"t":null,"s":null,"op":9,"d":{}}})", resumable ? "true" : "false");
}

std::string dispatchPayload(std::string_view name, int64_t sequence, std::string_view data) {
    return fmt::format(R"({{"t":{},"s":{},"op":0,"d":{}}})", jsonString(name), sequence, data);
}

std::string readyData(const ChatUserRecord& bot, std::string_view sessionId,
                      std::string_view guildId, std::string_view resumeUrl) {
    return fmt::format(
        R"({{"v":9,"user_settings":{{}},"user":{{"verified":true,"username":{},"mfa_enabled":false,"id":{},)"
        R"("global_name":null,"flags":0,"email":null,"discriminator":"0","bot":true,"avatar":null}},)"
        R"("session_type":"normal","session_id":{},"resume_gateway_url":{},"relationships":[],)"
        R"("private_channels":[],"presences":[],"guilds":[{{"unavailable":true,"id":{}}}],)"
        R"("guild_join_requests":[],"geo_ordered_rtc_regions":[],"application":{{"id":{},"flags":0}},"_trace":{}}})",
        jsonString(bot.username), jsonString(bot.id), jsonString(sessionId), jsonString(resumeUrl),
        jsonString(guildId), jsonString(bot.id), trace);
}

std::string resumedData() { return fmt::format(R"({{"_trace":{}}})", trace); }

std::string typingStartData(std::string_view userId, std::string_view channelId,
                            std::string_view guildId, int64_t unixSeconds) {
    return fmt::format(R"({{"user_id":{},"timestamp":{},"channel_id":{},"guild_id":{}}})",
                       jsonString(userId), unixSeconds, jsonString(channelId), jsonString(guildId));
}

}  // namespace pingbot::sandbox
