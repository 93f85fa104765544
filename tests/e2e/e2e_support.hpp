#pragma once
// The end-to-end tests' fixture: the sandbox and the bot as child processes, each in a temporary
// directory with a controlled environment, both ended by the test, and readers of the sandbox's
// records. The sandbox sends short heartbeat intervals so that reconnections take seconds; every
// wait has a generous limit, since the machine may be loaded. Included by one test file each.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/connect_proxy.hpp"
#include "testkit/fake_rest_server.hpp"
#include "testkit/process.hpp"
#include "testkit/websocket_server.hpp"

namespace pingbot::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto patience = 30s;   // how long anything expected may take
constexpr auto settle = 1500ms;  // how long we watch for something that must not happen
const std::string token = "e2e-token";
const std::string banner = "Bot is now running. Press CTRL-C to exit.\n";

// ---- reading the sandbox's JSON ---------------------------------------------------------------

struct Json {
    std::shared_ptr<simdjson::dom::parser> parser = std::make_shared<simdjson::dom::parser>();
    simdjson::dom::element root;
};

inline Json parseJson(const std::string& text) {
    Json json;
    if (auto error = json.parser->parse(text).get(json.root)) {
        ADD_FAILURE() << "not JSON (" << simdjson::error_message(error) << "): " << text;
    }
    return json;
}

inline std::string textOf(simdjson::dom::element element, std::string_view key) {
    std::string_view value;
    return element[key].get_string().get(value) ? std::string() : std::string(value);
}

inline std::optional<int64_t> numberOf(simdjson::dom::element element, std::string_view key) {
    int64_t value = 0;
    if (element[key].get_int64().get(value)) return std::nullopt;
    return value;
}

inline double millisecondsOf(simdjson::dom::element element, std::string_view key) {
    double value = 0;
    return element[key].get_double().get(value) ? 0.0 : value;
}

struct SeenMessage {
    std::string author;
    bool bot = false;
    std::string content;
};

struct SeenConnection {
    int index = 0;
    double openedMs = 0;
    std::string listener;  // "main" or "resume"
    std::string target;
    std::string sessionId;
    bool ended = false;
    std::optional<int64_t> clientCloseCode;
    std::optional<int64_t> sandboxCloseCode;
};

struct SeenFrame {
    int connection = 0;
    double tMs = 0;
    std::string kind;
    int64_t op = -1;
    std::string payload;
    std::optional<int64_t> code;
};

struct SeenRequest {
    double tMs = 0;
    std::string method;
    std::string target;
    int status = 0;
};

// A REST request with what it carried.
struct SeenCall {
    double tMs = 0;
    std::string method;
    std::string target;
    int status = 0;
    std::string body;
    std::optional<std::string> authorization;  // the Authorization header, if it had one
};

struct SeenSent {
    int connection = 0;
    double tMs = 0;
    int64_t op = -1;
    std::string name;
};

// A sanitizer's report in a child's standard error fails the test that ran the child.
inline void expectNoSanitizerReport(const std::string& standardError, const char* child) {
    const std::string report = sanitizerReport(standardError);
    EXPECT_TRUE(report.empty()) << child << ":\n" << report;
}

// ---- the sandbox process ----------------------------------------------------------------------

struct SandboxSetup {
    bool tls = false;
    bool compress = false;
    std::string host;  // empty: 127.0.0.1
    bool messageContent = true;
    bool resumeListener = false;
    std::vector<std::string> extraArguments{};  // more of the sandbox's options
};

