#include <csignal>

#include "main/commands_setting.hpp"
#include "main/lifecycle.hpp"
#include "main/log_level.hpp"
#include "main/malloc_arenas.hpp"
#include "main/startup.hpp"

int main() {
    pingbot::app::limitMallocArenas();
    // A reader of our output that went away must not end the bot: writes then just fail.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string token = pingbot::app::loadStartupToken();
    const int diagnosticLevel = pingbot::app::loadLogLevel(token);
    const bool slashCommands = pingbot::app::loadCommandsSetting(token);
    return pingbot::app::runBot(token, diagnosticLevel, slashCommands);
}
