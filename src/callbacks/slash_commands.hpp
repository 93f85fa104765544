#pragma once
// The slash commands /ping and /pong: registered as the application's global commands after the
// first READY (once per process, creating only what is missing), and answered like the words,
// "Pong!" and "Ping!". Discord sends them whatever the intents, so they answer even where the
// privileged Message Content intent is off.

#include <optional>
#include <string_view>
#include <vector>

#include "chat/model/records.hpp"
#include "chat/rest/application_commands.hpp"
#include "chat/session.hpp"

namespace pingbot::callbacks {

// The commands the bot makes sure its application has.
[[nodiscard]] const std::vector<chat::rest::CommandDefinition>& pingPongCommands();

// The answer an interaction calls for: an application command named "ping" or "pong"; none for
// any other name or type.
[[nodiscard]] std::optional<std::string_view> commandReply(
    const chat::model::InteractionCreate& interaction);

// Registers both handlers on the session: the READY one that makes sure the commands exist
// (the first READY of the process only; a failure is one error line and the bot goes on), and
// the INTERACTION_CREATE one that answers them (a failed answer is one error line).
void addSlashCommands(chat::ChatSession& session);

}  // namespace pingbot::callbacks
