/*
 * Stages a user's interaction with the application and judges the callback that answers it. invoke
 * stores a record under a fresh id and token, then hands the event data to the delivery function;
 * answer finds that record by id, checks token, window and body, and posts the text to the room as
 * the bot. These two and json share records_ under lock_, which is let go before anything is
 * delivered or posted. The delivery function has to be set beforehand, or an interaction is
 * recorded but reaches no connection.
 */
#include "interactions.hpp"

#include <fmt/format.h>

#include <random>

#include "json_text.hpp"
#include "payload_texts.hpp"

namespace pingbot::sandbox {

namespace {

constexpr size_t recordLimit = 10'000;  // older interactions are forgotten
constexpr size_t contentLimit = 2000;   // characters
constexpr int64_t channelMessageAnswer = 4;
constexpr int64_t commandAnswerMessageType = 20;

// base64url without padding, the alphabet of the service's interaction tokens.
std::string base64Url(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    for (char c : bytes) {
        // Old bits fall off the top of the 32 without harm, as at most 12 bits are still unwritten
        // here.
        bits = (bits << 8) | static_cast<unsigned char>(c);
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 0x3f];
        }
    }
    // The 2 or 4 bits left over are filled up with zeros to six. The single byte "M" (01001101)
    // gives 010011 = T, then 010000 = Q, so "TQ".
    if (held > 0) out += alphabet[(bits << (6 - held)) & 0x3f];
    return out;
}

// "interaction:ID:" and random bytes, as a token the service would hand out.
std::string newToken(std::string_view id) {
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    std::string secret;
    {
        // Drawing a number changes the generator, which all calls share, so threads must take
        // turns.
        std::lock_guard guard(lock);
        // Leading zeros are kept, so four draws make 64 hex digits whatever the numbers are.
        for (int i = 0; i < 4; ++i) secret += fmt::format("{:016x}", random());
    }
    return base64Url(fmt::format("interaction:{}:{}", id, secret));
}

size_t characterCount(std::string_view text) {
    size_t count = 0;
    // UTF-8 continuation bytes (10xxxxxx) are not counted: "é" is two bytes but one character.
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

CallbackVerdict unknownInteraction() {
    return {404, R"({"message": "Unknown interaction", "code": 10062})"};
}

// The 400 for an answer that is not a message with text, or none when it is one; `content`
// is its text.
std::optional<CallbackVerdict> refusedAnswer(std::string_view body, std::string& content) {
    auto parsed = JsonObject::parse(body);
    if (!parsed)
        return CallbackVerdict{
            400, R"({"message": "The request body contains invalid JSON.", "code": 50109})"};
    auto invalid = [](std::string_view field, std::string_view message) {
        return CallbackVerdict{
            400, fmt::format(R"({{"message": "Invalid Form Body", "code": 50035, "errors": {{)"
                             R"({}: {{"_errors": [{{"code": "BASE_TYPE_REQUIRED", )"
                             R"("message": {}}}]}}}}}})",
                             jsonString(field), jsonString(message))};
    };
    // A missing or non-integer type comes back as no value, which is unequal to 4 and so refused
    // here too.
    if (parsed->integer("type") != channelMessageAnswer)
        return invalid("type", "This sandbox takes answers of type 4 (a message) only.");
    auto data = parsed->object("data");
    if (!data) return invalid("data", "This field is required");
    // Missing or non-text content turns into an empty string and is refused by the length check
    // below.
    content = data->text("content").value_or("");
    if (content.empty() || characterCount(content) > contentLimit)
        return invalid("data.content", "Must be between 1 and 2000 in length.");
    return std::nullopt;
}

}  // namespace

InteractionDesk::InteractionDesk(ChatRoom& room, const ApplicationCommands& commands,
                                 std::chrono::milliseconds window, const SandboxClock& clock,
                                 Transcript& transcript)
    : room_(room), commands_(commands), window_(window), clock_(clock), transcript_(transcript) {}

