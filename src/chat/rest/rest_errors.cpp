#include "chat/rest/rest_errors.hpp"

#include "base/duration_text.hpp"
#include "base/outside_text.hpp"

namespace pingbot::chat::rest {

namespace {

// ", " + the body as the text shows it: cut to a length a line can hold (the record keeps it
// whole); nothing at all for an empty body, so no comma is left dangling.
std::string quotedBody(const std::string& body, std::string_view secret) {
    if (body.empty()) return {};
    return ", " + base::cappedText(body, quotedBodyLimit, secret);
}

}  // namespace

bool rejectsTheToken(const Error& error) {
    const auto* record = std::any_cast<HttpStatusError>(&error.detail);
    return record != nullptr && record->status == 401;
}

Error httpStatusError(HttpStatusError record, std::string_view secret) {
    std::string text = "HTTP " + record.statusText + quotedBody(record.body, secret);
    return Error{ErrorKind::httpStatus, std::move(text), std::move(record)};
}

Error exceededRetriesError(HttpStatusError record, std::string_view secret) {
    std::string text =
        "Exceeded Max retries HTTP " + record.statusText + quotedBody(record.body, secret);
    return Error{ErrorKind::httpStatus, std::move(text), std::move(record)};
}

Error throttledError(model::ThrottleNotice notice) {
    std::string text = "Rate limit exceeded on " + notice.url + ", retry after " +
                       base::formatDuration(notice.advice.retryAfter);
    return Error{ErrorKind::throttled, std::move(text), std::move(notice)};
}

}  // namespace pingbot::chat::rest
