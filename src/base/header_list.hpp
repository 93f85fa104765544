#pragma once
// HTTP header fields as name/value pairs, in the order they were received or are to be sent.

#include <string>
#include <utility>
#include <vector>

namespace pingbot::base {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace pingbot::base
