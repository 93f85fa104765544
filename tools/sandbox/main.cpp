// pingbot-sandbox: a local Discord-compatible service on 127.0.0.1, for trying the bot without
// Discord and for the end-to-end tests. It prints one address line, then the transcript; lines
// typed on standard input are posted as a user's messages; SIGINT or SIGTERM stops it once the
// clients have closed their connections (or the grace time has passed).

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "application_commands.hpp"
#include "chat_room.hpp"
#include "chat_store.hpp"
#include "control_service.hpp"
#include "gateway_service.hpp"
#include "interactions.hpp"
#include "message_flood.hpp"
#include "recorder.hpp"
#include "rest_refusals.hpp"
#include "rest_service.hpp"
#include "sandbox_options.hpp"
#include "testkit/test_tls.hpp"
#include "time_texts.hpp"
#include "transcript.hpp"

namespace pingbot::sandbox {

namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Written whole under another name first, so a reader never sees half a line.
void writeAddressFile(const std::string& path, const std::string& line) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << line;
    }
    std::error_code ignored;
    std::filesystem::rename(partial, path, ignored);
}

// "/ping" and the like: a command's name after a slash, nothing else on the line.
bool isTypedCommand(std::string_view line) {
    if (line.size() < 2 || line.size() > 33 || line[0] != '/') return false;
    for (char c : line.substr(1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// Posts each line typed on standard input until a signal comes; returns when it has. A line
// "/name" uses the command of that name instead, as an interaction.
void postTypedLines(int signals, ChatRoom& room, InteractionDesk& interactions,
                    const ChatUserRecord& typist, const std::string& channelId) {
    bool inputOpen = true;
    std::string pending;
    auto post = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (isTypedCommand(line)) {
            (void)interactions.invoke(interactionCommand, line.substr(1), channelId, typist);
        } else if (!line.empty()) {
            room.post(channelId, typist, std::move(line));
        }
    };
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents == 0) continue;
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // no more input (or none at all, as under CI): serve on until a signal
            inputOpen = false;
            post(std::move(pending));
            pending.clear();
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            post(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

int runSandbox(const SandboxOptions& options, int signals) {
    SandboxClock clock;
    Transcript transcript(!options.quiet);
    Recorder recorder;
    GuildSetup setup;
    setup.defaultChannelId = options.channelId;
    setup.defaultChannelName = options.channelName;
    ChatStore store(setup, clock);
    ChatRoom room(store, transcript);
    // The application's id is its bot user's, as for most bots.
    ApplicationCommands commands(store.botUser().id);
    InteractionDesk interactions(room, commands, options.interactionWindow, clock, transcript);
    RestRefusals refusals;

    std::optional<testing::TestCertificates> certificates;
    if (options.tlsDirectory) {
        std::filesystem::create_directories(*options.tlsDirectory);
        std::vector<std::string> names;
        if (options.host != "127.0.0.1" && options.host != "localhost")
            names.push_back(options.host);
        certificates = testing::makeTestCertificates(*options.tlsDirectory, names);
    }
    const std::string authorization = "Bot " + options.token;

    GatewaySettings gatewaySettings;
    gatewaySettings.authorization = authorization;
    gatewaySettings.heartbeatInterval = options.heartbeatInterval;
    gatewaySettings.compress = options.compress;
    gatewaySettings.messageContent = options.messageContent;
    gatewaySettings.resumeListener = options.resumeListener;
    gatewaySettings.host = options.host;
    if (certificates)
        gatewaySettings.tls = {{certificates->serverCertificatePath, certificates->serverKeyPath}};
    GatewayService gateway(gatewaySettings, store, clock, recorder, transcript);
    room.setDelivery([&gateway](const ChatMessageRecord& message) { gateway.deliver(message); });
    interactions.setDelivery(
        [&gateway](const std::string& data) { return gateway.deliverInteraction(data); });

    RestSettings restSettings;
    restSettings.authorization = authorization;
    restSettings.host = options.host;
    restSettings.rateLimitCount = options.rateLimitCount;
    restSettings.rateLimitWindow = options.rateLimitWindow;
    if (certificates)
        restSettings.tls = {{certificates->serverCertificatePath, certificates->serverKeyPath}};
    RestService rest(
        restSettings, room, {commands, interactions, refusals},
        [&gateway] { return gateway.url(); }, clock, recorder, transcript);

    MessageFlood flood(room);
    ControlService control({room, gateway, rest, recorder, flood, commands, interactions, refusals,
                            options.token, options.userName});

    const std::string addressLine =
        fmt::format("pingbot-sandbox rest={} gateway={}/ control={} token={}{}{}\n", rest.origin(),
                    gateway.url(), control.url(), options.token,
                    certificates ? " ca=" + certificates->caCertificatePath : "",
                    options.resumeListener ? " resume=" + gateway.resumeUrl() : "");
    writeAll(STDOUT_FILENO, addressLine);
    if (options.addressFile) writeAddressFile(*options.addressFile, addressLine);
    transcript.event(fmt::format(
        "type a line to post it in #{} as {} (/ping uses the slash command); Ctrl-C stops",
        options.channelName, options.userName));

    postTypedLines(signals, room, interactions, store.userNamed(options.userName),
                   options.channelId);
    gateway.stopFloods();  // a stopping service floods no one

    if (int live = gateway.liveConnections(); live > 0) {
        transcript.event(fmt::format("stopping: waiting for {} connection(s) to close", live));
        gateway.waitForNoConnections(options.shutdownGrace);
    }
    transcript.event("stopped");
    return 0;
}

}  // namespace

}  // namespace pingbot::sandbox

int main(int argc, char** argv) {
    using namespace pingbot::sandbox;
    // Signals arrive through a descriptor; every thread started from here on has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A shell starts background commands with SIGINT ignored, and an ignored signal never
    // reaches the descriptor: take the default back (blocked, so it only queues).
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);  // a client that left must not end the service
    int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);

    auto options = parseCommandLine(argc, argv);
    if (!options) {
        if (options.error().kind == pingbot::ErrorKind::plain) {
            writeAll(STDOUT_FILENO, options.error().text);
            return 0;
        }
        writeAll(STDERR_FILENO,
                 fmt::format("pingbot-sandbox: {}\n{}", options.error().text, usageText()));
        return 2;
    }
    try {
        return runSandbox(*options, signals);
    } catch (const std::exception& error) {
        writeAll(STDERR_FILENO, fmt::format("pingbot-sandbox: {}\n", error.what()));
        return 1;
    }
}
