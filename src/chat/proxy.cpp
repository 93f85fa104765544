/*
 * Answers every URL with an empty string: a direct connection.
 */
#include "chat/proxy.hpp"

namespace pingbot::chat {

std::string proxyForUrl(std::string_view) { return {}; }

}  // namespace pingbot::chat
