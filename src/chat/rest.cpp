#include "chat/rest.hpp"

// FIRST CUT: no transport yet; every request fails with a clear error.

namespace pingbot::chat {

struct RestClient::State {
    RestSettings settings;
};

RestClient::RestClient(RestSettings settings, const Diagnostics&, EventHub&)
    : state_(std::make_unique<State>(State{std::move(settings)})) {}
RestClient::~RestClient() = default;

std::string RestClient::restApiBase() const { return state_->settings.options.serviceOrigin + "api/v9/"; }
std::string RestClient::userAgentText() const {
    return std::string("DiscordBot (") + PINGBOT_PROJECT_URL + ", v" + PINGBOT_VERSION + ")";
}

Result<std::string> RestClient::restRequest(std::string_view, std::string_view, std::optional<std::string>,
                                            std::string_view) {
    return fail(ErrorKind::plain, "the REST client is not available yet");
}

Result<IncomingMessage> RestClient::sendChannelMessage(std::string_view, std::string_view) {
    return fail(ErrorKind::plain, "the REST client is not available yet");
}

Result<std::string> decodeGatewayUrl(std::string_view) {
    return fail(ErrorKind::parse, "json unmarshal: not available yet");
}

}  // namespace pingbot::chat
