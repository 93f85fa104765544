/*
 * Looks a close code up in a fixed table and words the line the operator reads. A token rejected
 * over HTTP borrows the 4004 remedy, so both routes give the same advice.
 */
#include "chat/gateway/gateway_close_codes.hpp"

#include <fmt/format.h>

#include <array>

namespace pingbot::chat::gateway {

namespace {

// Each remedy lands between "so it stops: " and "; then start it again", hence the lower-case
// start and no final full stop.
constexpr std::array<RefusingClose, 6> refusingCloses{{
    {4004, "authentication failed",
     "the token in .env (TOKEN) is wrong or was reset; copy the bot's current token from the "
     "application's Bot page in the Discord Developer Portal into .env"},
    {4010, "invalid shard",
     "the shard sent in Identify does not exist; correct the shard settings"},
    {4011, "sharding required",
     "the bot is in too many servers for one connection and must run as several shards"},
    {4012, "invalid API version", "the gateway no longer serves this API version; update the bot"},
    {4013, "invalid intents", "the intents sent in Identify are not a valid value; correct them"},
    {4014, "disallowed intents",
     "a privileged intent the bot asks for is not enabled; switch it on on the application's Bot "
     "page in the Discord Developer Portal (a large bot must apply for it)"},
}};

}  // namespace

// The pointer is into the static table, so it stays valid and must not be freed.
const RefusingClose* refusingCloseOf(int code) {
    for (const RefusingClose& close : refusingCloses) {
        if (close.code == code) return &close;
    }
    return nullptr;
}

std::string refusingCloseLine(const RefusingClose& close) {
    return fmt::format(
        "the gateway refused the bot with close code {} ({}), so it stops: {}; then start it again",
        close.code, close.meaning, close.remedy);
}

// The lookup is dereferenced unchecked, so the table must keep its 4004 entry.
std::string rejectedTokenLine(std::string_view request, std::string_view status) {
    return fmt::format("{} was answered HTTP {}, so the bot stops: {}; then start it again",
                       request, status, refusingCloseOf(authenticationFailedCode)->remedy);
}

std::string rejectedLookupLine(std::string_view status) {
    return rejectedTokenLine("the gateway lookup", status);
}

// Neither code is in refusingCloses, so no code both refuses the bot and ends the session.
bool closeEndsSession(int code) { return code == 4007 || code == 4009; }

}  // namespace pingbot::chat::gateway
