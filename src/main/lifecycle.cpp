#include "main/lifecycle.hpp"

#include <sysexits.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/line_writer.hpp"
#include "base/outside_text.hpp"
#include "callbacks/ping_pong.hpp"
#include "callbacks/slash_commands.hpp"
#include "chat/session.hpp"
#include "main/monitoring.hpp"
#include "main/signal_queue.hpp"

namespace pingbot::app {

namespace {
constexpr int exitFailure = 1;
// The service refused the token or intents: a supervisor should not retry until the
// configuration has been fixed.
constexpr int exitConfiguration = EX_CONFIG;
}  // namespace

void writeOutputLine(std::string_view first, std::string_view second) {
    std::string line(first);
    if (!second.empty()) {
        line += ' ';
        line += second;
    }
    line += '\n';
    base::writeWhole(STDOUT_FILENO, line);
}

int runBot(const std::string& token, int diagnosticLevel, bool slashCommands) {
    const std::string authorization = "Bot " + token;

    chat::SessionOptions options = chat::SessionOptions::fromEnvironment();
    options.diagnosticLevel = diagnosticLevel;
    auto created = chat::ChatSession::create(authorization, std::move(options));
    if (!created) {
        writeOutputLine("Error creating Discord session,",
                        base::safeText(created.error().text, token));
        return 0;
    }
    // Owned by the main flow for the life of the process; never freed before the end.
    chat::ChatSession& session = **created;

    (void)session.addMessageHandler(callbacks::messageCreateWanted, callbacks::messageCreate);
    if (slashCommands) callbacks::addSlashCommands(session);
    session.identifySettings().intents = 512;  // guild messages only

    // A refusal after the first open reaches the main thread through the signals' queue, so
    // the main thread alone ends the process, whichever comes first.
    SignalQueue& queue = SignalQueue::instance();
    session.setRefusedHandler([&queue](const Error&) { queue.post(SignalQueue::gatewayRefused); });
    Monitoring monitoring = startMonitoring(session, token);

    if (auto opened = session.openGateway(); !opened) {
        // The reason may quote the service or a peer: written in its safe form.
        writeOutputLine("Error opening connection,", base::safeText(opened.error().text, token));
        return opened.error().kind == ErrorKind::refused ? exitConfiguration : exitFailure;
    }

    writeOutputLine("Bot is now running. Press CTRL-C to exit.");
    monitoring.ready();

    queue.subscribe();
    const int taken = queue.take();
    monitoring.stopping();

    // After a refusal the connection is closed already; this only notifies.
    (void)session.closeGateway(1000);
    // The last lines go out first, if their streams take them soon.
    (void)base::flushLines();
    // End at once: handler and connection threads may still run, so no destructors under them.
    std::_Exit(taken == SignalQueue::gatewayRefused ? exitConfiguration : 0);
}

}  // namespace pingbot::app
