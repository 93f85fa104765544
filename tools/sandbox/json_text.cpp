/*
 * Writes JSON strings by hand and reads JSON objects through simdjson's DOM. parse ties the object
 * to the parser that owns its data, and the getters look a key up there, giving no value when it
 * is missing or of another type. simdjson's success code is zero, so a condition on get(value) is
 * true on failure.
 */
#include "json_text.hpp"

#include <fmt/format.h>

namespace pingbot::sandbox {

void appendJsonString(std::string& out, std::string_view text) {
    // Bytes that are not UTF-8 (a client's garbage) are written as the code points of the same
    // number, so the output is always valid JSON.
    const bool utf8 = simdjson::validate_utf8(text.data(), text.size());
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || (byte >= 0x80 && !utf8)) {
                    out += fmt::format("\\u{:04x}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

std::string jsonHeaderObject(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "{";
    // Repeated header names stay as repeated keys, in the order given.
    for (const auto& [name, value] : headers) {
        if (out.size() > 1) out += ',';
        appendJsonString(out, name);
        out += ':';
        appendJsonString(out, value);
    }
    return out + "}";
}

Result<JsonObject> JsonObject::parse(std::string_view text) {
    JsonObject parsed;
    // The DOM object only points into its parser's memory, so the two must live equally long; a
    // parser reused for another text would overwrite this one's data.
    parsed.parser_ = std::make_shared<simdjson::dom::parser>();
    simdjson::dom::element root;
    if (auto error = parsed.parser_->parse(text.data(), text.size()).get(root)) {
        return fail(ErrorKind::parse, std::string("not JSON: ") + simdjson::error_message(error));
    }
    if (root.get_object().get(parsed.object_) != simdjson::SUCCESS)
        return fail(ErrorKind::parse, "not a JSON object");
    return parsed;
}

std::optional<std::string> JsonObject::text(std::string_view key) const {
    std::string_view value;
    if (object_[key].get_string().get(value)) return std::nullopt;
    return std::string(value);
}

std::optional<int64_t> JsonObject::integer(std::string_view key) const {
    int64_t value = 0;
    // 3.0 is not an integer here, and a number beyond int64_t gives no value either.
    if (object_[key].get_int64().get(value)) return std::nullopt;
    return value;
}

std::optional<double> JsonObject::number(std::string_view key) const {
    double value = 0;
    // Integers are converted: 5 reads as 5.0.
    if (object_[key].get_double().get(value)) return std::nullopt;
    return value;
}

std::optional<bool> JsonObject::boolean(std::string_view key) const {
    bool value = false;
    if (object_[key].get_bool().get(value)) return std::nullopt;
    return value;
}

bool JsonObject::has(std::string_view key) const {
    simdjson::dom::element value;
    // A key whose value is null counts as present.
    return !object_[key].get(value);
}

bool JsonObject::isNull(std::string_view key) const {
    simdjson::dom::element value;
    return !object_[key].get(value) && value.is_null();
}

std::optional<JsonObject> JsonObject::object(std::string_view key) const {
    simdjson::dom::object inner;
    if (object_[key].get_object().get(inner)) return std::nullopt;
    JsonObject result;
    // Sharing the parser lets the inner object outlive the outer one.
    result.parser_ = parser_;
    result.object_ = inner;
    return result;
}

std::optional<std::string> JsonObject::raw(std::string_view key) const {
    simdjson::dom::element value;
    if (object_[key].get(value)) return std::nullopt;
    // Written anew from the parsed value, so the spacing of the source text is lost.
    return simdjson::minify(value);
}

}  // namespace pingbot::sandbox
