#include "base/diagnostics.hpp"

#include "base/line_writer.hpp"

namespace pingbot::base {

namespace {

bool isIdentifierChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the keyword "operator" starts a name at `i`: "operator<", "operator()", "operator bool".
bool startsOperatorName(std::string_view signature, size_t i) {
    constexpr std::string_view keyword = "operator";
    if (signature.substr(i, keyword.size()) != keyword) return false;
    if (i > 0 && isIdentifierChar(signature[i - 1])) return false;
    size_t after = i + keyword.size();
    return after < signature.size() && !isIdentifierChar(signature[after]);
}

}  // namespace

// GCC writes "[static] <return type> <scope>::<name>(<parameters>) [const] [with T = ...]", and
// for a lambda "<enclosing function>(<parameters>)::<lambda(...)>". The name is what precedes
// the first "(" outside template brackets, except a "(" that opens a declarator ("void (* f())
// (int)") and the brackets and parentheses that belong to an operator's own name.
std::string_view bareOperationName(std::string_view signature) {
    size_t end = signature.size();
    size_t operatorStart = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < signature.size(); ++i) {
        char c = signature[i];
        if (startsOperatorName(signature, i)) {
            operatorStart = i;
            size_t j = i + 8;
            if (signature.substr(j, 2) == "()") j += 2;  // operator()
            size_t open = signature.find('(', j);
            end = open == std::string_view::npos ? signature.size() : open;
            break;
        }
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            --depth;
        } else if (c == '(' && depth == 0) {
            bool declarator =
                i + 1 < signature.size() && (signature[i + 1] == '*' || signature[i + 1] == '&');
            if (!declarator) {
                end = i;
                break;
            }
        }
    }
    if (operatorStart != std::string_view::npos)
        return signature.substr(operatorStart, end - operatorStart);

    // Back from the end of the name to the "::", blank, "*", "&" or "(" before it, stepping over
    // template brackets; then drop the name's own template arguments.
    std::string_view name = signature.substr(0, end);
    size_t start = 0;
    depth = 0;
    for (size_t i = name.size(); i > 0; --i) {
        char c = name[i - 1];
        if (c == '>') {
            ++depth;
        } else if (c == '<' && depth > 0) {
            --depth;
        } else if (depth == 0 && (c == ':' || c == ' ' || c == '*' || c == '&' || c == '(')) {
            start = i;
            break;
        }
    }
    name.remove_prefix(start);
    if (!name.empty() && name.front() != '<' && name.back() == '>') {
        if (size_t open = name.find('<'); open != std::string_view::npos)
            name = name.substr(0, open);
    }
    return name;
}

std::string formatDiagnostic(int level, const std::source_location& where,
                             std::string_view message) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    std::string line = fmt::format("[{}{}] {}:{}:{}() {}", clientTag, level, file, where.line(),
                                   bareOperationName(where.function_name()), message);
    line += '\n';  // always: a message that ends with a line feed ends with two
    return line;
}

void Diagnostics::emit(int level, const std::source_location& where,
                       std::string_view message) const {
    std::string line = formatStandardLine(formatDiagnostic(level, where, message));
    if (sink_) {
        sink_(line);
    } else {
        writeWhole(2, line);
    }
}

}  // namespace pingbot::base
