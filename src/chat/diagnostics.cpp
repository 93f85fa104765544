#include "chat/diagnostics.hpp"

#include "chat/line_writer.hpp"

namespace pingbot::chat {

std::string_view bareOperationName(std::string_view signature) {
    // Cut at the parameter list: the first "(" outside template brackets.
    int depth = 0;
    size_t end = signature.size();
    for (size_t i = 0; i < signature.size(); ++i) {
        char c = signature[i];
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (c == '(' && depth == 0) {
            end = i;
            break;
        }
    }
    std::string_view name = signature.substr(0, end);
    // Drop the return type (up to the last blank outside template brackets) and the qualifiers.
    depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (depth == 0 && (c == ' ' || (c == ':' && i + 1 < name.size() && name[i + 1] == ':'))) {
            start = (c == ' ') ? i + 1 : i + 2;
            if (c == ':') ++i;
        }
    }
    return name.substr(start);
}

std::string formatDiagnostic(int level, const std::source_location& where, std::string_view message) {
    std::string_view file = where.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::string line = fmt::format("[{}{}] {}:{}:{}() {}", clientTag, level, file, where.line(),
                                   bareOperationName(where.function_name()), message);
    line += '\n';  // always: a message that ends with a line feed ends with two
    return line;
}

void Diagnostics::emit(int level, const std::source_location& where, std::string_view message) const {
    std::string line = formatStandardLine(formatDiagnostic(level, where, message));
    if (sink_) {
        sink_(line);
    } else {
        writeWhole(2, line);
    }
}

}  // namespace pingbot::chat
