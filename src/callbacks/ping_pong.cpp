#include "callbacks/ping_pong.hpp"

namespace pingbot::callbacks {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The word behind "<@ID>" or "<@!ID>" and white space; none when the text does not start so.
std::optional<std::string_view> afterOwnMention(std::string_view text, std::string_view ownUserId) {
    if (ownUserId.empty() || !text.starts_with("<@")) return std::nullopt;
    text.remove_prefix(2);
    if (text.starts_with('!')) text.remove_prefix(1);
    if (!text.starts_with(ownUserId)) return std::nullopt;
    text.remove_prefix(ownUserId.size());
    if (!text.starts_with('>')) return std::nullopt;
    text.remove_prefix(1);
    if (text.empty() || !isSpace(text.front())) return std::nullopt;
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    return text;
}

}  // namespace

std::optional<std::string_view> pingPongReply(std::string_view content,
                                              std::string_view ownUserId) {
    std::string_view word = content;
    if (content.starts_with('<')) {
        auto mentioned = afterOwnMention(content, ownUserId);
        if (!mentioned) return std::nullopt;
        word = *mentioned;
    }
    if (word == "ping") return "Pong!";
    if (word == "pong") return "Ping!";
    return std::nullopt;
}

void messageCreate(chat::ChatSession& session, const chat::model::IncomingMessage& message) {
    answerPingPong(session, message);
}

bool messageCreateWanted(chat::ChatSession& session, const chat::model::IncomingMessage& message) {
    return mayAnswerPingPong(session, message);
}

}  // namespace pingbot::callbacks
