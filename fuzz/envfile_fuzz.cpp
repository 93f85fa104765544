// The .env reader on arbitrary file bytes: parsing gives a table or one of the documented parse
// errors, the same both times, and every name and value quotes into one readable line.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "envfile/env_file.hpp"
#include "envfile/message_quoting.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using pingbot::fuzz::broken;

// Far below the reader's own 64 MiB, which doubling references reach on almost every run; the
// limit is checked by the same code either way.
constexpr size_t expansionLimit = size_t{64} << 10;

// What an operator reads: valid UTF-8 without a control character that could break the line.
bool printableLine(std::string_view text) {
    if (!pingbot::base::isValidUtf8(text)) return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

void checkQuoted(std::string_view text) {
    const std::string quoted = pingbot::envfile::quotedForMessage(text);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        broken("a quoted text is not in double quotes");
    if (!printableLine(quoted)) broken("a quoted text is not one printable line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = pingbot::envfile::parseEnvironmentText(text, expansionLimit);
    const auto second = pingbot::envfile::parseEnvironmentText(text, expansionLimit);
    if (first.has_value() != second.has_value()) broken("parsing twice gives different outcomes");
    if (first) {
        if (*first != *second) broken("parsing twice gives different tables");
        for (const auto& [name, value] : *first) {
            checkQuoted(name);
            checkQuoted(value);
        }
    } else {
        if (first.error().text != second.error().text) broken("parsing twice gives other errors");
        if (first.error().kind != pingbot::ErrorKind::parse)
            broken("a parse error of another kind");
        const std::string_view error = first.error().text;
        if (!error.starts_with("unexpected character ") && error != "zero length string" &&
            !error.starts_with("unterminated quoted value ") &&
            !error.starts_with("expanded values exceed the limit of "))
            broken("an error that the reader does not document");
    }
    checkQuoted(text);
    return 0;
}
