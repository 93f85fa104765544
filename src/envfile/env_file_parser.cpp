// parseEnvironmentText: statements, names and values of the .env grammar.

#include <fmt/format.h>

#include <algorithm>

#include "envfile/env_file.hpp"
#include "envfile/message_quoting.hpp"
#include "envfile/text_classes.hpp"
#include "envfile/value_rewriting.hpp"

namespace pingbot::envfile {

namespace {

std::string withLineFeedLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// A "#" starts an inline comment when the character before it is a blank. The text is valid
// UTF-8 here, so C2 85 and C2 A0 before the "#" are the characters U+0085 and U+00A0.
bool followsBlank(std::string_view text, size_t hash) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (hash >= 1 && byte(hash - 1) < 0x80) return isBlank(byte(hash - 1));
    return hash >= 2 && byte(hash - 2) == 0xC2 &&
           (byte(hash - 1) == 0x85 || byte(hash - 1) == 0xA0);
}

class Parser {
  public:
    Parser(std::string_view original, size_t expansionLimit)
        : text_(withLineFeedLineEnds(original)),
          budget_(std::max(expansionLimit, original.size())) {}

    Result<EnvironmentTable> run() {
        while (findStatement()) {
            PINGBOT_TRY_ASSIGN(name, readName());
            PINGBOT_TRY_ASSIGN(value, readValue());
            table_.insert_or_assign(std::move(name), std::move(value));
        }
        return std::move(table_);
    }

  private:
    // Skips white space and comments; false when the text ends first.
    bool findStatement() {
        for (;;) {
            position_ += whiteSpaceRunAt(text_, position_);
            if (position_ >= text_.size()) return false;
            if (text_[position_] != '#') return true;
            position_ = text_.find('\n', position_);
            if (position_ == std::string::npos) return false;
        }
    }

    // Reads the name up to its separator and leaves position_ where the value's text starts.
    Result<std::string> readName() {
        const std::string_view text = text_;
        if (text.substr(position_).starts_with("export") && position_ + 6 < text.size() &&
            isBlank(decodeCharacterAt(text, position_ + 6).codePoint)) {
            position_ += 6;
            position_ += blankRunAt(text, position_);
        }
        if (position_ >= text.size()) return fail(ErrorKind::parse, "zero length string");

        const size_t start = position_;
        size_t end = start;
        // A scan that met only name bytes up to the end settles every later scan as well; knowing
        // that keeps a file of many CR-separated words from being scanned again and again.
        if (start < nameBytesToEndFrom_) {
            for (; end < text.size(); ++end) {
                const auto byte = static_cast<unsigned char>(text[end]);
                if (byte == '=' || byte == ':') break;
                if (!isNameByte(byte)) {
                    return fail(ErrorKind::parse,
                                fmt::format("unexpected character {} in variable name near {}",
                                            quotedForMessage(latin1Character(byte)),
                                            quotedForMessage(text.substr(start))));
                }
            }
        }
        if (start >= nameBytesToEndFrom_ || end == text.size()) {
            // No separator: the empty name, and the whole statement is the value.
            nameBytesToEndFrom_ = std::min(nameBytesToEndFrom_, start);
            return std::string();
        }
        position_ = end + 1;
        position_ += blankRunAt(text, position_);
        return std::string(withoutTrailingWhiteSpace(text.substr(start, end - start)));
    }

    // Reads the value and leaves position_ where the next statement may begin.
    Result<std::string> readValue() {
        const std::string_view text = text_;
        if (position_ < text.size() && isQuote(text[position_])) return readQuotedValue();

        const size_t end = std::min(text.find_first_of("\n\r", position_), text.size());
        const std::string line = withInvalidUtf8Replaced(text.substr(position_, end - position_));
        position_ = end;

        std::string_view value = line;
        for (size_t hash = value.size(); hash-- > 1;) {
            if (value[hash] == '#' && followsBlank(value, hash)) {
                value = value.substr(0, hash);
                break;
            }
        }
        value.remove_prefix(blankRunAt(value, 0));
        value = withoutTrailingBlanks(value);
        return expandReferences(value, table_, budget_);
    }

    Result<std::string> readQuotedValue() {
        const std::string_view text = text_;
        const char quote = text[position_];
        size_t close = position_;
        do {
            close = text.find(quote, close + 1);
        } while (close != std::string::npos && text[close - 1] == '\\');
        if (close == std::string::npos) {
            const size_t lineEnd = std::min(text.find('\n', position_), text.size());
            return fail(ErrorKind::parse, fmt::format("unterminated quoted value {}",
                                                      text.substr(position_, lineEnd - position_)));
        }
        std::string_view value = text.substr(position_ + 1, close - position_ - 1);
        while (!value.empty() && value.back() == quote) value.remove_suffix(1);
        position_ = close + 1;

        if (quote == '\'') return std::string(value);
        return expandReferences(resolveEscapes(value), table_, budget_);
    }

    std::string text_;
    size_t position_ = 0;
    size_t nameBytesToEndFrom_ = std::string::npos;
    EnvironmentTable table_;
    ExpansionBudget budget_;
};

}  // namespace

Result<EnvironmentTable> parseEnvironmentText(std::string_view text) {
    return Parser(text, minimumExpansionLimit).run();
}

Result<EnvironmentTable> parseEnvironmentText(std::string_view text, size_t expansionLimit) {
    return Parser(text, expansionLimit).run();
}

}  // namespace pingbot::envfile
