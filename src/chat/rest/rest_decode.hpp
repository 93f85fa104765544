#pragma once
// Reading the JSON bodies of REST answers. Any bytes give a record or a parse error
// (ErrorKind::parse) whose text is the JSON reader's own.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "chat/model/throttle_notice.hpp"
#include "chat/rest/rest_errors.hpp"

namespace pingbot::chat::rest {

// Decodes an answer body with `decode`; a failure reads "json unmarshal: " + the reader's text.
template <class Decoder>
[[nodiscard]] auto decodeResponse(std::string_view body, Decoder&& decode)
    -> std::invoke_result_t<Decoder, std::string_view> {
    auto decoded = std::forward<Decoder>(decode)(body);
    if (!decoded) {
        Error error = std::move(decoded).error();
        return fail(ErrorKind::parse, "json unmarshal: " + error.text);
    }
    return decoded;
}

// The "url" member of the gateway lookup's answer; absent or null gives "". Errors read
// "json unmarshal: " + the reader's text.
[[nodiscard]] Result<std::string> decodeGatewayUrl(std::string_view body);

// The body of a 429 answer: "bucket", "message", "retry_after" (seconds, converted as whole
// seconds plus truncated milliseconds) and "global" (only true counts); other members are
// ignored. Errors: the reader's text.
[[nodiscard]] Result<model::ThrottleAdvice> decodeThrottleAdvice(std::string_view body);

// The "name" of each application command of an array of them ("" for one without). Errors read
// "json unmarshal: " + the reader's text.
[[nodiscard]] Result<std::vector<std::string>> decodeCommandNames(std::string_view body);

// Discord's error object ("code", "message"), when the body is one.
[[nodiscard]] std::optional<ServiceErrorBody> decodeServiceErrorBody(std::string_view body);

}  // namespace pingbot::chat::rest
