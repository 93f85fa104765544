/*
 * Builds the REST errors, each pairing a readable line with the full record as its detail, so that
 * callers can act on the fields without parsing the text.
 */
#include "chat/rest_errors.hpp"

#include "chat/duration_text.hpp"

namespace pingbot::chat {

Error httpStatusError(HttpStatusError record) {
    // Composed before the record is moved into the error, which would leave these strings
    // unspecified.
    std::string text = "HTTP " + record.statusText + ", " + record.body;
    return Error{ErrorKind::httpStatus, std::move(text), std::move(record)};
}

Error exceededRetriesError(HttpStatusError record) {
    std::string text = "Exceeded Max retries HTTP " + record.statusText + ", " + record.body;
    return Error{ErrorKind::httpStatus, std::move(text), std::move(record)};
}

Error throttledError(ThrottleNotice notice) {
    std::string text = "Rate limit exceeded on " + notice.url + ", retry after " +
                       formatDuration(notice.advice.retryAfter);
    return Error{ErrorKind::throttled, std::move(text), std::move(notice)};
}

}  // namespace pingbot::chat
