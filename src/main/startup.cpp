#include "main/startup.hpp"

#include <cstdlib>

#include "base/line_writer.hpp"
#include "envfile/env_file.hpp"

namespace pingbot::app {

std::string loadStartupToken() {
    if (auto loaded = envfile::loadEnvironmentFile(".env"); !loaded) {
        // The reader's own reason stays private; the operator sees the one fixed line.
        base::writeStandardLine("Error loading .env file.");
        (void)base::flushLines();
        std::_Exit(1);
    }
    const char* token = std::getenv("TOKEN");
    return token != nullptr ? std::string(token) : std::string();
}

}  // namespace pingbot::app
