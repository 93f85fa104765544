#pragma once
// The error values of a REST exchange that carry a record: an answer with a failing status, and a
// 429 that is not retried. Each builder gives the Error whose text reaches the operator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/header_list.hpp"
#include "base/result.hpp"
#include "chat/model/throttle_notice.hpp"

namespace pingbot::chat::rest {

// Discord's JSON error object.
struct ServiceErrorBody {
    int64_t code = 0;     // "code"
    std::string message;  // "message"
};

// An answer whose status is outside 200, 201 and 204 (Error::detail of ErrorKind::httpStatus).
struct HttpStatusError {
    std::string method;  // the request
    std::string url;
    int status = 0;          // the answer
    std::string statusText;  // code and reason phrase: "401 Unauthorized"
    base::HeaderList headers;
    std::string body;                              // as received
    std::optional<ServiceErrorBody> serviceError;  // when the body is Discord's error object
};

// Whether the error is an answer of 401: the service no longer takes the token, which the
// session reports once (and ends the bot), so no other line need repeat it.
[[nodiscard]] bool rejectsTheToken(const Error& error);

// The most of an answer's body that an error's text quotes; the record keeps it whole.
inline constexpr size_t quotedBodyLimit = 512;

// "HTTP " + statusText + ", " + body (cut to quotedBodyLimit; without ", " when it is empty).
// `secret` (the token) is taken out of the body before it is cut, since what a cut leaves of it
// can no longer be recognised.
[[nodiscard]] Error httpStatusError(HttpStatusError record, std::string_view secret);

// The fourth 502 of one request: "Exceeded Max retries HTTP " + statusText + ", " + body, the
// body as in httpStatusError.
[[nodiscard]] Error exceededRetriesError(HttpStatusError record, std::string_view secret);

// A 429 while retrying is off (ErrorKind::throttled, detail: the ThrottleNotice):
// "Rate limit exceeded on " + URL + ", retry after " + the wait as a duration text.
[[nodiscard]] Error throttledError(model::ThrottleNotice notice);

}  // namespace pingbot::chat::rest
