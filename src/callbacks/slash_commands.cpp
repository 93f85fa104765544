#include "callbacks/slash_commands.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace pingbot::callbacks {

namespace {

// Answers one command interaction on the handler's thread, never on the gateway's reader.
void answerCommand(chat::ChatSession& session, const chat::model::InteractionCreate& interaction) {
    auto reply = commandReply(interaction);
    if (!reply) return;
    if (auto answered = session.answerInteraction(interaction.id, interaction.token, *reply);
        !answered) {
        session.diagnostics().writeDiagnostic(
            base::levelError, "answer to /{} (interaction {}) failed: {}", interaction.data->name,
            interaction.id, answered.error().text);
    }
}

void registerCommands(chat::ChatSession& session, const chat::model::ReadyRecord& ready) {
    if (!ready.application || ready.application->id.empty()) {
        session.diagnostics().writeDiagnostic(
            base::levelError,
            "READY named no application, so /ping and /pong were not registered; the bot goes "
            "on answering messages");
        return;
    }
    auto created = chat::rest::ensureGlobalCommands(session.restClient(), ready.application->id,
                                                    pingPongCommands());
    // A rejected token has its own line already, and ends the bot.
    if (!created && !chat::rest::rejectsTheToken(created.error())) {
        session.diagnostics().writeDiagnostic(
            base::levelError,
            "could not register the slash commands /ping and /pong, {}; the bot goes on "
            "answering messages",
            created.error().text);
    }
    if (!created) return;
    for (const std::string& name : *created) {
        session.diagnostics().writeDiagnostic(base::levelInfo, "created the slash command /{}",
                                              name);
    }
}

}  // namespace

const std::vector<chat::rest::CommandDefinition>& pingPongCommands() {
    static const std::vector<chat::rest::CommandDefinition> commands = {
        {"ping", "Replies with Pong!"},
        {"pong", "Replies with Ping!"},
    };
    return commands;
}

std::optional<std::string_view> commandReply(const chat::model::InteractionCreate& interaction) {
    if (interaction.type !=
            static_cast<int64_t>(chat::model::InteractionType::applicationCommand) ||
        !interaction.data) {
        return std::nullopt;
    }
    if (interaction.data->name == "ping") return "Pong!";
    if (interaction.data->name == "pong") return "Ping!";
    return std::nullopt;
}

void addSlashCommands(chat::ChatSession& session) {
    // Once per process: a later READY (a new session after a reconnection) registers nothing.
    auto registered = std::make_shared<std::atomic<bool>>(false);
    (void)session.addReadyHandler(
        [registered](chat::ChatSession& s, const chat::model::ReadyRecord& ready) {
            if (!registered->exchange(true)) registerCommands(s, ready);
        });
    (void)session.addInteractionHandler(
        [](chat::ChatSession&, const chat::model::InteractionCreate& interaction) {
            return commandReply(interaction).has_value();
        },
        answerCommand);
}

}  // namespace pingbot::callbacks
