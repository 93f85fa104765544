#pragma once
// The bot's main flow once the token is known: session, handler, intents, open, banner, wait for
// SIGINT or SIGTERM, close with 1000, end.

#include <string>

namespace pingbot::app {

// Runs the bot; returns only on a failure to create the session (status 0) or to open the
// gateway: status 78 (EX_CONFIG) when the service refused the token or intents, else 1; the
// caller flushes the lines. After a signal it closes the gateway, gives the last lines up to
// base::flushLimit to reach their streams, and ends the process with status 0; after a refusal
// on a later connection, with status 78. `diagnosticLevel` is the chat connection's (0: errors
// only); `slashCommands` registers and answers /ping and /pong.
int runBot(const std::string& token, int diagnosticLevel = 0, bool slashCommands = true);

// One whole line on standard output in one write: the operands joined by one blank.
void writeOutputLine(std::string_view first, std::string_view second = {});

}  // namespace pingbot::app
