#include "main/lifecycle.hpp"

#include <unistd.h>

#include <cstdlib>

#include "callbacks/ping_pong.hpp"
#include "chat/line_writer.hpp"
#include "chat/session.hpp"
#include "main/signal_queue.hpp"

namespace pingbot::app {

void writeOutputLine(std::string_view first, std::string_view second) {
    std::string line(first);
    if (!second.empty()) {
        line += ' ';
        line += second;
    }
    line += '\n';
    chat::writeWhole(STDOUT_FILENO, line);
}

int runBot(const std::string& token) {
    const std::string authorization = "Bot " + token;

    auto created = chat::ChatSession::create(authorization);
    if (!created) {
        writeOutputLine("Error creating Discord session,", created.error().text);
        return 0;
    }
    // Owned by the main flow for the life of the process; never freed before the end.
    chat::ChatSession& session = **created;

    (void)session.addMessageHandler(callbacks::messageCreate);
    session.identifySettings().intents = 512;  // guild messages only

    if (auto opened = session.openGateway(); !opened) {
        writeOutputLine("Error opening connection,", opened.error().text);
        return 0;
    }

    writeOutputLine("Bot is now running. Press CTRL-C to exit.");

    SignalQueue& signals = SignalQueue::subscribe();
    (void)signals.take();

    (void)session.closeGateway(1000);
    // End at once: handler and connection threads may still run, so no destructors under them.
    std::_Exit(0);
}

}  // namespace pingbot::app
