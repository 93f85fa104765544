/*
 * Turns the JSON bodies of REST answers into plain records with simdjson's on-demand reader, which
 * parses as it advances, so each document is walked once, front to back. The decoders for single
 * objects share one member walk and give it a callback that picks out the keys they want; the
 * command list walks its array itself. Null and unknown members leave defaults in place, while
 * malformed JSON or a wanted member of the wrong type usually fails the whole decode. Results are
 * copied out, since the reader's views end with the parse.
 */
#include "chat/rest/rest_decode.hpp"

#include <simdjson.h>

#include "base/text.hpp"
#include "chat/rest/throttle_headers.hpp"

namespace pingbot::chat::rest {

namespace {

namespace od = simdjson::ondemand;

std::unexpected<Error> readerError(simdjson::error_code code) {
    return fail(ErrorKind::parse, simdjson::error_message(code));
}

// Walks the members of the one JSON object that `body` must be, handing each to `member`, and
// checks that nothing follows the object.
template <class Member>
Result<> forEachMember(std::string_view body, Member&& member) {
    // The reader may look past the end of its input, so the body is copied into a buffer with the
    // spare bytes it needs. The document points into this copy and into the parser, so both must
    // outlive it.
    simdjson::padded_string padded(body);
    // Kept per thread to reuse its buffers. A parser serves one document at a time, so `member`
    // must not call forEachMember again.
    thread_local od::parser parser;
    od::document document;
    if (auto code = parser.iterate(padded).get(document)) return readerError(code);
    od::object object;
    if (auto code = document.get_object().get(object)) return readerError(code);
    for (auto field : object) {
        std::string_view key;
        if (auto code = field.unescaped_key().get(key)) return readerError(code);
        od::value value;
        if (auto code = field.value().get(value)) return readerError(code);
        // The first error from `member` ends the walk; a value it leaves unread is skipped by the
        // next step of the loop.
        if (auto code = member(key, value)) return readerError(code);
    }
    // Past the object's end the reader has no location left; anything else is trailing bytes.
    if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        return readerError(simdjson::TRAILING_CONTENT);
    }
    return {};
}

// A string member; null leaves the target as it was.
simdjson::error_code readText(od::value& value, std::string& out) {
    bool null = false;
    if (auto code = value.is_null().get(null)) return code;
    if (null) return simdjson::SUCCESS;
    std::string_view text;
    if (auto code = value.get_string().get(text)) return code;
    // The view lies in the parser's own buffer, which the next parse on this thread reuses, hence
    // the copy.
    out = std::string(text);
    return simdjson::SUCCESS;
}

}  // namespace

Result<std::string> decodeGatewayUrl(std::string_view body) {
    return decodeResponse(body, [](std::string_view json) -> Result<std::string> {
        std::string url;
        PINGBOT_TRY(forEachMember(json, [&](std::string_view key, od::value& value) {
            // If "url" is repeated, the last one that is not null wins.
            return key == "url" ? readText(value, url) : simdjson::SUCCESS;
        }));
        return url;
    });
}

Result<model::ThrottleAdvice> decodeThrottleAdvice(std::string_view body) {
    model::ThrottleAdvice advice;
    PINGBOT_TRY(
        forEachMember(body, [&](std::string_view key, od::value& value) -> simdjson::error_code {
            if (key == "bucket") return readText(value, advice.bucket);
            if (key == "message") return readText(value, advice.message);
            if (key == "global") {
                bool flag = false;
                // Anything but a literal true, such as "true" in quotes or null, counts as false
                // rather than failing the decode, so the wait beside it is still read.
                advice.global = value.get_bool().get(flag) == simdjson::SUCCESS && flag;
                return simdjson::SUCCESS;
            }
            if (key != "retry_after") return simdjson::SUCCESS;
            bool null = false;
            if (auto code = value.is_null().get(null)) return code;
            if (null) return simdjson::SUCCESS;
            // Taken before get_double, which consumes the value.
            std::string_view token = value.raw_json_token();
            double seconds = 0;
            if (auto code = value.get_double().get(seconds)) return code;
            // The token itself, read digit by digit, so that 0.3 gives exactly 300ms.
            token = base::withoutTrailingJsonSpace(token);
            auto exact = parseSecondsText(token, "retry_after");
            // The double serves only when parseSecondsText refuses the token.
            advice.retryAfter = exact ? *exact : secondsToMilliseconds(seconds);
            return simdjson::SUCCESS;
        }));
    return advice;
}

Result<std::vector<std::string>> decodeCommandNames(std::string_view body) {
    return decodeResponse(body, [](std::string_view json) -> Result<std::vector<std::string>> {
        simdjson::padded_string padded(json);
        thread_local od::parser parser;
        od::document document;
        if (auto code = parser.iterate(padded).get(document)) return readerError(code);
        od::array commands;
        if (auto code = document.get_array().get(commands)) return readerError(code);
        std::vector<std::string> names;
        for (auto item : commands) {
            od::object command;
            if (auto code = item.get_object().get(command)) return readerError(code);
            // Fresh for each command, so one without a name adds "" and positions match the array:
            // [{"name":"a"},{"id":1}] gives "a" and "".
            std::string name;
            for (auto field : command) {
                std::string_view key;
                if (auto code = field.unescaped_key().get(key)) return readerError(code);
                if (key != "name") continue;
                od::value value;
                if (auto code = field.value().get(value)) return readerError(code);
                if (auto code = readText(value, name)) return readerError(code);
            }
            names.push_back(std::move(name));
        }
        if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
            return readerError(simdjson::TRAILING_CONTENT);
        }
        return names;
    });
}

// Any failure, such as an HTML page or a "code" that is no integer, gives nullopt instead of an
// error. An object with neither member, even {}, still gives a record, with code 0 and an empty
// message.
std::optional<ServiceErrorBody> decodeServiceErrorBody(std::string_view body) {
    ServiceErrorBody decoded;
    auto read =
        forEachMember(body, [&](std::string_view key, od::value& value) -> simdjson::error_code {
            if (key == "message") return readText(value, decoded.message);
            if (key != "code") return simdjson::SUCCESS;
            bool null = false;
            if (auto code = value.is_null().get(null)) return code;
            return null ? simdjson::SUCCESS : value.get_int64().get(decoded.code);
        });
    if (!read) return std::nullopt;
    return decoded;
}

}  // namespace pingbot::chat::rest