class Sandbox {
  public:
    explicit Sandbox(SandboxSetup setup = {}) {
        std::vector<std::string> arguments{"--token", token,          "--heartbeat-interval-ms",
                                           "500",     "--rate-limit", "1000/1"};
        if (setup.tls) arguments.insert(arguments.end(), {"--tls-dir", directory_.path() + "/tls"});
        if (setup.compress) arguments.push_back("--compress");
        if (!setup.host.empty()) arguments.insert(arguments.end(), {"--host", setup.host});
        if (!setup.messageContent) arguments.push_back("--no-message-content");
        if (setup.resumeListener) arguments.push_back("--resume-listener");
        arguments.insert(arguments.end(), setup.extraArguments.begin(), setup.extraArguments.end());
        process_ = std::make_unique<ChildProcess>(
            PINGBOT_SANDBOX_BINARY,
            ProcessOptions{arguments, directory_.path(), minimalEnvironment()});
        if (!process_->waitForOutput("\n", patience)) {
            ADD_FAILURE() << "the sandbox printed no address line: " << process_->standardError();
            return;
        }
        std::string line = process_->standardOutput();
        line = line.substr(0, line.find('\n'));
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            auto equals = word.find('=');
            if (equals != std::string::npos)
                address_[word.substr(0, equals)] = word.substr(equals + 1);
        }
        auto control = address_["control"];  // "http://127.0.0.1:PORT/"
        controlPort_ = std::stoi(control.substr(control.rfind(':') + 1));
        client_ = std::make_unique<httplib::Client>("127.0.0.1", controlPort_);
        client_->set_connection_timeout(10);
        client_->set_read_timeout(20);
    }
    ~Sandbox() { expectNoSanitizerReport(process_->standardError(), "the sandbox"); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    [[nodiscard]] std::string rest() const { return address_.at("rest"); }
    [[nodiscard]] bool has(const std::string& which) const { return address_.count(which) != 0; }
    [[nodiscard]] std::string ca() const { return address_.count("ca") ? address_.at("ca") : ""; }
    [[nodiscard]] int port(const std::string& which) const {
        const std::string& url = address_.at(which);
        return std::stoi(url.substr(url.rfind(':') + 1));
    }
    ChildProcess& process() { return *process_; }

    std::string get(const std::string& path) {
        auto answer = client_->Get(path);
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << "GET " << path << " failed";
            return "null";
        }
        return answer->body;
    }

    int post(const std::string& path, const std::string& body, std::string* answerBody = nullptr) {
        auto answer = client_->Post(path, body, "application/json");
        if (!answer) {
            ADD_FAILURE() << "POST " << path << " failed";
            return 0;
        }
        if (answerBody != nullptr) *answerBody = answer->body;
        return answer->status;
    }

    void say(const std::string& content, const std::string& channel = defaultChannel,
             bool asBot = false) {
        std::string body = R"({"content":)" + quoted(content) + R"(,"channel_id":")" + channel +
                           R"(","as_bot":)" + (asBot ? "true" : "false") + "}";
        EXPECT_EQ(post("/messages", body), 200) << body;
    }

    void fault(const std::string& body) { EXPECT_EQ(post("/faults", body), 200) << body; }

    std::vector<SeenMessage> messages(const std::string& channel = defaultChannel) {
        Json json = parseJson(get("/messages?channel_id=" + channel));
        std::vector<SeenMessage> found;
        for (auto item : json.root.get_array()) {
            bool bot = false;
            if (item["bot"].get_bool().get(bot) != simdjson::SUCCESS) bot = false;
            found.push_back({textOf(item, "author"), bot, textOf(item, "content")});
        }
        return found;
    }

    // What the bot posted in the channel.
    std::vector<std::string> replies(const std::string& channel = defaultChannel) {
        std::vector<std::string> texts;
        for (const auto& message : messages(channel)) {
            if (message.bot) texts.push_back(message.content);
        }
        return texts;
    }

    std::vector<SeenConnection> connections() {
        Json json = parseJson(get("/recorded/connections"));
        std::vector<SeenConnection> found;
        for (auto item : json.root.get_array()) {
            SeenConnection seen;
            seen.index = static_cast<int>(numberOf(item, "index").value_or(0));
            seen.openedMs = millisecondsOf(item, "opened_ms");
            seen.listener = textOf(item, "listener");
            seen.target = textOf(item, "target");
            seen.sessionId = textOf(item, "session_id");
            seen.ended = !item["ended_ms"].is_null();
            seen.clientCloseCode = numberOf(item, "client_close_code");
            seen.sandboxCloseCode = numberOf(item, "sandbox_close_code");
            found.push_back(seen);
        }
        return found;
    }

    std::vector<SeenFrame> frames() {
        Json json = parseJson(get("/recorded/frames"));
        std::vector<SeenFrame> found;
        for (auto item : json.root.get_array()) {
            found.push_back({static_cast<int>(numberOf(item, "connection").value_or(0)),
                             millisecondsOf(item, "t_ms"), textOf(item, "kind"),
                             numberOf(item, "op").value_or(-1), textOf(item, "payload"),
                             numberOf(item, "code")});
        }
        return found;
    }

    // The payloads the sandbox wrote.
    std::vector<SeenSent> sent() {
        Json json = parseJson(get("/recorded/sent"));
        std::vector<SeenSent> found;
        for (auto item : json.root.get_array()) {
            found.push_back({static_cast<int>(numberOf(item, "connection").value_or(0)),
                             millisecondsOf(item, "t_ms"), numberOf(item, "op").value_or(-1),
                             textOf(item, "t")});
        }
        return found;
    }

    // The bot's Identify payloads.
    std::vector<SeenFrame> identifies() {
        std::vector<SeenFrame> found;
        for (auto& frame : frames()) {
            if (frame.op == 2) found.push_back(std::move(frame));
        }
        return found;
    }

    std::vector<SeenRequest> requests() {
        Json json = parseJson(get("/recorded/requests"));
        std::vector<SeenRequest> found;
        for (auto item : json.root.get_array()) {
            found.push_back({millisecondsOf(item, "t_ms"), textOf(item, "method"),
                             textOf(item, "target"),
                             static_cast<int>(numberOf(item, "status").value_or(0))});
        }
        return found;
    }

    // The message posts' answers, in order of arrival (not the bot's command registrations).
    std::vector<SeenRequest> posts() {
        std::vector<SeenRequest> found;
        for (auto& request : requests()) {
            if (request.method == "POST" && request.target.ends_with("/messages"))
                found.push_back(std::move(request));
        }
        return found;
    }

    // Every REST request with its body and Authorization header, in order of arrival.
    std::vector<SeenCall> calls() {
        Json json = parseJson(get("/recorded/requests"));
        std::vector<SeenCall> found;
        for (auto item : json.root.get_array()) {
            SeenCall call{millisecondsOf(item, "t_ms"),
                          textOf(item, "method"),
                          textOf(item, "target"),
                          static_cast<int>(numberOf(item, "status").value_or(0)),
                          textOf(item, "body"),
                          std::nullopt};
            simdjson::dom::object headers;
            if (item["headers"].get_object().get(headers) == simdjson::SUCCESS) {
                for (auto [name, value] : headers) {
                    std::string_view text;
                    const bool named = std::equal(
                        name.begin(), name.end(), std::string_view("authorization").begin(),
                        std::string_view("authorization").end(), [](char a, char b) {
                            return std::tolower(static_cast<unsigned char>(a)) == b;
                        });
                    if (named && value.get_string().get(text) == simdjson::SUCCESS)
                        call.authorization = std::string(text);
                }
            }
            found.push_back(std::move(call));
        }
        return found;
    }

    // The bot user's id, which is also its application's.
    std::string botId() {
        Json json = parseJson(get("/state"));
        return textOf(json.root["bot_user"].value_unsafe(), "id");
    }

    // Someone uses the command `name` (an interaction of `type`) in the channel; its id.
    std::string interact(const std::string& name, const std::string& channel = defaultChannel,
                         int type = 2) {
        std::string answer;
        const std::string body = R"({"name":)" + quoted(name) + R"(,"channel_id":")" + channel +
                                 R"(","type":)" + std::to_string(type) + "}";
        EXPECT_EQ(post("/interactions", body, &answer), 200) << body;
        return textOf(parseJson(answer).root, "id");
    }

    // Ends the sandbox as a person would (SIGTERM); its exit status.
    std::optional<int> stop() {
        process_->signal(SIGTERM);
        return process_->wait(patience);
    }

    // Keeps the transcript pipe from filling up while a test waits.
    void drain() { (void)process_->standardOutput(); }

    static inline const std::string defaultChannel = "1000000000000000002";

  private:
    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    TempDir directory_;
    std::unique_ptr<ChildProcess> process_;
    std::map<std::string, std::string> address_;
    int controlPort_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

