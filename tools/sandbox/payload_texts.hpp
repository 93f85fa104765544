#pragma once
// The gateway payloads the sandbox sends, written as the service writes them.

#include <cstdint>
#include <string>
#include <string_view>

#include "chat_store.hpp"
#include "time_texts.hpp"

namespace pingbot::sandbox {

enum GatewayOpcode : int64_t {
    opDispatch = 0,
    opHeartbeat = 1,
    opIdentify = 2,
    opPresenceUpdate = 3,
    opVoiceStateUpdate = 4,
    opResume = 6,
    opReconnect = 7,
    opRequestGuildMembers = 8,
    opInvalidSession = 9,
    opHello = 10,
    opHeartbeatAck = 11,
};

// Identify's intent bit for guild messages: sessions without it get no guild MESSAGE_CREATE.
constexpr uint64_t guildMessagesIntent = uint64_t{1} << 9;

[[nodiscard]] std::string helloPayload(int64_t heartbeatIntervalMs);
[[nodiscard]] std::string heartbeatAckPayload();
[[nodiscard]] std::string reconnectPayload();
[[nodiscard]] std::string invalidSessionPayload(bool resumable);
[[nodiscard]] std::string dispatchPayload(std::string_view name, int64_t sequence,
                                          std::string_view data);
// READY's "d": the bot's user, the new session and the one guild (unavailable until sent).
[[nodiscard]] std::string readyData(const ChatUserRecord& bot, std::string_view sessionId,
                                    std::string_view guildId, std::string_view resumeUrl);
[[nodiscard]] std::string resumedData();

// Who did what where, for INTERACTION_CREATE.
struct InteractionScene {
    std::string id;
    std::string token;
    int64_t type = 2;
    std::string name;       // the command's name, or a component's or modal's custom id
    std::string commandId;  // for a command or autocomplete
    std::string applicationId;
    std::string guildId;
    std::string channelId;
    std::string channelName;
    ChatUserRecord user;
    WallClock::time_point at;
};
// INTERACTION_CREATE's "d", as the service sends it for a guild channel: type 2 (and 4) with the
// command in "data", 3 and 5 with a custom id, 1 without data.
[[nodiscard]] std::string interactionCreateData(const InteractionScene& scene);
// TYPING_START's "d": someone started typing in the channel (`unixSeconds` since the epoch).
[[nodiscard]] std::string typingStartData(std::string_view userId, std::string_view channelId,
                                          std::string_view guildId, int64_t unixSeconds);

}  // namespace pingbot::sandbox
