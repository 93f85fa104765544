/*
 * Turns the command line into SandboxOptions, or into an error that says which option was wrong.
 * parseCommandLine walks the words once, from left to right, and stops at the first problem.
 * Options that are not given keep their defaults, and a repeated one takes its last value. Numbers
 * and ids go through two small checkers, so a bad value is refused here and not later in the
 * running sandbox.
 */
#include "sandbox_options.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace pingbot::sandbox {

namespace {

// The name is only for the error message, which quotes the rejected text as well.
Result<int64_t> positiveNumber(std::string_view name, std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that does not fit, so the end check is what refuses
    // "5x". It reports an error for empty text, a leading plus or space, and numbers too large for
    // int64_t. "-3" does parse and is caught by the last test, as is "0".
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
        return fail(ErrorKind::parse, std::string(name) + " needs a positive whole number, not \"" +
                                          std::string(text) + "\"");
    }
    return value;
}

// Checks the form only: 1 to 20 digits, 20 being the length of the largest unsigned 64-bit number.
// The value is not checked, so twenty nines pass.
bool isSnowflake(std::string_view text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// The defaults are written out as plain text, so a changed default in SandboxOptions has to be
// changed here too.
std::string usageText() {
    return "usage: pingbot-sandbox [options]\n"
           "  --token TEXT                 the bot token it accepts (default sandbox-token)\n"
           "  --heartbeat-interval-ms N    the heartbeat interval sent in Hello (default 41250)\n"
           "  --tls-dir DIR                serve https and wss; the test CA goes to "
           "DIR/test-ca.pem\n"
           "  --host NAME                  the host name put into the URLs it hands out (default "
           "127.0.0.1)\n"
           "  --compress                   send every gateway payload as a zlib binary message\n"
           "  --no-message-content         dispatch other people's messages without their text,\n"
           "                               as to a bot lacking the Message Content intent\n"
           "  --resume-listener            hand out a second gateway listener as READY's resume\n"
           "                               address\n"
           "  --channel ID                 the channel typed lines go to (default "
           "1000000000000000002)\n"
           "  --channel-name NAME          its name in the transcript (default general)\n"
           "  --user NAME                  the user typed lines are from (default you)\n"
           "  --rate-limit COUNT/SECONDS   messages per channel and window (default 5/5)\n"
           "  --quiet                      no transcript\n"
           "  --address-file PATH          also write the address line to PATH\n"
           "  --shutdown-grace-ms N        on SIGINT/SIGTERM, wait this long for clients to close "
           "(default 3000)\n"
           "  --interaction-window-ms N    how long an interaction takes its answer (default "
           "3000)\n";
}

Result<SandboxOptions> parseCommandLine(int argc, char** argv) {
    SandboxOptions options;
    // Skips the program name, which needs argc to be at least 1. The views point into argv, so
    // values are copied into strings when they are stored.
    std::vector<std::string_view> words(argv + 1, argv + argc);
    for (size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        // Takes the next word and moves i onto it, so the loop does not read it again as an
        // option. Its look is not judged: "--token --quiet" makes "--quiet" the token.
        auto value = [&]() -> Result<std::string_view> {
            if (i + 1 >= words.size())
                return fail(ErrorKind::parse, std::string(word) + " needs a value");
            return words[++i];
        };
        // Help leaves through the error path with its own kind, which lets the caller tell it from
        // a parse error. It counts only when reached, so a bad option before it is reported
        // instead.
        if (word == "--help" || word == "-h") return fail(ErrorKind::plain, usageText());
        if (word == "--compress") {
            options.compress = true;
        } else if (word == "--no-message-content") {
            options.messageContent = false;
        } else if (word == "--resume-listener") {
            options.resumeListener = true;
        } else if (word == "--quiet") {
            options.quiet = true;
        } else if (word == "--token") {
            PINGBOT_TRY_ASSIGN(text, value());
            options.token = std::string(text);
        } else if (word == "--heartbeat-interval-ms") {
            PINGBOT_TRY_ASSIGN(text, value());
            PINGBOT_TRY_ASSIGN(number, positiveNumber(word, text));
            options.heartbeatInterval = std::chrono::milliseconds(number);
        } else if (word == "--tls-dir") {
            PINGBOT_TRY_ASSIGN(text, value());
            options.tlsDirectory = std::string(text);
        } else if (word == "--host") {
            PINGBOT_TRY_ASSIGN(text, value());
            // The host is put into URLs, where these characters would change what the URL means.
            // Refusing the colon also rules out "host:port" and IPv6 addresses.
            if (text.empty() || text.find_first_of("/:@ ") != std::string_view::npos) {
                return fail(ErrorKind::parse, "--host needs a plain host name or IPv4 address");
            }
            options.host = std::string(text);
        } else if (word == "--channel") {
            PINGBOT_TRY_ASSIGN(text, value());
            if (!isSnowflake(text)) return fail(ErrorKind::parse, "--channel needs a numeric id");
            options.channelId = std::string(text);
        } else if (word == "--channel-name") {
            PINGBOT_TRY_ASSIGN(text, value());
            options.channelName = std::string(text);
        } else if (word == "--user") {
            PINGBOT_TRY_ASSIGN(text, value());
            if (text.empty()) return fail(ErrorKind::parse, "--user needs a name");
            options.userName = std::string(text);
        } else if (word == "--rate-limit") {
            PINGBOT_TRY_ASSIGN(text, value());
            // Splits at the first slash, and positiveNumber refuses what is left over: "5/5/5"
            // gives 5 and "5/5", which fails, as does the empty count in "/5".
            auto slash = text.find('/');
            if (slash == std::string_view::npos)
                return fail(ErrorKind::parse, "--rate-limit needs COUNT/SECONDS");
            PINGBOT_TRY_ASSIGN(count, positiveNumber(word, text.substr(0, slash)));
            PINGBOT_TRY_ASSIGN(seconds, positiveNumber(word, text.substr(slash + 1)));
            // Capped before the cast, as a count like 3000000000 would not fit an int; it becomes
            // 1000000. Large values are lowered silently, not refused.
            options.rateLimitCount = static_cast<int>(std::min<int64_t>(count, 1'000'000));
            // The window is capped at 86400 seconds, which is one day.
            options.rateLimitWindow = std::chrono::seconds(std::min<int64_t>(seconds, 86'400));
        } else if (word == "--address-file") {
            PINGBOT_TRY_ASSIGN(text, value());
            options.addressFile = std::string(text);
        } else if (word == "--shutdown-grace-ms") {
            PINGBOT_TRY_ASSIGN(text, value());
            // Zero is refused like any other non-positive number, so the grace time cannot be
            // switched off this way.
            PINGBOT_TRY_ASSIGN(number, positiveNumber(word, text));
            options.shutdownGrace = std::chrono::milliseconds(number);
        } else if (word == "--interaction-window-ms") {
            PINGBOT_TRY_ASSIGN(text, value());
            PINGBOT_TRY_ASSIGN(number, positiveNumber(word, text));
            options.interactionWindow = std::chrono::milliseconds(number);
        } else {
            // Words without dashes end up here too, since there are no positional arguments.
            return fail(ErrorKind::parse, "unknown option " + std::string(word));
        }
    }
    return options;
}

}  // namespace pingbot::sandbox