// Polls `condition` until it holds; false when `limit` passed first.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = patience) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(25ms);
    }
}

// The same, reading the sandbox's transcript meanwhile.
inline bool eventually(Sandbox& sandbox, const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = patience) {
    return waitUntil(
        [&] {
            sandbox.drain();
            return condition();
        },
        limit);
}

// Watches for `settle`, so that something that must not happen has had its chance.
inline void watchFor(Sandbox& sandbox, std::chrono::milliseconds span = settle) {
    eventually(
        sandbox, [] { return false; }, span);
}

inline size_t countOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- the bot process --------------------------------------------------------------------------

// The diagnostic level of the suite's second run (PINGBOT_E2E_LOG_LEVEL); empty in the first.
inline std::string suiteLogLevel() {
    const char* level = std::getenv("PINGBOT_E2E_LOG_LEVEL");
    return level != nullptr ? level : "";
}

// Whether a line of standard error begins with a date and a diagnostic tag of level 1 to 3.
inline bool isAboveErrorLevel(const std::string& line) {
    static const std::regex above(
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[PB[1-3]\\] .*");
    return std::regex_match(line, above);
}
inline bool beginsEntry(const std::string& line) {
    static const std::regex dated("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*");
    return std::regex_match(line, dated);
}

// Standard error as the default level writes it: without the entries of levels 1 to 3, each
// with the lines of its message that follow it.
inline std::string errorLevelOnly(const std::string& errors) {
    std::string kept;
    bool hiding = false;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);) {
        if (beginsEntry(line)) hiding = isAboveErrorLevel(line);
        if (!hiding) kept += line + (in.eof() ? "" : "\n");
    }
    return kept;
}

