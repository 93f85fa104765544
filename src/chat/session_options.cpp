/*
 * Fills the session options from two environment variables, keeping the default of each one that
 * is unset.
 */
#include "chat/session_options.hpp"

#include <cstdlib>

namespace pingbot::chat {

SessionOptions SessionOptions::fromEnvironment() {
    SessionOptions options;
    // An empty value counts as unset, which also guarantees back() a character to look at.
    if (const char* origin = std::getenv("DISCORD_ORIGIN"); origin != nullptr && *origin != '\0') {
        options.serviceOrigin = origin;
        if (options.serviceOrigin.back() != '/') options.serviceOrigin += '/';
    }
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr) {
        options.caBundlePath = bundle;
    }
    return options;
}

}  // namespace pingbot::chat
