#pragma once
// Noticing a bot that cannot read messages: an application without Discord's privileged Message
// Content intent receives the guild messages of other users with all of their text removed
// (content, embeds, attachments, components, stickers, poll and forwarded snapshots). Such a
// message cannot be sent at all while the intent is on, so one is proof enough.

#include <string_view>

#include "chat/model/records.hpp"

namespace pingbot::chat::events {

// True for a guild message of the default or reply type, written by someone other than
// `ownUserId`, that carries nothing at all.
[[nodiscard]] bool looksStrippedOfContent(const model::IncomingMessage& message,
                                          std::string_view ownUserId);

// The one line that names the cause and the remedy.
inline constexpr std::string_view missingContentIntentText =
    "messages from other users arrive without their text, so the bot cannot answer them: the "
    "application lacks the Message Content intent; switch on \"Message Content Intent\" on the "
    "application's Bot page in the Discord Developer Portal, then restart the bot; without it, "
    "the slash command /ping and a message that mentions the bot (@bot ping) are answered";

}  // namespace pingbot::chat::events
