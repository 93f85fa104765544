#pragma once
// The bot's main flow once the token is known: session, handler, intents, open, banner, wait for
// SIGINT or SIGTERM, close with 1000, end.

#include <string>

namespace pingbot::app {

// Runs the bot; returns only on a failure to create the session or open the gateway (status 0).
// After a signal it closes the gateway and ends the process at once with status 0.
int runBot(const std::string& token);

// One whole line on standard output in one write: the operands joined by one blank.
void writeOutputLine(std::string_view first, std::string_view second = {});

}  // namespace pingbot::app
