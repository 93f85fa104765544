// The responder's rule, with the sending side recorded by a test double.

#include "callbacks/ping_pong.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pingbot {
namespace {

struct Sent {
    std::string channelId;
    std::string content;
};

// Stands in for the session: a fixed own user, and every send recorded.
struct RecordingSession {
    std::optional<chat::model::ChatUser> own;
    std::vector<Sent> sent;
    bool failSends = false;

    std::optional<chat::model::ChatUser> ownUser() const { return own; }
    bool queueChannelMessage(std::string_view channel, std::string_view content) {
        sent.push_back({std::string(channel), std::string(content)});
        return !failSends;
    }
};

chat::model::IncomingMessage message(std::string authorId, std::string content,
                                     std::string channel = "42") {
    chat::model::IncomingMessage m;
    m.author = chat::model::ChatUser{};
    m.author->id = std::move(authorId);
    m.content = std::move(content);
    m.channelId = std::move(channel);
    return m;
}

chat::model::ChatUser user(std::string id) {
    chat::model::ChatUser u;
    u.id = std::move(id);
    return u;
}

TEST(PingPong, AnswersExactTextsOnlyInTheMessagesChannel) {
    struct Case {
        std::string content;
        std::optional<std::string> reply;
    };
    const std::vector<Case> cases = {
        {"ping", "Pong!"},
        {"pong", "Ping!"},
        {"Ping", {}},
        {"PING", {}},
        {"ping ", {}},
        {" ping", {}},
        {"ping!", {}},
        {"pingpong", {}},
        {"ping\n", {}},
        {"", {}},
        {"Pong!", {}},
        {"Ping!", {}},
        {std::string("ping\0", 5), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("content: \"" + c.content + "\"");
        RecordingSession session{user("1"), {}};
        callbacks::answerPingPong(session, message("2", c.content, "777"));
        if (c.reply) {
            ASSERT_EQ(session.sent.size(), 1u);
            EXPECT_EQ(session.sent[0].channelId, "777");
            EXPECT_EQ(session.sent[0].content, *c.reply);
        } else {
            EXPECT_TRUE(session.sent.empty());
        }
    }
}

// A mention of the bot, white space, then the word: the form that needs no Message Content intent.
TEST(PingPong, AnswersTheWordBehindOneMentionOfTheBot) {
    struct Case {
        std::string content;
        std::optional<std::string> reply;
    };
    const std::vector<Case> cases = {
        {"<@1> ping", "Pong!"}, {"<@!1> pong", "Ping!"}, {"<@1>\n\t ping", "Pong!"},
        {"<@1>ping", {}},                                 // no white space
        {"<@1> ping ", {}},                               // the word exactly
        {"<@1> Ping", {}},      {"<@1>  <@1> ping", {}},  // one mention
        {"<@11> ping", {}},                          // another user whose id starts like the bot's
        {"<@2> ping", {}},      {"<@&1> ping", {}},  // a role, not the user
        {"<#1> ping", {}},                           // a channel
        {"<@1 ping", {}},       {"<@!> ping", {}},       {"<@1>", {}},
        {"<@1> ", {}},          {"ping <@1>", {}},       {"hey <@1> ping", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("content: \"" + c.content + "\"");
        RecordingSession session{user("1"), {}};
        callbacks::answerPingPong(session, message("2", c.content, "777"));
        if (c.reply) {
            ASSERT_EQ(session.sent.size(), 1u);
            EXPECT_EQ(session.sent[0].content, *c.reply);
        } else {
            EXPECT_TRUE(session.sent.empty());
        }
    }
    // Before the first READY the bot's id is not known: no mention can be its own.
    RecordingSession noOwnUser{std::nullopt, {}};
    callbacks::answerPingPong(noOwnUser, message("2", "<@1> ping"));
    EXPECT_TRUE(noOwnUser.sent.empty());
}

TEST(PingPong, IgnoresOnlyTheBotsOwnUser) {
    RecordingSession session{user("100"), {}};
    callbacks::answerPingPong(session, message("100", "ping"));
    EXPECT_TRUE(session.sent.empty());

    // Another bot, or an id that merely shares a prefix, is answered.
    auto otherBot = message("1000", "ping");
    otherBot.author->bot = true;
    callbacks::answerPingPong(session, otherBot);
    callbacks::answerPingPong(session, message("10", "pong"));
    ASSERT_EQ(session.sent.size(), 2u);
    EXPECT_EQ(session.sent[0].content, "Pong!");
    EXPECT_EQ(session.sent[1].content, "Ping!");
}

TEST(PingPong, MissingAuthorOrOwnUserDoesNotFail) {
    // Before the first READY there is no own user: any author's "ping" is answered.
    RecordingSession noOwnUser{std::nullopt, {}};
    callbacks::answerPingPong(noOwnUser, message("5", "ping"));
    EXPECT_EQ(noOwnUser.sent.size(), 1u);

    // A message that failed to decode has no author and an empty content: no reply.
    RecordingSession session{user("1"), {}};
    callbacks::answerPingPong(session, chat::model::IncomingMessage{});
    EXPECT_TRUE(session.sent.empty());

    // A "ping" without an author cannot be the bot's own, so it is answered.
    chat::model::IncomingMessage anonymous;
    anonymous.content = "ping";
    anonymous.channelId = "9";
    callbacks::answerPingPong(session, anonymous);
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].channelId, "9");
}

TEST(PingPong, FailedSendIsSilentAndTheNextMessageIsAnswered) {
    RecordingSession session{user("1"), {}};
    session.failSends = true;
    callbacks::answerPingPong(session, message("2", "ping"));
    session.failSends = false;
    callbacks::answerPingPong(session, message("2", "pong"));
    ASSERT_EQ(session.sent.size(), 2u);
    EXPECT_EQ(session.sent[1].content, "Ping!");
}

// The predicate on the reader thread must let through exactly what the responder answers: one that
// declines a message the responder would answer loses a reply.
TEST(PingPong, PredicatePassesExactlyWhatIsAnswered) {
    const std::vector<std::string> contents = {
        "ping",      "pong",       "Ping",        "ping ",
        "",          "Pong!",      "hello there", std::string("pong\0", 5),
        "<@1> ping", "<@!1> pong", "<@2> ping",   "<@1>ping"};
    struct Author {
        std::string name;
        std::optional<chat::model::ChatUser> own;
        std::optional<std::string> authorId;  // none: the message has no author
    };
    const std::vector<Author> authors = {
        {"someone else", user("1"), "2"},
        {"the bot itself", user("1"), "1"},
        {"before READY", std::nullopt, "1"},
        {"no author", user("1"), std::nullopt},
    };
    for (const auto& author : authors) {
        for (const auto& content : contents) {
            SCOPED_TRACE(author.name + ", content \"" + content + "\"");
            auto m = message(author.authorId.value_or(""), content);
            if (!author.authorId) m.author.reset();
            RecordingSession session{author.own, {}};
            const bool passes = callbacks::mayAnswerPingPong(session, m);
            callbacks::answerPingPong(session, m);
            EXPECT_EQ(passes, !session.sent.empty());
        }
    }
}

}  // namespace
}  // namespace pingbot
