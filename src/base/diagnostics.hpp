#pragma once
// Diagnostic lines of the chat connection: "[PB<level>] file:line:operation() message", written
// through the standard line writer when the level is at most the session's diagnosticLevel.

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/outside_text.hpp"

namespace pingbot::base {

inline constexpr std::string_view clientTag = "PB";

enum DiagnosticLevel : int { levelError = 0, levelWarning = 1, levelInfo = 2, levelDebug = 3 };

// A format string that also remembers where it was written, so the call site names itself.
template <class... Args>
struct LocatedFormat {
    fmt::format_string<Args...> format;
    std::source_location location;

    template <class S>
    consteval LocatedFormat(const S& text,
                            std::source_location where = std::source_location::current())
        : format(text), location(where) {}
};

// The operation name from a compiler's function signature, without return type, namespace,
// class or parameters: "pingbot::Result<> pingbot::chat::Gateway::open()" gives "open".
[[nodiscard]] std::string_view bareOperationName(std::string_view signature);

// The line's text before the line writer's date: "[PB0] gateway.cpp:12:open() message\n".
[[nodiscard]] std::string formatDiagnostic(int level, const std::source_location& where,
                                           std::string_view message);

class Diagnostics {
  public:
    // Receives each finished line (date included); by default the standard line writer.
    using LineSink = std::function<void(std::string_view line)>;

    // `secret`: the token, removed from every line (see safeText).
    explicit Diagnostics(int level = 0, LineSink sink = {}, std::string secret = {})
        : level_(level), sink_(std::move(sink)), secret_(std::move(secret)) {}

    // diagnosticLevel: lines whose level is above it are not even formatted.
    void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
    [[nodiscard]] int level() const { return level_.load(std::memory_order_relaxed); }
    [[nodiscard]] bool enabled(int level) const { return level <= this->level(); }
    // The token that every line leaves out; also for texts that are cut before they reach one.
    [[nodiscard]] const std::string& secret() const { return secret_; }

    // The format is ours; every text argument may come from outside, so each is written in
    // its safe form (control characters escaped, the token and URL credentials removed).
    template <class... Args>
    void writeDiagnostic(int level, LocatedFormat<std::type_identity_t<Args>...> format,
                         Args&&... args) const {
        if (!enabled(level)) return;
        emit(level, format.location,
             formatSafely(fmt::string_view(format.format),
                          safeArgument(std::forward<Args>(args))...));
    }

  private:
    template <class T>
    decltype(auto) safeArgument(T&& value) const {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return safeText(std::string_view(value), secret_);
        } else {
            return std::forward<T>(value);
        }
    }
    template <class... Safe>
    static std::string formatSafely(fmt::string_view format, const Safe&... args) {
        return fmt::vformat(format, fmt::make_format_args(args...));
    }
    void emit(int level, const std::source_location& where, std::string_view message) const;

    std::atomic<int> level_;
    LineSink sink_;
    std::string secret_;
};

}  // namespace pingbot::base
