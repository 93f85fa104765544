#pragma once
// The start-up step: load .env from the working directory, then take the token from TOKEN.

#include <string>

namespace pingbot::app {

// Loads ".env" and returns TOKEN's value (empty when absent). On any load failure it writes the
// one fatal line to standard error and ends the process with status 1.
[[nodiscard]] std::string loadStartupToken();

}  // namespace pingbot::app
