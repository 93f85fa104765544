/*
 * Checks a create-command body, stores the command in memory and writes the stored commands out as
 * JSON. `write` validates type, name and description in that order and stops at the first one that
 * fails, so an error names a single field and the list stays untouched. One mutex guards the list;
 * readers go through `all`, which copies it, and build their JSON after the lock is released.
 */
#include "application_commands.hpp"

#include <fmt/format.h>

#include "json_text.hpp"

namespace pingbot::sandbox {

namespace {

constexpr size_t nameLimit = 32;          // characters
constexpr size_t descriptionLimit = 100;  // characters

size_t characterCount(std::string_view text) {
    size_t count = 0;
    // A UTF-8 continuation byte has the form 10xxxxxx, so skipping those counts one per character:
    // "é" is C3 A9, of which C3 counts and A9 does not, giving 1.
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// A slash command's name: lower-case letters (of any script), digits, "-", "_" and "'". Bytes
// beyond ASCII are let through, as the service allows letters of every script.
bool isCommandName(std::string_view name) {
    if (name.empty() || characterCount(name) > nameLimit) return false;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) continue;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '\'')
            continue;
        return false;
    }
    return true;
}

// The service's 400 for a field it refused.
Error invalidField(std::string_view field, std::string_view code, std::string_view message) {
    // In the format string a doubled brace prints one brace. The field's name becomes the key
    // under "errors", so a bad name reads {"name": {"_errors": [...]}}.
    return Error(ErrorKind::parse,
                 fmt::format(R"({{"message": "Invalid Form Body", "code": 50035, "errors": {{)"
                             R"({}: {{"_errors": [{{"code": {}, "message": {}}}]}}}}}})",
                             jsonString(field), jsonString(code), jsonString(message)));
}

}  // namespace

Result<CommandWrite> ApplicationCommands::write(std::string_view body) {
    auto parsed = JsonObject::parse(body);
    if (!parsed) {
        return fail(ErrorKind::parse,
                    R"({"message": "The request body contains invalid JSON.", "code": 50109})");
    }
    // An absent type means a slash command, while one that is present but not readable as an
    // integer becomes 0 and fails the range check below.
    const int64_t type = parsed->has("type") ? parsed->integer("type").value_or(0) : 1;
    if (type < 1 || type > 4) {
        return fail(
            invalidField("type", "BASE_TYPE_CHOICES", "Value must be one of {1, 2, 3, 4}."));
    }
    std::string name = parsed->text("name").value_or("");
    if (type == 1 && !isCommandName(name)) {
        return fail(
            invalidField("name", "APPLICATION_COMMAND_INVALID_NAME", "Command name is invalid"));
    }
    // A slash command's name has already passed this length test in isCommandName, so the check
    // matters for types 2 to 4, whose names may hold any characters.
    if (name.empty() || characterCount(name) > nameLimit) {
        return fail(
            invalidField("name", "BASE_TYPE_BAD_LENGTH", "Must be between 1 and 32 in length."));
    }
    std::string description = parsed->text("description").value_or("");
    if (type == 1 && (description.empty() || characterCount(description) > descriptionLimit)) {
        return fail(invalidField("description", "BASE_TYPE_BAD_LENGTH",
                                 "Must be between 1 and 100 in length."));
    }

    // The search and the append share one lock; otherwise two requests for the same new name could
    // both miss it and add it twice.
    std::lock_guard guard(lock_);
    for (ApplicationCommand& command : commands_) {
        if (command.name != name || command.type != type) continue;
        command.description = std::move(description);
        // An overwrite keeps the command's id and its place in the list; the new version is what
        // shows that it changed.
        command.version = ids_.next();
        return CommandWrite{command, false};
    }
    ApplicationCommand command{ids_.next(), std::move(name), std::move(description), type, {}};
    command.version = ids_.next();
    // The list gets a copy, so the local one can still be moved into the result.
    commands_.push_back(command);
    return CommandWrite{std::move(command), true};
}

std::vector<ApplicationCommand> ApplicationCommands::all() const {
    std::lock_guard guard(lock_);
    return commands_;
}

bool ApplicationCommands::has(std::string_view name) const {
    std::lock_guard guard(lock_);
    for (const ApplicationCommand& command : commands_) {
        // The type is ignored here, so a command of another type with this name counts too.
        if (command.name == name) return true;
    }
    return false;
}

std::string ApplicationCommands::objectJson(const ApplicationCommand& command) const {
    return fmt::format(
        R"({{"id":{},"application_id":{},"version":{},"default_member_permissions":null,)"
        R"("type":{},"name":{},"name_localizations":null,"description":{},)"
        R"("description_localizations":null,"dm_permission":true,"contexts":null,)"
        R"("integration_types":[0],"nsfw":false}})",
        jsonString(command.id), jsonString(applicationId_), jsonString(command.version),
        command.type, jsonString(command.name), jsonString(command.description));
}

std::string ApplicationCommands::json() const {
    std::string out = "[";
    // The lock is not taken here: `all` takes it, and std::mutex must not be locked twice by one
    // thread.
    for (const ApplicationCommand& command : all()) {
        if (out.size() > 1) out += ',';
        out += objectJson(command);
    }
    return out + "]";
}

}  // namespace pingbot::sandbox