std::pair<InteractionRecord, int> InteractionDesk::invoke(int64_t type, std::string name,
                                                          std::string channelId,
                                                          ChatUserRecord user) {
    InteractionRecord record;
    record.id = ids_.next();
    record.token = newToken(record.id);
    record.type = type;
    record.name = std::move(name);
    record.channelId = std::move(channelId);
    record.user = std::move(user);
    // The answer window runs from here, so the time spent on delivery counts against it.
    record.created = SteadyClock::now();
    record.tMs = clock_.millisecondsNow();

    // A command's data names the registered command, or a fresh id for one it does not have.
    std::string commandId;
    for (const ApplicationCommand& command : commands_.all()) {
        // The loop runs on after a match: if two commands had the same name, the later one's id
        // would be used.
        if (command.name == record.name) commandId = command.id;
    }
    if (commandId.empty()) commandId = ids_.next();
    InteractionScene scene{record.id,
                           record.token,
                           record.type,
                           record.name,
                           commandId,
                           commands_.applicationId(),
                           room_.store().guildId(),
                           record.channelId,
                           room_.store().channelName(record.channelId),
                           record.user,
                           WallClock::now()};
    {
        // The record must be in place before the dispatch goes out, since a quick client can
        // answer while deliver_ is still running; stored later, its answer would be turned away as
        // unknown.
        std::lock_guard guard(lock_);
        records_.push_back(record);
        if (records_.size() > recordLimit) records_.erase(records_.begin());
    }
    const std::string channel = room_.store().channelName(record.channelId);
    if (type == interactionCommand) {
        transcript_.action(channel, record.user.username, "used /" + record.name);
    } else {
        transcript_.action(channel, record.user.username,
                           fmt::format("sent an interaction of type {} ({})", type, record.name));
    }
    const int reached = deliver_ ? deliver_(interactionCreateData(scene)) : 0;
    return {std::move(record), reached};
}

CallbackVerdict InteractionDesk::answer(std::string_view id, std::string_view token,
                                        std::string_view body, SteadyClock::time_point arrival) {
    InteractionRecord answered;
    {
        std::lock_guard guard(lock_);
        auto found = std::find_if(records_.begin(), records_.end(),
                                  [&](const InteractionRecord& r) { return r.id == id; });
        if (found == records_.end() || found->token != token) return unknownInteraction();
        // Counts every callback with the right id and token, including those refused below as
        // late, repeated or malformed.
        ++found->callbacks;
        // An answer at exactly the window's end still passes: with 3000 ms, 3000 is taken and 3001
        // is not. The caller supplies the arrival time, so waiting for the lock does not make an
        // answer late.
        if (found->answered || arrival - found->created > window_) return unknownInteraction();
        std::string content;
        // A refused body leaves the interaction unanswered, so a corrected one can still follow
        // within the window.
        if (auto refused = refusedAnswer(body, content)) return *refused;
        // Set under the same lock as the check above, so of two answers arriving together only one
        // gets posted.
        found->answered = true;
        found->answer = std::string(body);
        found->answeredMs = clock_.millisecondsAt(arrival);
        // A copy, because once the lock is released another invoke may erase or shift the stored
        // records.
        answered = *found;
        answered.answer = std::move(content);  // the text to post
    }
    const std::string metadata = fmt::format(
        R"({{"id":{},"type":{},"user":{},"authorizing_integration_owners":{{"0":{}}}}})",
        jsonString(answered.id), answered.type, userObjectJson(answered.user),
        jsonString(room_.store().guildId()));
    room_.post(answered.channelId, room_.store().botUser(), std::move(answered.answer), {},
               MessageKind{commandAnswerMessageType, metadata});
    return {204, ""};
}

std::string InteractionDesk::json() const {
    std::lock_guard guard(lock_);
    std::string out = "[";
    for (const InteractionRecord& r : records_) {
        if (out.size() > 1) out += ',';
        // "answer" is the whole accepted body as received, not just the text that was posted.
        out += fmt::format(
            R"({{"id":{},"token":{},"type":{},"name":{},"channel_id":{},"author":{},)"
            R"("t_ms":{:.3f},"callbacks":{},"answered":{},"answered_ms":{},"answer":{}}})",
            jsonString(r.id), jsonString(r.token), r.type, jsonString(r.name),
            jsonString(r.channelId), jsonString(r.user.username), r.tMs, r.callbacks,
            r.answered ? "true" : "false",
            r.answered ? fmt::format("{:.3f}", r.answeredMs) : "null",
            r.answered ? jsonString(r.answer) : "null");
    }
    return out + "]";
}

}  // namespace pingbot::sandbox
