#pragma once
// The sandbox's command line: every setting has a default fit for trying the bot by hand.

#include <chrono>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace pingbot::sandbox {

struct SandboxOptions {
    std::string token = "sandbox-token";                  // the bot must send "Bot " + this
    std::chrono::milliseconds heartbeatInterval{41'250};  // sent in Hello
    std::optional<std::string> tlsDirectory;  // https and wss, with a test CA written here
    std::string host = "127.0.0.1";           // the name put into the URLs it hands out
    bool compress = false;                    // every gateway payload as a zlib binary message
    bool messageContent = true;   // off: others' messages arrive stripped, as without the intent
    bool resumeListener = false;  // READY's resume address is a second listener
    std::string channelId = "1000000000000000002";  // where typed lines are posted
    std::string channelName = "general";
    std::string userName = "you";  // who typed lines are from
    int rateLimitCount = 5;        // messages per channel and window, as the service
    std::chrono::milliseconds rateLimitWindow{5'000};
    bool quiet = false;                              // no transcript
    std::optional<std::string> addressFile;          // the address line is written here too
    std::chrono::milliseconds shutdownGrace{3'000};  // how long a stop waits for clients to close
    std::chrono::milliseconds interactionWindow{3'000};  // an interaction's answer must come within
};

// Parses argv[1...]. "--help" gives an error of kind plain whose text is the usage.
[[nodiscard]] Result<SandboxOptions> parseCommandLine(int argc, char** argv);

[[nodiscard]] std::string usageText();

}  // namespace pingbot::sandbox
