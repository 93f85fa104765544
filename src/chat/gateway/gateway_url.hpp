#pragma once
// The addresses the gateway is dialled at: the looked-up "url" and READY's
// "resume_gateway_url", both from the network, turned into the URL dialled, and cut for lines.

#include <string>
#include <string_view>

namespace pingbot::chat::gateway {

// `url` with a path that ends in "/" and the query every gateway address is dialled with: a
// query of its own is kept ahead of ours (without its own "v" and "encoding"), a fragment is
// dropped. "wss://gateway.test" gives "wss://gateway.test/?v=9&encoding=json".
[[nodiscard]] std::string gatewayAddress(std::string_view url);

// A resume address that would leave the encryption of the looked-up one behind (ws:// after
// wss://): the Resume, token and all, would go out in clear.
[[nodiscard]] bool weakensScheme(std::string_view resumeUrl, std::string_view gatewayUrl);

// The longest URL written whole into a line; longer ones are cut.
inline constexpr size_t urlLineLimit = 256;

// `url` as it goes into a line or an error text: cut to urlLineLimit bytes.
[[nodiscard]] std::string urlForLine(std::string_view url);

}  // namespace pingbot::chat::gateway
