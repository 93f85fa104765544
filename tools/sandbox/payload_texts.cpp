/*
 * Builds gateway messages as JSON text by filling fixed templates. The functions ending in Payload
 * give whole messages, while those ending in Data give just the "d" object, which dispatchPayload
 * can wrap with an event name and a sequence number. Callers' plain strings pass through
 * jsonString, which adds the quotes and escapes; numbers and ready-made JSON go in bare. In the
 * fmt templates a doubled brace stands for one literal brace.
 */
#include "payload_texts.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {
// An array holding one string that is itself JSON text, hence the inner escapes. It is inserted as
// it stands, without jsonString.
constexpr std::string_view trace = R"(["[\"gateway-sandbox\",{\"micros\":0.0}]"])";
}

std::string helloPayload(int64_t heartbeatIntervalMs) {
    return fmt::format(
        R"({{"t":null,"s":null,"op":10,"d":{{"heartbeat_interval":{},"_trace":{}}}}})",
        heartbeatIntervalMs, trace);
}

// No fmt call here, so the braces are single; doubling them would put both into the output.
std::string heartbeatAckPayload() { return R"({"t":null,"s":null,"op":11,"d":null})"; }

std::string reconnectPayload() { return R"({"t":null,"s":null,"op":7,"d":null})"; }

// "d" is a bare boolean here, not an object: true tells the client it may resume, false that it
// has to identify again.
std::string invalidSessionPayload(bool resumable) {
    return fmt::format(R"({{"t":null,"s":null,"op":9,"d":{}}})", resumable ? "true" : "false");
}

// `data` is inserted unescaped and has to be one complete JSON value. For example, "RESUMED", 7
// and resumedData() give "t":"RESUMED", "s":7 and the trace object as "d".
std::string dispatchPayload(std::string_view name, int64_t sequence, std::string_view data) {
    return fmt::format(R"({{"t":{},"s":{},"op":0,"d":{}}})", jsonString(name), sequence, data);
}

std::string readyData(const ChatUserRecord& bot, std::string_view sessionId,
                      std::string_view guildId, std::string_view resumeUrl) {
    // The arguments fill the placeholders by position, so a field added to the template needs its
    // argument at the same place. The bot's id goes in twice, as the user's id and as the
    // application's.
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

std::string interactionCreateData(const InteractionScene& scene) {
    // Every permission a guild's owner has, as the service writes such sets.
    constexpr std::string_view permissions = "2251799813685247";
    // Holds the whole "data" member with its trailing comma, so that leaving it empty for type 1
    // still gives valid JSON around the gap.
    std::string data;
    switch (scene.type) {
        case 1:
            break;
        case 2:
        case 4:
            // Type 4 adds an empty "options" list after the id; type 2 leaves the member out
            // altogether.
            data =
                fmt::format(R"("data":{{"type":1,"name":{},"id":{}{}}},)", jsonString(scene.name),
                            jsonString(scene.commandId), scene.type == 4 ? R"(,"options":[])" : "");
            break;
        case 3:
            data = fmt::format(R"("data":{{"custom_id":{},"component_type":2}},)",
                               jsonString(scene.name));
            break;
        // Type 5 comes here, and so would a type not listed above.
        default:
            data = fmt::format(R"("data":{{"custom_id":{},"components":[]}},)",
                               jsonString(scene.name));
            break;
    }
    // The member's join time is simply the moment of the interaction.
    const std::string joined = discordTimestamp(scene.at);
    return fmt::format(
        R"({{"version":1,"type":{},"token":{},)"
        R"("member":{{"user":{},"roles":[],"premium_since":null,"permissions":"{}","pending":false,)"
        R"("nick":null,"mute":false,"joined_at":"{}","flags":0,"deaf":false,)"
        R"("communication_disabled_until":null,"avatar":null}},)"
        R"("locale":"en-US","id":{},"guild_locale":"en-US","guild_id":{},)"
        R"("guild":{{"locale":"en-US","id":{},"features":[]}},"entitlements":[],{})"
        R"("context":0,"channel_id":{},"channel":{{"type":0,"id":{},"guild_id":{},"name":{},)"
        R"("flags":0,"permissions":"{}","parent_id":null,"position":0,"topic":null,"nsfw":false,)"
        R"("rate_limit_per_user":0,"last_message_id":null}},)"
        R"("authorizing_integration_owners":{{"0":{}}},"application_id":{},)"
        R"("app_permissions":"{}","attachment_size_limit":10485760}})",
        scene.type, jsonString(scene.token), userObjectJson(scene.user), permissions, joined,
        jsonString(scene.id), jsonString(scene.guildId), jsonString(scene.guildId), data,
        jsonString(scene.channelId), jsonString(scene.channelId), jsonString(scene.guildId),
        jsonString(scene.channelName), permissions, jsonString(scene.guildId),
        jsonString(scene.applicationId), permissions);
}

std::string typingStartData(std::string_view userId, std::string_view channelId,
                            std::string_view guildId, int64_t unixSeconds) {
    // The ids are JSON strings, since such 64-bit values can exceed what a double holds exactly;
    // the timestamp is a plain number.
    return fmt::format(R"({{"user_id":{},"timestamp":{},"channel_id":{},"guild_id":{}}})",
                       jsonString(userId), unixSeconds, jsonString(channelId), jsonString(guildId));
}

}  // namespace pingbot::sandbox
