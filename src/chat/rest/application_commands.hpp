#pragma once
// The REST side of slash commands: the application's global commands (listed, and created where
// one is missing), and the answer to an interaction. All of it goes through restRequest, so the
// rate limits, retries and error values are those of every request.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "chat/rest/rest.hpp"

namespace pingbot::chat::rest {

// A command the application should have: its name and the description Discord shows.
struct CommandDefinition {
    std::string name;
    std::string description;
};

// GET applications/{id}/commands: the names of the application's global commands. Errors:
// restRequest's, and "json unmarshal: ..." when the answer is not an array of commands.
[[nodiscard]] Result<std::vector<std::string>> globalCommandNames(RestClient& client,
                                                                  std::string_view applicationId);

// POST applications/{id}/commands with {"name":...,"type":1,"description":...}: a slash command.
[[nodiscard]] Result<> createGlobalCommand(RestClient& client, std::string_view applicationId,
                                           const CommandDefinition& command);

// Lists the global commands and creates only those of `wanted` that are missing, so a restart
// creates nothing (Discord allows 200 creations a day); commands of other names stay as they are.
// The names created, in order. Errors: the first failing request's.
[[nodiscard]] Result<std::vector<std::string>> ensureGlobalCommands(
    RestClient& client, std::string_view applicationId,
    const std::vector<CommandDefinition>& wanted);

// POST interactions/{id}/{token}/callback with {"type":4,"data":{"content":...}}: the answer to
// an interaction, within Discord's 3 s. The route takes no Authorization header and is not under
// the global rate limit; its bucket is its own. Errors: restRequest's; lines and errors name
// the URL with "<interaction token>" in place of the token.
[[nodiscard]] Result<> answerInteraction(RestClient& client, std::string_view interactionId,
                                         std::string_view interactionToken,
                                         std::string_view content);

// The bodies, exactly as sent.
[[nodiscard]] std::string commandCreationBody(const CommandDefinition& command);
[[nodiscard]] std::string interactionAnswerBody(std::string_view content);

}  // namespace pingbot::chat::rest
