/*
 * Lists and creates an application's slash commands and posts answers to interactions, through a
 * RestClient that the caller passes in; nothing is kept between calls. ensureGlobalCommands joins
 * the listing and the creation, which use the same URL, while answerInteraction goes its own way
 * with its own request options.
 */
#include "chat/rest/application_commands.hpp"

#include <algorithm>

#include "base/json_writer.hpp"
#include "chat/rest/rest_decode.hpp"

namespace pingbot::chat::rest {

namespace {

constexpr int slashCommandType = 1;          // CHAT_INPUT
constexpr int channelMessageWithSource = 4;  // the interaction answer that posts a message

// Callers pass this URL as the bucket key too, so listing and creating wait on the same bucket.
std::string commandsUrl(RestClient& client, std::string_view applicationId) {
    return client.restApiBase() + "applications/" + pathSegment(applicationId) + "/commands";
}

}  // namespace

std::string commandCreationBody(const CommandDefinition& command) {
    std::string body = "{\"name\":";
    base::appendJsonString(body, command.name);
    body += ",\"type\":" + std::to_string(slashCommandType) + ",\"description\":";
    base::appendJsonString(body, command.description);
    body += '}';
    return body;
}

std::string interactionAnswerBody(std::string_view content) {
    std::string body = "{\"type\":" + std::to_string(channelMessageWithSource) + ",\"data\":{";
    body += "\"content\":";
    base::appendJsonString(body, content);
    body += "}}";
    return body;
}

Result<std::vector<std::string>> globalCommandNames(RestClient& client,
                                                    std::string_view applicationId) {
    const std::string url = commandsUrl(client, applicationId);
    PINGBOT_TRY_ASSIGN(body, client.restRequest("GET", url, std::nullopt, url));
    auto names = decodeCommandNames(body);
    // Only a decoding failure gets this suffix; a failed request has already returned above.
    if (!names) names.error().text += " (reading the answer to GET " + url + ")";
    return names;
}

Result<> createGlobalCommand(RestClient& client, std::string_view applicationId,
                             const CommandDefinition& command) {
    const std::string url = commandsUrl(client, applicationId);
    // The created command in the answer is not read: a success status is enough.
    PINGBOT_TRY(client.restRequest("POST", url, commandCreationBody(command), url));
    return {};
}

// Works one request at a time. If a creation fails, the earlier ones stand although their names
// are not returned; a later call finds them in the list and skips them. With "ping" existing and
// "ping" and "help" wanted, it posts and returns only "help".
Result<std::vector<std::string>> ensureGlobalCommands(
    RestClient& client, std::string_view applicationId,
    const std::vector<CommandDefinition>& wanted) {
    PINGBOT_TRY_ASSIGN(existing, globalCommandNames(client, applicationId));
    std::vector<std::string> created;
    for (const CommandDefinition& command : wanted) {
        // Only names are compared, case included, so a changed description does not reach a
        // command that already exists.
        if (std::ranges::find(existing, command.name) != existing.end()) continue;
        PINGBOT_TRY(createGlobalCommand(client, applicationId, command));
        created.push_back(command.name);
    }
    return created;
}

Result<> answerInteraction(RestClient& client, std::string_view interactionId,
                           std::string_view interactionToken, std::string_view content) {
    // Kept apart from the token so that the real URL and the shown one start with the same text.
    const std::string route = client.restApiBase() + "interactions/" + pathSegment(interactionId);
    const std::string url = route + "/" + pathSegment(interactionToken) + "/callback";
    RequestOptions options;
    options.authorized = false;
    options.underGlobalLimit = false;
    options.shownUrl = route + "/<interaction token>/callback";  // the token answers for it
    // The bucket key is the real URL, token included, so one interaction's answer does not wait on
    // another's bucket.
    PINGBOT_TRY(client.restRequest("POST", url, interactionAnswerBody(content), url, options));
    return {};
}

}  // namespace pingbot::chat::rest
