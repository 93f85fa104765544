#pragma once
// Errors as values: every fallible operation returns Result<T>, and PINGBOT_TRY carries an error
// up.

#include <any>
#include <expected>
#include <string>
#include <utility>

namespace pingbot {

// What the caller does next depends on the kind, so the kinds follow the caller's choices.
enum class ErrorKind {
    plain,        // a fixed failure of our own; the text says what it was
    io,           // a file or socket operation of the operating system failed
    parse,        // input (a file, a header, a JSON body, a frame) did not have the expected form
    transport,    // the network exchange failed before an answer: retry later or give up
    httpStatus,   // the service answered with a status outside 200, 201, 204 (detail:
                  // HttpStatusError)
    throttled,    // the service asked us to wait and retrying is off (detail: ThrottleNotice)
    closed,       // the WebSocket peer closed, or the connection ended: reconnect
    protocol,     // the peer broke the WebSocket or gateway rules: reconnect
    alreadyOpen,  // the gateway connection exists already: nothing to do
    refused,      // the service refused the bot's token, intents or shards for good: stop, and
                  // let the operator fix the configuration (retrying cannot succeed)
    cancelled,    // the owner closed what the operation worked on: nothing to report
};

struct Error {
    ErrorKind kind = ErrorKind::plain;
    std::string text;  // the text that reaches the operator
    std::any detail;   // the record of a structured error, when the kind has one

    Error() = default;
    Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
    Error(ErrorKind k, std::string t, std::any d)
        : kind(k), text(std::move(t)), detail(std::move(d)) {}
};

template <class T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected<Error>(Error{kind, std::move(text)});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace pingbot

// PINGBOT_TRY(expr): evaluates a Result; on error returns it from the enclosing function.
// PINGBOT_TRY_ASSIGN(var, expr): the same, and moves the value into a new variable `var`.
#define PINGBOT_CONCAT_INNER(a, b) a##b
#define PINGBOT_CONCAT(a, b) PINGBOT_CONCAT_INNER(a, b)
#define PINGBOT_TRY(expr)                                                  \
    do {                                                                   \
        auto&& pingbot_try_result = (expr);                                \
        if (!pingbot_try_result) {                                         \
            return std::unexpected(std::move(pingbot_try_result).error()); \
        }                                                                  \
    } while (false)
#define PINGBOT_TRY_ASSIGN(var, expr)                                                      \
    auto&& PINGBOT_CONCAT(pingbot_try_, __LINE__) = (expr);                                \
    if (!PINGBOT_CONCAT(pingbot_try_, __LINE__)) {                                         \
        return std::unexpected(std::move(PINGBOT_CONCAT(pingbot_try_, __LINE__)).error()); \
    }                                                                                      \
    auto var = std::move(*PINGBOT_CONCAT(pingbot_try_, __LINE__))
