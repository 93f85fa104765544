#include <csignal>

#include "base/line_writer.hpp"
#include "main/commands_setting.hpp"
#include "main/lifecycle.hpp"
#include "main/log_level.hpp"
#include "main/malloc_arenas.hpp"
#include "main/stacks.hpp"
#include "main/startup.hpp"

int main() {
    // A reader of our output that went away, or a file of it at its size limit ("ulimit -f"),
    // must not end the bot: writes then just fail.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Before any thread starts, and before the main thread goes deeper than start-up.
    if (auto stacks = pingbot::app::prepareStacks(); !stacks) {
        pingbot::base::writeStandardLine("Error in the process's limits, " + stacks.error().text);
        return 1;  // as when the .env file cannot be read: the surroundings, not the settings
    }
    pingbot::app::limitMallocArenas();
    const std::string token = pingbot::app::loadStartupToken();
    const int diagnosticLevel = pingbot::app::loadLogLevel(token);
    const bool slashCommands = pingbot::app::loadCommandsSetting(token);
    // From here on no line waits for its stream. The start-up's lines above are written before
    // their exits, directly.
    pingbot::base::startLineWriter();
    const int status = pingbot::app::runBot(token, diagnosticLevel, slashCommands);
    (void)pingbot::base::flushLines();
    return status;
}
