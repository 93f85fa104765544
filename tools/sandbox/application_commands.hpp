#pragma once
// The application's global commands, as the service keeps them: created or overwritten by name
// (and type), listed whole. They live as long as the sandbox, so a second bot process sees what
// the first one made.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "snowflakes.hpp"

namespace pingbot::sandbox {

struct ApplicationCommand {
    std::string id;
    std::string name;
    std::string description;
    int64_t type = 1;  // 1: a slash command
    std::string version;
};

// What a create request did: the command as it is now, and whether it is new (201) or
// overwrote one of the same name (200).
struct CommandWrite {
    ApplicationCommand command;
    bool created = false;
};

class ApplicationCommands {
  public:
    explicit ApplicationCommands(std::string applicationId)
        : applicationId_(std::move(applicationId)) {}

    [[nodiscard]] const std::string& applicationId() const { return applicationId_; }

    // Creates the command the body describes, or overwrites the one of that name and type. An
    // error's text is the service's 400 body.
    [[nodiscard]] Result<CommandWrite> write(std::string_view body);

    [[nodiscard]] std::vector<ApplicationCommand> all() const;
    [[nodiscard]] bool has(std::string_view name) const;
    // [command object,...], as GET applications/{id}/commands answers.
    [[nodiscard]] std::string json() const;
    [[nodiscard]] std::string objectJson(const ApplicationCommand& command) const;

  private:
    std::string applicationId_;
    SnowflakeMaker ids_;
    mutable std::mutex lock_;
    std::vector<ApplicationCommand> commands_;  // in order of creation
};

}  // namespace pingbot::sandbox
