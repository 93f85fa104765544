#pragma once
// What the gateway's own close codes mean for the connection. Most call for a reconnection;
// a few say the token, intents or shards are wrong, which only the operator can mend (the bot
// reads them once, at start), and two say the session is gone, so the next connection must
// identify anew rather than resume.

#include <optional>
#include <string>
#include <string_view>

namespace pingbot::chat::gateway {

// A close code after which reconnecting cannot succeed.
struct RefusingClose {
    int code;
    std::string_view meaning;  // Discord's name for it, e.g. "disallowed intents"
    std::string_view remedy;   // what the operator does about it
};

// The entry for 4004, 4010, 4011, 4012, 4013 and 4014; none for any other code.
[[nodiscard]] const RefusingClose* refusingCloseOf(int code);

// The one error line written when such a close ends the bot: code, meaning and remedy.
[[nodiscard]] std::string refusingCloseLine(const RefusingClose& close);

// 4007 (invalid sequence) and 4009 (session timed out): a Resume would fail.
[[nodiscard]] bool closeEndsSession(int code);

// The close code whose remedy a rejected token in the gateway lookup (HTTP 401) shares.
inline constexpr int authenticationFailedCode = 4004;

// The one error line written when the gateway lookup's answer refused the token: the answer's
// status ("401 Unauthorized") and the remedy of close 4004; no close frame came.
[[nodiscard]] std::string rejectedLookupLine(std::string_view status);
// The same for any request, named by `request` ("the gateway lookup", "POST <url>").
[[nodiscard]] std::string rejectedTokenLine(std::string_view request, std::string_view status);

}  // namespace pingbot::chat::gateway