// The bot binary as the tests see it. In the suite's second run it writes the chat connection's
// diagnostics at PINGBOT_E2E_LOG_LEVEL, and standardError() leaves out the levels above errors,
// so that each test means what it means at the default level. At every level, no line the bot
// wrote may hold its token (nor so the Authorization header's value): checked when it goes.
class BotProcess {
  public:
    BotProcess(const ProcessOptions& options, std::string botToken)
        : child_(PINGBOT_BINARY, options), token_(std::move(botToken)) {}
    ~BotProcess() {
        for (const std::string& line : linesOf(child_.standardOutput() + child_.standardError())) {
            if (contains(line, token_)) ADD_FAILURE() << "the bot wrote its token: " << line;
        }
    }
    BotProcess(const BotProcess&) = delete;
    BotProcess& operator=(const BotProcess&) = delete;

    void signal(int number) const { child_.signal(number); }
    [[nodiscard]] pid_t pid() const { return child_.pid(); }
    std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait(limit); }
    std::string standardOutput() { return child_.standardOutput(); }
    std::string standardError() { return errorLevelOnly(child_.standardError()); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit,
                       bool fromError = false) {
        return child_.waitForOutput(text, limit, fromError);
    }
    // Standard error with the lines of every level.
    std::string everyErrorLine() { return child_.standardError(); }

  private:
    ChildProcess child_;
    std::string token_;
};

class Bot {
  public:
    // The bot in a directory of its own whose .env points it at the sandbox.
    explicit Bot(const Sandbox& sandbox, std::map<std::string, std::string> environment = {},
                 const std::string& botToken = token)
        : Bot(sandbox.rest(), std::move(environment), botToken) {}

    // The same with DISCORD_ORIGIN set to `origin`. A test's own PINGBOT_LOG_LEVEL wins over
    // the suite's.
    Bot(const std::string& origin, std::map<std::string, std::string> environment,
        const std::string& botToken = token, bool readersGone = false)
        : Bot(origin, std::move(environment), ProcessOptions{.readersGone = readersGone},
              botToken) {}

    // The same with the standard streams and resource limits of `streams` (its arguments,
    // directory and environment are the bot's own).
    Bot(const std::string& origin, std::map<std::string, std::string> environment,
        ProcessOptions streams, const std::string& botToken = token) {
        directory_.write(".env", "TOKEN=" + botToken + "\nDISCORD_ORIGIN=" + origin + "\n");
        if (!suiteLogLevel().empty()) environment.try_emplace("PINGBOT_LOG_LEVEL", suiteLogLevel());
        streams.workingDirectory = directory_.path();
        streams.environment = minimalEnvironment(environment);
        process_ = std::make_unique<BotProcess>(streams, botToken);
    }
    // Without readers of its output, a report shows as the sanitizer's exit status instead.
    ~Bot() { expectNoSanitizerReport(process_->everyErrorLine(), "the bot"); }
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    BotProcess& process() { return *process_; }
    bool waitForBanner() { return process_->waitForOutput(banner, patience); }

  private:
    TempDir directory_;
    std::unique_ptr<BotProcess> process_;
};

// A sandbox and a connected bot, the start of most tests.
struct Running {
    explicit Running(SandboxSetup setup = {}, std::map<std::string, std::string> environment = {})
        : sandbox(std::move(setup)), bot(sandbox, std::move(environment)) {
        connected = bot.waitForBanner();
    }
    Sandbox sandbox;
    Bot bot;
    bool connected = false;
};

}  // namespace
}  // namespace pingbot::testing
