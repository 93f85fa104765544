#include <csignal>

#include "base/line_writer.hpp"
#include "main/lifecycle.hpp"
#include "main/log_level.hpp"
#include "main/malloc_arenas.hpp"
#include "main/startup.hpp"

int main() {
    pingbot::app::limitMallocArenas();
    // A reader of our output that went away, or a file of it at its size limit ("ulimit -f"),
    // must not end the bot: writes then just fail.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string token = pingbot::app::loadStartupToken();
    const int diagnosticLevel = pingbot::app::loadLogLevel(token);
    // From here on no line waits for its stream. The start-up's lines above are written before
    // their exits, directly.
    pingbot::base::startLineWriter();
    const int status = pingbot::app::runBot(token, diagnosticLevel);
    (void)pingbot::base::flushLines();
    return status;
}
