#pragma once
// JSON in and out for the sandbox: strings escaped for writing, and a forgiving reader of the
// objects clients send (any bytes give a value or an error, never a crash).

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace pingbot::sandbox {

// Appends `text` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view text);
[[nodiscard]] std::string jsonString(std::string_view text);
// {"name":"value",...} from a header list, later duplicates kept as they came.
[[nodiscard]] std::string jsonHeaderObject(
    const std::vector<std::pair<std::string, std::string>>& headers);

// One parsed JSON object with lookups that never fail loudly: a missing member or one of another
// type reads as none.
class JsonObject {
  public:
    [[nodiscard]] static Result<JsonObject> parse(std::string_view text);

    [[nodiscard]] std::optional<std::string> text(std::string_view key) const;
    [[nodiscard]] std::optional<int64_t> integer(std::string_view key) const;
    [[nodiscard]] std::optional<double> number(std::string_view key) const;  // integer or float
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const;
    [[nodiscard]] bool has(std::string_view key) const;
    [[nodiscard]] bool isNull(std::string_view key) const;
    [[nodiscard]] std::optional<JsonObject> object(std::string_view key) const;
    // The member as JSON text, minified; none when it is missing.
    [[nodiscard]] std::optional<std::string> raw(std::string_view key) const;

  private:
    JsonObject() = default;
    std::shared_ptr<simdjson::dom::parser> parser_;  // owns the document the element points into
    simdjson::dom::object object_;
};

}  // namespace pingbot::sandbox
