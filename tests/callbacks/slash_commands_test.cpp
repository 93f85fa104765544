// Which interactions the slash-command responder answers, and with what.

#include "callbacks/slash_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pingbot {
namespace {

TEST(SlashCommands, AnswersOnlyTheCommandsPingAndPong) {
    struct Case {
        std::string name;
        int64_t type;
        std::optional<std::string> command;  // data.name; none: no "data"
        std::optional<std::string> reply;
    };
    const std::vector<Case> cases = {
        {"/ping", 2, "ping", "Pong!"},
        {"/pong", 2, "pong", "Ping!"},
        {"another command", 2, "weather", {}},
        {"a command in capitals", 2, "PING", {}},
        {"a button named ping", 3, "ping", {}},
        {"autocomplete", 4, "ping", {}},
        {"no data", 2, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chat::model::InteractionCreate interaction;
        interaction.type = c.type;
        if (c.command) interaction.data = chat::model::InteractionData{"1", *c.command, 1};
        auto reply = callbacks::commandReply(interaction);
        EXPECT_EQ(reply ? std::optional<std::string>(*reply) : std::nullopt, c.reply);
    }
    const auto& commands = callbacks::pingPongCommands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].name, "ping");
    EXPECT_EQ(commands[0].description, "Replies with Pong!");
    EXPECT_EQ(commands[1].name, "pong");
    EXPECT_EQ(commands[1].description, "Replies with Ping!");
}

}  // namespace
}  // namespace pingbot
