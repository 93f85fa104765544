#pragma once
// Proxy choice from the environment, shared by REST and the gateway so both choose alike.
//
// FIRST-CUT INTERFACE: the channel-message-sending work fills this in.

#include <string>
#include <string_view>

namespace pingbot::chat {

// The proxy URL for reaching `url` ("" for a direct connection). The environment (HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy, NO_PROXY, no_proxy) is read once, at the first call.
[[nodiscard]] std::string proxyForUrl(std::string_view url);

}  // namespace pingbot::chat
