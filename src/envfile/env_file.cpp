#include "envfile/env_file.hpp"

// FIRST CUT: the grammar comes with the start-up configuration work.

namespace pingbot::envfile {

Result<EnvironmentTable> parseEnvironmentText(std::string_view) { return EnvironmentTable{}; }

Result<> loadEnvironmentFile(const std::string&) { return {}; }

}  // namespace pingbot::envfile
