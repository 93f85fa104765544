/*
 * Turns the raw text of a value into its final text by two separate scans. resolveEscapes rewrites
 * backslash pairs in two passes; expandReferences walks its input once and appends plain bytes,
 * part of a reference or a value from the table. The table is only read while the budget is used
 * up, so successive calls given the same budget share one limit.
 */
#include "envfile/value_rewriting.hpp"

#include <fmt/format.h>

namespace pingbot::envfile {

namespace {

bool isReferenceNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string resolveEscapes(std::string_view text) {
    // Byte steps suffice: a pair left alone keeps its bytes, and no continuation byte of a
    // multi-byte character is a backslash.
    std::string paired;
    paired.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const bool pairs = text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n';
        if (!pairs) {
            paired += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'n') {
            paired += '\n';
        } else if (next == 'r') {
            paired += '\r';
        } else {
            paired += '\\';
            paired += next;
        }
    }

    std::string out;
    out.reserve(paired.size());
    for (size_t i = 0; i < paired.size(); ++i) {
        // Given two backslashes and an n, the first pass kept the backslashes as a pair, so the n
        // made no line feed; here they shrink to one backslash followed by n.
        const bool unescapes = paired[i] == '\\' && i + 1 < paired.size() && paired[i + 1] != '$';
        if (unescapes) ++i;
        out += paired[i];
    }
    return out;
}

bool ExpansionBudget::take(size_t bytes) {
    // Testing before subtracting keeps the unsigned remainder from wrapping.
    if (bytes > remaining_) return false;
    remaining_ -= bytes;
    return true;
}

Result<std::string> expandReferences(std::string_view text, const EnvironmentTable& table,
                                     ExpansionBudget& budget) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const bool escaped = text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$';
        if (!escaped && text[i] != '$') {
            out += text[i++];
            continue;
        }
        i += escaped ? 2 : 1;  // past "$"
        const bool parenthesised = i < text.size() && text[i] == '(';
        if (parenthesised) ++i;
        if (i < text.size() && text[i] == '{') ++i;
        const size_t nameStart = i;
        while (i < text.size() && isReferenceNameByte(text[i])) ++i;
        const std::string_view name = text.substr(nameStart, i - nameStart);
        if (i < text.size() && text[i] == '}') ++i;
        const std::string_view reference = text.substr(start, i - start);

        // For $(NAME) the reference ends before the closing parenthesis, so "(NAME" is appended
        // here and the parenthesis follows as plain text.
        if (escaped || parenthesised) {
            out += reference.substr(1);  // without its backslash, or without its "$"
        } else if (name.empty()) {
            // A lower-case letter is no name byte, so $home finds an empty name and comes out
            // unchanged.
            out += reference;
        } else if (auto found = table.find(std::string(name)); found != table.end()) {
            if (!budget.take(found->second.size())) {
                return fail(
                    ErrorKind::parse,
                    fmt::format("expanded values exceed the limit of {} bytes", budget.limit()));
            }
            out += found->second;
        }
    }
    return out;
}

}  // namespace pingbot::envfile
