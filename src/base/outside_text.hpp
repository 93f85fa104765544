#pragma once
// Text that came from outside (a service's answer, a close reason, a peer's error, a URL from the
// environment) is written to the operator's terminal only in a safe form: control characters
// escaped, so it cannot forge lines or send escape sequences; the bot's token removed, wherever
// it turns up; and the user:password of any URL left out.

#include <string>
#include <string_view>

namespace pingbot::base {

// Tokens shorter than this are not looked for: they could not be told from ordinary text.
inline constexpr size_t shortestRedactedSecret = 8;

// What replaces the secret in a written text.
inline constexpr std::string_view redactedSecret = "<token>";

// `text` with every byte below 0x20 and 0x7F escaped ("\n", "\r", "\t", else "\x1b"), every
// occurrence of `secret` (when it is at least shortestRedactedSecret long) replaced by
// redactedSecret, and the user information of "scheme://user:password@host" URLs removed.
[[nodiscard]] std::string safeText(std::string_view text, std::string_view secret = {});

// `text` cut to `limit` bytes (never inside a UTF-8 sequence), with "... (N bytes)" after a cut
// (N: the length of `text`). Every occurrence of `secret` is replaced by redactedSecret before the
// cut, and a start of `secret` that the cut leaves at the end is dropped, so a cut can never turn
// the token into a piece that safeText no longer recognises.
[[nodiscard]] std::string cappedText(std::string_view text, size_t limit,
                                     std::string_view secret = {});

}  // namespace pingbot::base
