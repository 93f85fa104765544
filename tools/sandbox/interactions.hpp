#pragma once
// Interactions, as the service hands them out and takes their answers. Someone uses a command
// (or a component): INTERACTION_CREATE goes to every session with a fresh id and token; the
// application answers once with POST interactions/{id}/{token}/callback within the window
// (3 s, as the service allows), and the answer's text appears in the channel as the bot's
// message. A late answer, a second one or an unknown id or token gets 404 with code 10062
// (Unknown interaction); a body that is not a message answer (type 4 with content) gets 400.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "application_commands.hpp"
#include "chat_room.hpp"
#include "snowflakes.hpp"
#include "time_texts.hpp"
#include "transcript.hpp"

namespace pingbot::sandbox {

// Discord's interaction types.
enum InteractionKind : int64_t {
    interactionPing = 1,
    interactionCommand = 2,
    interactionComponent = 3,
    interactionAutocomplete = 4,
    interactionModalSubmit = 5,
};

struct InteractionRecord {
    std::string id;
    std::string token;
    int64_t type = interactionCommand;
    std::string name;  // the command's name, or a component's custom id
    std::string channelId;
    ChatUserRecord user;
    SteadyClock::time_point created;
    double tMs = 0;
    int callbacks = 0;  // answers received, good or bad
    bool answered = false;
    std::string answer;  // the accepted answer's body
    double answeredMs = 0;
};

// The status and body the callback route answers with.
struct CallbackVerdict {
    int status = 204;
    std::string body;  // empty for a 204
};

class InteractionDesk {
  public:
    // Dispatches INTERACTION_CREATE's "d"; returns how many live connections it reached.
    using Delivery = std::function<int(const std::string&)>;

    InteractionDesk(ChatRoom& room, const ApplicationCommands& commands,
                    std::chrono::milliseconds window, const SandboxClock& clock,
                    Transcript& transcript);

    // Set once, before the services start.
    void setDelivery(Delivery deliver) { deliver_ = std::move(deliver); }

    // A user's interaction in the channel, dispatched at once; the record and how many live
    // connections it reached.
    std::pair<InteractionRecord, int> invoke(int64_t type, std::string name, std::string channelId,
                                             ChatUserRecord user);

    // The callback route: an answer to the interaction `id` with `token`.
    CallbackVerdict answer(std::string_view id, std::string_view token, std::string_view body,
                           SteadyClock::time_point arrival);

    // [{"id","token","type","name","channel_id","author","t_ms","callbacks","answered",
    //   "answered_ms","answer"},...], oldest first.
    [[nodiscard]] std::string json() const;

  private:
    ChatRoom& room_;
    const ApplicationCommands& commands_;
    std::chrono::milliseconds window_;
    const SandboxClock& clock_;
    Transcript& transcript_;
    Delivery deliver_;
    SnowflakeMaker ids_;
    mutable std::mutex lock_;
    std::vector<InteractionRecord> records_;  // the latest ones
};

}  // namespace pingbot::sandbox
