/*
 * Builds the JSON texts sent to the gateway by appending to one string, which fixes the member
 * order. Strings from the caller pass through the JSON writer, while numbers and booleans go
 * through fmt, where a doubled brace prints one brace. The debug dump is built apart from the
 * Identify payload, so a new setting has to be added to both.
 */
#include "chat/gateway/gateway_payloads.hpp"

#include <fmt/format.h>

#include "base/json_writer.hpp"

namespace pingbot::chat::gateway {

namespace {

// Writes no comma: the caller places one between members.
void appendMember(std::string& out, std::string_view key, std::string_view text) {
    base::appendJsonString(out, key);
    out += ':';
    base::appendJsonString(out, text);
}

// The empty presence: no activity, status and afk unset; the activity's optional members are
// left out since they are empty.
constexpr std::string_view emptyPresence =
    R"({"since":0,"game":{"name":"","type":0,"created_at":"0001-01-01T00:00:00Z","timestamps":{},)"
    R"("emoji":{"id":"","name":"","roles":null,"user":null,"require_colons":false,"managed":false,)"
    R"("animated":false,"available":false},"party":{},"assets":{},"secrets":{}},"status":"","afk":false})";

}  // namespace

std::string identifyPayload(const IdentifySettings& s) {
    std::string out = R"({"op":2,"d":{)";
    appendMember(out, "token", s.token);
    out += R"(,"properties":{)";
    appendMember(out, "$os", s.os);
    out += ',';
    appendMember(out, "$browser", s.browser);
    out += ',';
    appendMember(out, "$device", s.device);
    out += ',';
    appendMember(out, "$referer", s.referer);
    out += ',';
    appendMember(out, "$referring_domain", s.referringDomain);
    // The doubled brace closes `properties`, so the text goes on inside `d` as
    // },"compress":true,"large_threshold":250.
    out += fmt::format(R"(}},"compress":{},"large_threshold":{})", s.compress ? "true" : "false",
                       s.largeThreshold);
    if (s.shard) out += fmt::format(R"(,"shard":[{},{}])", s.shard->first, s.shard->second);
    out += R"(,"presence":)";
    // Appended as it is, because its single braces would be read as replacement fields in a format
    // string.
    out += emptyPresence;
    // The four braces after the value print two: one closes `d`, the other the whole object.
    out += fmt::format(R"(,"intents":{}}}}})", s.intents);
    out += '\n';
    return out;
}

std::string resumePayload(std::string_view token, std::string_view sessionId, int64_t sequence) {
    std::string out = R"({"op":6,"d":{)";
    appendMember(out, "token", token);
    out += ',';
    appendMember(out, "session_id", sessionId);
    out += fmt::format(R"(,"seq":{}}}}})", sequence);
    out += '\n';
    return out;
}

std::string heartbeatPayload(int64_t sequence) {
    // 0 is an ordinary number here and gives "d":0; only noSequence gives null.
    if (sequence == noSequence) return "{\"op\":1,\"d\":null}\n";
    return fmt::format(R"({{"op":1,"d":{}}})", sequence) + "\n";
}

std::string describeIdentify(const IdentifySettings& s) {
    return fmt::format(
        "IdentifySettings{{Token:<hidden>, Properties:{{OS:\"{}\", Browser:\"{}\", Device:\"{}\", "
        "Referer:\"{}\", "
        "ReferringDomain:\"{}\"}}, Compress:{}, LargeThreshold:{}, Shard:{}, Presence:{{}}, "
        "Intents:{}}}",
        s.os, s.browser, s.device, s.referer, s.referringDomain, s.compress, s.largeThreshold,
        s.shard ? fmt::format("[{} {}]", s.shard->first, s.shard->second) : std::string("none"),
        s.intents);
}

}  // namespace pingbot::chat::gateway
