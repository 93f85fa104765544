// End-to-end: slash commands, mentions and refused requests. The sandbox keeps the
// application's commands, hands out interactions and takes their answers, keeps the text of
// messages that mention the bot, and refuses a channel or the token on request; the bot
// registers /ping and /pong once, answers them and mentions, and meets the refusals as it must.

#include "e2e_support.hpp"

namespace pingbot::testing {
namespace {

using namespace std::string_literals;

// The registration test compares the bot's first POST body with this text as a whole, so key order
// and the absence of spaces count, not just the JSON's meaning.
const std::string pingCommandBody =
    R"({"name":"ping","type":1,"description":"Replies with Pong!"})";
// Expected as the body of the second POST. The sandbox test also sends it in requests that must be
// refused, where a "pong" in the list afterwards would show that one got through.
const std::string pongCommandBody =
    R"({"name":"pong","type":1,"description":"Replies with Ping!"})";

// Serves wrong ids too: "1234" and "me" give the paths that must be refused. The bot's request
// targets are compared with the result for equality, so an added query string would fail the test.
std::string commandsRoute(const std::string& applicationId) {
    return "/api/v9/applications/" + applicationId + "/commands";
}

// The requests whose method is `method` and whose target contains `part`, from `from` on.
std::vector<SeenCall> callsTo(Sandbox& sandbox, const std::string& method, const std::string& part,
                              size_t from = 0) {
    std::vector<SeenCall> found;
    // One copy of the record is taken and searched. `from` is an index into this whole list, not
    // into the matches, so a caller notes sandbox.calls().size() first and passes it to leave out
    // earlier calls; a value past the end gives an empty result.
    auto calls = sandbox.calls();
    for (size_t i = from; i < calls.size(); ++i) {
        if (calls[i].method == method && contains(calls[i].target, part)) found.push_back(calls[i]);
    }
    return found;
}

// The answers to an interaction.
std::vector<SeenCall> callbacksOf(Sandbox& sandbox, const std::string& interactionId) {
    // The slash after the id keeps a longer id with the same beginning from matching:
    // "/interactions/12/" is not found in "/interactions/123/...". Refused answers are returned as
    // well, since the status is not looked at.
    return callsTo(sandbox, "POST", "/interactions/" + interactionId + "/");
}

// The sandbox's record of one interaction.
struct SeenInteraction {
    std::string token;
    // Counts refused tries as well as the accepted one, provided that they came under this
    // interaction's id and with its token.
    int callbacks = 0;
    bool answered = false;
};

// Looks the id up in the control endpoint's list. An id that is not there fails the test at once,
// even when this is called from inside a polling condition, so pass ids that interact() has
// returned.
SeenInteraction interactionOf(Sandbox& sandbox, const std::string& id) {
    Json json = parseJson(sandbox.get("/interactions"));
    for (auto item : json.root.get_array()) {
        if (textOf(item, "id") != id) continue;
        bool answered = false;
        // simdjson hands an error along the chain, so a missing member and one that is not a
        // boolean both end here as false.
        if (item["answered"].get_bool().get(answered) != simdjson::SUCCESS) answered = false;
        return {textOf(item, "token"), static_cast<int>(numberOf(item, "callbacks").value_or(0)),
                answered};
    }
    ADD_FAILURE() << "no interaction " << id;
    return {};
}

// The names of the application's commands and their ids, from the control endpoint.
std::map<std::string, std::string> commandIds(Sandbox& sandbox) {
    // The map is ordered by name, so comparing two results does not depend on the order in which
    // the sandbox lists the commands. Its size counts distinct names.
    Json json = parseJson(sandbox.get("/commands"));
    std::map<std::string, std::string> ids;
    for (auto item : json.root.get_array()) ids[textOf(item, "name")] = textOf(item, "id");
    return ids;
}

// The sandbox's REST interface as a client that brings the token (or none).
class RestCaller {
  public:
    explicit RestCaller(Sandbox& sandbox) : client_("127.0.0.1", sandbox.port("rest")) {
        // In seconds. When it runs out there is no answer at all, which call() reports as a
        // failure with status 0.
        client_.set_read_timeout(20);
    }

    // The status; the body in `body`.
    int call(const std::string& method, const std::string& path, const std::string& body,
             std::string* answerBody = nullptr, bool authorized = true) {
        httplib::Headers headers;
        if (authorized) headers.emplace("Authorization", "Bot " + token);
        // Whatever is not "GET" is sent as a POST, so other methods need a branch of their own
        // here. The body is not used for a GET.
        auto answer = method == "GET" ? client_.Get(path, headers)
                                      : client_.Post(path, headers, body, "application/json");
        // False means that no HTTP answer came, as opposed to an answer with an error status. The
        // 0 equals no real status, so the caller's own check fails too; `answerBody` keeps its
        // former content in that case.
        if (!answer) {
            ADD_FAILURE() << method << " " << path << " failed";
            return 0;
        }
        if (answerBody != nullptr) *answerBody = answer->body;
        return answer->status;
    }

  private:
    httplib::Client client_;
};

// The parsed document is a temporary that lives until the end of the return statement, which is
// long enough because a plain number is copied out. A code of 0, as in the 401 answers, stays
// distinct from a body without a code.
std::optional<int64_t> errorCodeOf(const std::string& body) {
    return numberOf(parseJson(body).root, "code");
}

// A gateway client by hand, with the intents it is given: enough to see what the sandbox
// dispatches.
class GatewayWatcher {
  public:
    // Connects over loopback and sends the upgrade request and the identify message back to back.
    // Neither answer is read here: the bytes wait in the socket until next() is called, so a
    // refused upgrade or identify shows up there as a dispatch that never comes.
    GatewayWatcher(int port, int intents) {
        // Close-on-exec keeps the connection from being inherited by programs the test starts; an
        // inherited copy would hold it open after this object has closed its own.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket() ends here as well, since connect() refuses the descriptor -1. The
        // object still exists after the return, and its next() gives none.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot reach the gateway";
            return;
        }
        // The key can be a constant because takeText() skips the server's answer without checking
        // the accept value derived from it.
        write(
            "GET /?v=9&encoding=json HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
        // TCP keeps the order, so the server meets this frame after the upgrade request although
        // its answer has not been awaited. The intents go in as a bare JSON number: 0 gives
        // "intents":0.
        write(webSocketFrame(WsOpcode::text,
                             R"({"op":2,"d":{"token":"Bot )" + token + R"(","intents":)" +
                                 std::to_string(intents) + R"(,"properties":{"os":"linux"}}})",
                             true, 0, 0x12345678u));
    }
    ~GatewayWatcher() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, possibly after the number had been
    // given to another file.
    GatewayWatcher(const GatewayWatcher&) = delete;
    GatewayWatcher& operator=(const GatewayWatcher&) = delete;

    // The "d" of the next dispatch named `name`; none when it did not come in time.
    std::optional<Json> next(const std::string& name, std::chrono::milliseconds limit = patience) {
        // One deadline covers the whole call, so a stream of other dispatches cannot extend the
        // wait.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Whole frames already buffered are taken before the socket is polled. One recv() can
            // bring several, and polling first could wait out the limit while the wanted dispatch
            // was already here.
            while (auto payload = takeText()) {
                Json json = parseJson(*payload);
                // Messages that do not match are dropped for good, so ask for dispatches in the
                // order of their arrival: waiting for INTERACTION_CREATE discards a MESSAGE_CREATE
                // that came before it.
                if (textOf(json.root, "t") == name) {
                    Json data;
                    // The "d" element just points into the document that the parser holds, so the
                    // result has to carry the parser along; without it `root` would dangle once
                    // `json` is gone.
                    data.parser = json.parser;
                    data.root = json.root["d"].value_unsafe();
                    return data;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is tested before poll() sees it, because poll() takes a negative
            // timeout as waiting without end. Zero from poll() is a timeout and a negative value
            // an error; both give none.
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[65536];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means that the server closed the connection. The caller cannot tell this from a
            // timeout, as both give none.
            if (n <= 0) return std::nullopt;
            // A frame may be spread over several reads, so bytes pile up here until takeText()
            // finds it whole.
            received_.append(buffer, static_cast<size_t>(n));
        }
    }

  private:
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            // send() may accept just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns
            // a connection closed by the peer into an error return instead of a SIGPIPE, which
            // would end the whole test program.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            // Gives up without a word; the test notices when the dispatch it waits for does not
            // come.
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // The next whole text frame the server sent (unmasked, unfragmented), skipping the upgrade
    // answer and other frames.
    std::optional<std::string> takeText() {
        if (!upgraded_) {
            // The HTTP answer ends at the first blank line. Bytes behind it may already be the
            // first frames, so exactly the headers and the four characters of the line ends are
            // removed.
            size_t end = received_.find("\r\n\r\n");
            if (end == std::string::npos) return std::nullopt;
            received_.erase(0, end + 4);
            upgraded_ = true;
        }
        // Two bytes are the shortest frame header. Each turn consumes one whole frame, and the
        // loop ends at a text frame or when the rest is incomplete.
        while (received_.size() >= 2) {
            const int opcode = static_cast<unsigned char>(received_[0]) & 0x0f;
            uint64_t length = static_cast<unsigned char>(received_[1]) & 0x7f;
            size_t header = 2;
            // In a WebSocket header the seven bits hold lengths up to 125 themselves; 126 says
            // that the length follows in two bytes, 127 in eight.
            if (length >= 126) {
                const size_t extra = length == 126 ? 2 : 8;
                // Nothing has been erased yet, so the next call starts again at the same frame
                // with more bytes. The same holds when the payload below is incomplete.
                if (received_.size() < 2 + extra) return std::nullopt;
                length = 0;
                // Most significant byte first: 0x01 0x2C gives 1, then 1 * 256 + 44 = 300. The
                // cast matters where char is signed, since a byte from 0x80 up would otherwise set
                // all the higher bits.
                for (size_t i = 0; i < extra; ++i)
                    length = (length << 8) | static_cast<unsigned char>(received_[2 + i]);
                header += extra;
            }
            if (received_.size() < header + length) return std::nullopt;
            std::string payload = received_.substr(header, length);
            // Done before the opcode is looked at, so that other frames are consumed as well and
            // the loop moves on. A ping is dropped here unanswered.
            received_.erase(0, header + length);
            if (opcode == WsOpcode::text) return payload;
        }
        return std::nullopt;
    }

    // Stays -1 when socket() fails, which the destructor checks for.
    int fd_ = -1;
    // Bytes received and not yet consumed. Once the upgrade answer is gone, this begins at a frame
    // boundary whenever takeText() returns.
    std::string received_;
    bool upgraded_ = false;
};

// ---- the sandbox ------------------------------------------------------------------------------

TEST(Sandbox, KeepsGlobalCommandsByNameAndRefusesOtherApplicationsCommands) {
    Sandbox sandbox;
    RestCaller rest(sandbox);
    const std::string route = commandsRoute(sandbox.botId());
    std::string body;
    ASSERT_EQ(rest.call("GET", route, "", &body), 200);
    EXPECT_EQ(body, "[]");

    // 201 stands for a command created, while the same name sent again below gives 200. A client
    // can tell the two apart by the status alone.
    ASSERT_EQ(rest.call("POST", route, pingCommandBody, &body), 201) << body;
    Json created = parseJson(body);
    EXPECT_EQ(textOf(created.root, "name"), "ping");
    EXPECT_EQ(textOf(created.root, "application_id"), sandbox.botId());
    EXPECT_EQ(numberOf(created.root, "type"), 1);
    const std::string id = textOf(created.root, "id");
    const std::string version = textOf(created.root, "version");
    // The same name again overwrites it: same id, new version and description.
    ASSERT_EQ(rest.call("POST", route, R"({"name":"ping","type":1,"description":"Other"})", &body),
              200)
        << body;
    Json overwritten = parseJson(body);
    EXPECT_EQ(textOf(overwritten.root, "id"), id);
    EXPECT_NE(textOf(overwritten.root, "version"), version);
    EXPECT_EQ(textOf(overwritten.root, "description"), "Other");

    struct Refused {
        std::string what, method, path, body;
        bool authorized;
        int status;
        // The "code" in the JSON error body, checked beside the HTTP status because one status
        // covers several causes: 400 comes with 50035 for a bad field and 50109 for a body that is
        // not JSON.
        int64_t code;
    };
    // The rows meant for this application try to create "pong" rather than "ping". Had one been
    // accepted, the list below would hold two commands; with "ping" it would merely have
    // overwritten the first.
    const std::vector<Refused> refused = {
        {"another application", "GET", commandsRoute("1234"), "", true, 403, 50001},
        {"another application's create", "POST", commandsRoute("1234"), pongCommandBody, true, 403,
         50001},
        {"an id that is no number", "GET", commandsRoute("me"), "", true, 404, 0},
        {"no token", "GET", route, "", false, 401, 0},
        {"no token to create", "POST", route, pongCommandBody, false, 401, 0},
        {"an upper-case name", "POST", route, R"({"name":"Pong","description":"d"})", true, 400,
         50035},
        {"no description", "POST", route, R"({"name":"pong","type":1})", true, 400, 50035},
        {"not JSON", "POST", route, "{", true, 400, 50109},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(rest.call(r.method, r.path, r.body, &body, r.authorized), r.status) << body;
        EXPECT_EQ(errorCodeOf(body), r.code) << body;
    }
    // What was refused created nothing; the list is the service's objects.
    ASSERT_EQ(rest.call("GET", route, "", &body), 200);
    Json listed = parseJson(body);
    ASSERT_EQ(listed.root.get_array().size(), 1u) << body;
    EXPECT_EQ(textOf(listed.root.at(0).value_unsafe(), "id"), id);
    // The control endpoint must agree with the REST list that was just read.
    EXPECT_EQ(commandIds(sandbox), (std::map<std::string, std::string>{{"ping", id}}));
}

TEST(Sandbox, DispatchesInteractionsWhateverTheIntentsAndTakesOneAnswerInItsWindow) {
    SandboxSetup setup;
    // Shortens the time allowed for an answer, so that the late answer further down needs a sleep
    // of 2 s. The attempts before it must all fit into these 1.5 s, or the good one would be
    // refused as late.
    setup.extraArguments = {"--interaction-window-ms", "1500"};
    Sandbox sandbox(setup);
    GatewayWatcher watcher(sandbox.port("gateway"), 0);  // no intents at all
    // Waiting for READY makes sure that the identify was accepted before the first interaction is
    // created.
    ASSERT_TRUE(watcher.next("READY"));

    const std::string id = sandbox.interact("ping", "4100");
    auto dispatched = watcher.next("INTERACTION_CREATE");
    ASSERT_TRUE(dispatched);
    // A view into the document held by `dispatched`, which therefore has to outlive it.
    simdjson::dom::element interaction = dispatched->root;
    EXPECT_EQ(textOf(interaction, "id"), id);
    EXPECT_EQ(numberOf(interaction, "type"), 2);
    EXPECT_EQ(textOf(interaction, "channel_id"), "4100");
    EXPECT_EQ(textOf(interaction, "application_id"), sandbox.botId());
    EXPECT_EQ(textOf(interaction["data"].value_unsafe(), "name"), "ping");
    EXPECT_FALSE(textOf(interaction["member"]["user"].value_unsafe(), "id").empty());
    const std::string token = textOf(interaction, "token");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(interactionOf(sandbox, id).token, token);

    RestCaller rest(sandbox);
    const std::string callback = "/api/v9/interactions/" + id + "/" + token + "/callback";
    const std::string answer = R"({"type":4,"data":{"content":"Pong!"}})";
    std::string body;
    struct Attempt {
        std::string what, path, body;
        int status;
        std::optional<int64_t> code;
    };
    // The order is part of the test. The refused attempts come before the good one, to show that
    // they do not use up the single answer, and the repeated one comes after it.
    const std::vector<Attempt> attempts = {
        {"another token", "/api/v9/interactions/" + id + "/x" + token + "/callback", answer, 404,
         10062},
        {"an unknown id", "/api/v9/interactions/1/" + token + "/callback", answer, 404, 10062},
        {"a deferral", callback, R"({"type":5})", 400, 50035},
        {"no content", callback, R"({"type":4,"data":{"content":""}})", 400, 50035},
        {"not JSON", callback, "{", 400, 50109},
        {"the answer", callback, answer, 204, std::nullopt},
        {"a second answer", callback, answer, 404, 10062},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        // No Authorization header: the interaction's token answers for the callback.
        EXPECT_EQ(rest.call("POST", a.path, a.body, &body, false), a.status) << body;
        // The accepted answer has status 204 and no error body to parse, so its row has no code.
        if (a.code) {
            EXPECT_EQ(errorCodeOf(body), a.code) << body;
        }
    }
    // An accepted callback counts as a reply in the interaction's channel. One entry also shows
    // that the six refused attempts posted nothing.
    EXPECT_EQ(sandbox.replies("4100"), std::vector<std::string>{"Pong!"});
    auto seen = interactionOf(sandbox, id);
    EXPECT_TRUE(seen.answered);
    // Seven attempts less two: the first had a wrong token, and the second went to id 1. The
    // deferral, the empty content, the broken JSON, the answer and its repeat remain.
    EXPECT_EQ(seen.callbacks, 5);  // those with its token

    // After the window a first answer is too late (the bot's Authorization header, which the
    // route takes and ignores, changes nothing).
    const std::string late = sandbox.interact("pong", "4100");
    // Also takes this dispatch out of the way. Left in the stream, it would be what the later wait
    // for the typed command finds, and it is a "pong" too.
    ASSERT_TRUE(watcher.next("INTERACTION_CREATE"));
    const std::string lateCallback =
        "/api/v9/interactions/" + late + "/" + interactionOf(sandbox, late).token + "/callback";
    // Longer than the 1500 ms window set above.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(rest.call("POST", lateCallback, answer, &body), 404) << body;
    EXPECT_EQ(errorCodeOf(body), 10062);
    EXPECT_EQ(sandbox.replies("4100"), std::vector<std::string>{"Pong!"});

    // Typed, "/pong" is the command; any other line a message.
    sandbox.process().writeInput("/pong\nsay /pong\n");
    // Nothing has been said in this test so far, so the first message can come from the typed line
    // alone.
    ASSERT_TRUE(eventually(sandbox, [&] { return !sandbox.messages().empty(); }));
    auto typed = watcher.next("INTERACTION_CREATE");
    ASSERT_TRUE(typed);
    EXPECT_EQ(textOf(typed->root["data"].value_unsafe(), "name"), "pong");
    EXPECT_EQ(textOf(typed->root, "channel_id"), Sandbox::defaultChannel);
    ASSERT_EQ(sandbox.messages().size(), 1u);
    EXPECT_EQ(sandbox.messages()[0].content, "say /pong");
    EXPECT_TRUE(contains(sandbox.process().standardOutput(), "#general you used /pong"));
}

TEST(Sandbox, KeepsTheTextOfMessagesThatMentionTheBotWithoutTheIntent) {
    SandboxSetup setup;
    setup.messageContent = false;
    Sandbox sandbox(setup);
    GatewayWatcher watcher(sandbox.port("gateway"), 512);
    ASSERT_TRUE(watcher.next("READY"));
    const std::string bot = sandbox.botId();
    struct Case {
        std::string content;
        bool kept;
    };
    // The refused rows are near misses. With a bot id of 42, "<@421>" begins like a mention of the
    // bot, so a comparison that stopped before the closing bracket would wrongly keep the text.
    const std::vector<Case> cases = {
        {"<@" + bot + "> ping", true},   {"well, <@!" + bot + "> pong", true},
        {"<@" + bot + "1> ping", false},  // another id
        {"<@ " + bot + "> ping", false}, {"ping", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        sandbox.say(c.content);
        // Each message is read before the next is said, so a dispatch is compared with its own
        // row.
        auto message = watcher.next("MESSAGE_CREATE");
        ASSERT_TRUE(message);
        // A message whose text is withheld is still dispatched, with empty content.
        EXPECT_EQ(textOf(message->root, "content"), c.kept ? c.content : "");
        auto mentions = message->root["mentions"].get_array();
        // The array has to be there even when it is empty: a missing "mentions" is an error here
        // and not a count of 0.
        ASSERT_EQ(mentions.error(), simdjson::SUCCESS);
        EXPECT_EQ(mentions.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(textOf(mentions.at(0).value_unsafe(), "id"), bot);
        }
    }
    // The convenience puts the mention first.
    EXPECT_EQ(sandbox.post("/messages", R"({"content":"ping","mentions_bot":true})"), 200);
    auto message = watcher.next("MESSAGE_CREATE");
    ASSERT_TRUE(message);
    EXPECT_EQ(textOf(message->root, "content"), "<@" + bot + "> ping");
}

TEST(Sandbox, RefusesAChannelOrTheTokenUntilTheRefusalIsLifted) {
    Sandbox sandbox;
    RestCaller rest(sandbox);
    // Posts as the bot does when it replies, with the token, and returns the status.
    auto postTo = [&](const std::string& channel, std::string* body) {
        return rest.call("POST", "/api/v9/channels/" + channel + "/messages",
                         R"({"content":"Pong!"})", body);
    };
    sandbox.fault(R"({"kind":"channel_refusal","channel_id":"4201","status":403,"code":50013})");
    sandbox.fault(R"({"kind":"channel_refusal","channel_id":"4202","status":403,"code":50001})");
    sandbox.fault(R"({"kind":"channel_refusal","channel_id":"4203","status":404,"code":10003})");
    struct Case {
        std::string channel;
        int status;
        int64_t code;
        std::string message;
    };
    for (const Case& c : {Case{"4201", 403, 50013, "Missing Permissions"},
                          Case{"4202", 403, 50001, "Missing Access"},
                          Case{"4203", 404, 10003, "Unknown Channel"}}) {
        SCOPED_TRACE(c.channel);
        std::string body;
        // Twice, because a refusal stays in force until it is lifted and is not used up by the
        // first request.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(postTo(c.channel, &body), c.status) << body;
        Json error = parseJson(body);
        EXPECT_EQ(numberOf(error.root, "code"), c.code);
        EXPECT_EQ(textOf(error.root, "message"), c.message);
        EXPECT_TRUE(sandbox.replies(c.channel).empty());
    }
    std::string body;
    EXPECT_EQ(postTo("4204", &body), 200) << body;  // other channels as before
    // Lifting goes by channel: 4201 takes messages again, while 4202 has to stay refused.
    sandbox.fault(R"({"kind":"channel_refusal","channel_id":"4201","lift":true})");
    EXPECT_EQ(postTo("4201", &body), 200) << body;
    EXPECT_EQ(postTo("4202", &body), 403) << body;

    // The reset token: every request the token authorizes, but not an interaction's answer.
    sandbox.fault(R"({"kind":"unauthorized"})");
    for (const std::string& path : {"/api/v9/gateway"s, "/api/v9/users/@me"s})
        EXPECT_EQ(rest.call("GET", path, "", &body), 401) << path;
    // `body` holds the answer to the last request of the loop. The comparison is of the exact
    // text, spaces included.
    EXPECT_EQ(body, R"({"message": "401: Unauthorized", "code": 0})");
    // This channel took a message a moment ago, so the 401 comes from the token and not from a
    // channel refusal.
    EXPECT_EQ(postTo("4204", &body), 401) << body;
    const std::string id = sandbox.interact("ping");
    // Sent without the Authorization header. The interaction's own token in the path is enough, so
    // a reset bot token does not matter.
    EXPECT_EQ(rest.call("POST",
                        "/api/v9/interactions/" + id + "/" + interactionOf(sandbox, id).token +
                            "/callback",
                        R"({"type":4,"data":{"content":"Pong!"}})", &body, false),
              204)
        << body;
    sandbox.fault(R"({"kind":"unauthorized","lift":true})");
    EXPECT_EQ(rest.call("GET", "/api/v9/gateway", "", &body), 200) << body;
}

// ---- the bot ----------------------------------------------------------------------------------

TEST(EndToEnd, RegistersTheMissingCommandsOnTheFirstStartAndNoneOnTheNext) {
    Sandbox sandbox;
    const std::string route = commandsRoute(sandbox.botId());
    // A command of another name, made before the bot came.
    RestCaller rest(sandbox);
    std::string body;
    ASSERT_EQ(rest.call("POST", route, R"({"name":"weather","description":"The weather"})", &body),
              201);
    const std::string otherVersion = textOf(parseJson(body).root, "version");
    // Taken after the command made by hand, so that searches from this index leave that POST out
    // and count what the bot sends. The second start uses the same index, which makes its counts
    // totals over both starts.
    const size_t before = sandbox.calls().size();

    {
        Bot bot(sandbox);
        ASSERT_TRUE(bot.waitForBanner()) << bot.process().standardError();
        // Three are "weather" from above and the two that the bot adds.
        ASSERT_TRUE(eventually(sandbox, [&] { return commandIds(sandbox).size() == 3; }))
            << bot.process().standardError();
        // The counts below are exact, so some more time passes first, in which a surplus request
        // would show up.
        watchFor(sandbox);
        auto gets = callsTo(sandbox, "GET", "/applications/", before);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].target, route);
        auto posts = callsTo(sandbox, "POST", "/applications/", before);
        ASSERT_EQ(posts.size(), 2u);
        for (const auto& post : posts) {
            EXPECT_EQ(post.target, route);
            EXPECT_EQ(post.status, 201);
            EXPECT_EQ(post.authorization, "Bot " + token);
        }
        // The bot creates ping before pong, and both bodies must match to the byte.
        EXPECT_EQ(posts[0].body, pingCommandBody);
        EXPECT_EQ(posts[1].body, pongCommandBody);
        bot.process().signal(SIGTERM);
        EXPECT_EQ(bot.process().wait(patience), 0);
        EXPECT_EQ(bot.process().standardError(), "");
    }
    const auto firstIds = commandIds(sandbox);

    Bot again(sandbox);
    ASSERT_TRUE(again.waitForBanner()) << again.process().standardError();
    ASSERT_TRUE(eventually(
        sandbox, [&] { return callsTo(sandbox, "GET", "/applications/", before).size() == 2; }));
    watchFor(sandbox);
    // Still the two from the first start; a POST from the second would make it three.
    auto commandCalls = callsTo(sandbox, "POST", "/applications/", before);
    EXPECT_EQ(commandCalls.size(), 2u) << "the second start created commands";
    // Searched from the first call on, so neither start may have replaced, changed or deleted a
    // command.
    for (const std::string& method : {"PUT"s, "PATCH"s, "DELETE"s})
        EXPECT_TRUE(callsTo(sandbox, method, "/applications/").empty()) << method;
    EXPECT_EQ(commandIds(sandbox), firstIds);
    ASSERT_EQ(rest.call("GET", route, "", &body), 200);
    Json listed = parseJson(body);
    for (auto command : listed.root.get_array()) {
        if (textOf(command, "name") == "weather") {
            // The version changes with each overwrite, even under the same id, so an equal version
            // shows that the bot left this command alone. That the command still exists follows
            // from the comparison of ids above.
            EXPECT_EQ(textOf(command, "version"), otherVersion);
        }
    }
    EXPECT_EQ(again.process().standardError(), "");
}

TEST(EndToEnd, AnswersSlashPingAndPongOnceWithinTheirWindowAndIgnoresOtherInteractions) {
    // Interactions come whatever the intents: without the Message Content intent too.
    SandboxSetup setup;
    setup.messageContent = false;
    Running run(setup);
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    const std::string channel = "4300";
    struct Ignored {
        std::string what, name;
        int type;
    };
    // Each row differs from an answered command in one respect: an unknown name, a different
    // letter case, or a known name with a type other than 2.
    const std::vector<Ignored> ignored = {
        {"an unknown command", "weather", 2},
        {"a command named like a word", "Ping", 2},
        {"autocomplete of /ping", "ping", 4},
        {"a button", "ping", 3},
        {"a modal", "pong", 5},
    };
    std::vector<std::string> ignoredIds;
    for (const Ignored& i : ignored)
        ignoredIds.push_back(sandbox.interact(i.name, channel, i.type));
    // Sent after the ones to be ignored, so the bot has been handed those first by the time these
    // two are answered.
    const std::string ping = sandbox.interact("ping", channel);
    const std::string pong = sandbox.interact("pong", channel);

    ASSERT_TRUE(eventually(sandbox, [&] {
        return interactionOf(sandbox, ping).answered && interactionOf(sandbox, pong).answered;
    })) << run.bot.process().standardError();
    watchFor(sandbox);
    struct Answered {
        std::string id, body;
    };
    for (const Answered& a : {Answered{ping, R"({"type":4,"data":{"content":"Pong!"}})"},
                              Answered{pong, R"({"type":4,"data":{"content":"Ping!"}})"}}) {
        auto callbacks = callbacksOf(sandbox, a.id);
        ASSERT_EQ(callbacks.size(), 1u) << a.body;
        EXPECT_EQ(callbacks[0].body, a.body);
        EXPECT_EQ(callbacks[0].status, 204) << "late or refused";  // the sandbox's 3 s window
        // A callback has to go without the bot's token. The message dereferences the header just
        // when the check fails, which is when there is one.
        EXPECT_FALSE(callbacks[0].authorization) << *callbacks[0].authorization;
    }
    for (size_t i = 0; i < ignored.size(); ++i) {
        SCOPED_TRACE(ignored[i].what);
        EXPECT_TRUE(callbacksOf(sandbox, ignoredIds[i]).empty());
    }
    auto replies = sandbox.replies(channel);
    // The two answers may arrive in either order; sorted, "Ping!" comes first.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<std::string>{"Ping!", "Pong!"}));
    EXPECT_EQ(run.bot.process().standardError(), "");
}

TEST(EndToEnd, CommandsOffMeansNoCommandRequestsAndABadValueEndsTheStart) {
    {
        Running run({}, {{"PINGBOT_COMMANDS", "off"}});
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        // The interaction goes out before the message. The reply to the message then shows that
        // the bot is working, so silence in channel 4400 means that the command was ignored.
        const std::string id = run.sandbox.interact("ping", "4400");
        run.sandbox.say("ping", "4401");
        ASSERT_TRUE(
            eventually(run.sandbox, [&] { return run.sandbox.replies("4401").size() == 1; }));
        watchFor(run.sandbox);
        EXPECT_TRUE(callsTo(run.sandbox, "GET", "/applications/").empty());
        EXPECT_TRUE(callsTo(run.sandbox, "POST", "/applications/").empty());
        EXPECT_TRUE(callbacksOf(run.sandbox, id).empty());
        EXPECT_TRUE(run.sandbox.replies("4400").empty());
        EXPECT_EQ(run.bot.process().standardError(), "");
    }
    {
        Sandbox sandbox;
        Bot bot(sandbox, {{"PINGBOT_COMMANDS", "yes"}});
        // The bot ends by itself, without a signal. The checks below pin down how early: no
        // banner, no REST call and no gateway connection.
        EXPECT_EQ(bot.process().wait(patience), 78);
        const std::string errors = bot.process().standardError();
        auto lines = linesOf(errors);
        ASSERT_EQ(lines.size(), 1u) << errors;
        EXPECT_TRUE(contains(lines[0], "Error in settings, PINGBOT_COMMANDS is \"yes\"")) << errors;
        EXPECT_EQ(bot.process().standardOutput(), "");
        EXPECT_TRUE(sandbox.calls().empty());
        EXPECT_TRUE(sandbox.connections().empty());
    }
}

TEST(EndToEnd, AnswersAMentionOfTheBotWithOrWithoutTheMessageContentIntent) {
    for (bool intent : {true, false}) {
        SCOPED_TRACE(intent ? "with the intent" : "without the intent");
        SandboxSetup setup;
        setup.messageContent = intent;
        Running run(setup);
        ASSERT_TRUE(run.connected) << run.bot.process().standardError();
        Sandbox& sandbox = run.sandbox;
        const std::string bot = sandbox.botId();
        sandbox.say("<@" + bot + "> ping", "4500");
        sandbox.say("<@!" + bot + ">  pong", "4501");
        // The exclamation mark makes the word something other than "ping", so this one gets no
        // reply even though it mentions the bot. The line above, with two spaces after the
        // mention, must still be answered.
        sandbox.say("<@" + bot + "> ping!", "4502");
        ASSERT_TRUE(eventually(sandbox, [&] {
            return sandbox.replies("4500").size() == 1 && sandbox.replies("4501").size() == 1;
        })) << run.bot.process().standardError();
        watchFor(sandbox);
        EXPECT_EQ(sandbox.replies("4500"), std::vector<std::string>{"Pong!"});
        EXPECT_EQ(sandbox.replies("4501"), std::vector<std::string>{"Ping!"});
        EXPECT_TRUE(sandbox.replies("4502").empty());
        // Mentions carry their text: nothing to warn about.
        EXPECT_EQ(run.bot.process().standardError(), "");

        // The same plain message has two outcomes: with the intent it is answered, without it the
        // bot sees no text and warns.
        sandbox.say("ping", "4503");
        if (intent) {
            ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies("4503").size() == 1; }));
            continue;
        }
        ASSERT_TRUE(run.bot.process().waitForOutput("Message Content intent", patience, true));
        // A second plain ping after the warning must not produce another line. The mention that
        // follows is the marker: once it is answered, the bot has been handed this ping too.
        sandbox.say("ping", "4503");
        sandbox.say("<@" + bot + "> ping", "4504");
        ASSERT_TRUE(eventually(sandbox, [&] { return sandbox.replies("4504").size() == 1; }));
        watchFor(sandbox);
        EXPECT_TRUE(sandbox.replies("4503").empty());
        const std::string errors = run.bot.process().standardError();
        EXPECT_EQ(linesOf(errors).size(), 1u) << errors;
    }
}

TEST(EndToEnd, ARefusedChannelGetsOneTryAndOneLineWhileOthersAreAnswered) {
    Running run;
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    struct Case {
        std::string channel;
        int status;
        int code;
    };
    // One refusal of each status, 403 and 404, since both must be treated as final for the
    // channel.
    const std::vector<Case> cases = {{"4600", 403, 50013}, {"4601", 404, 10003}};
    for (const Case& c : cases) {
        sandbox.fault(R"({"kind":"channel_refusal","channel_id":")" + c.channel + R"(","status":)" +
                      std::to_string(c.status) + R"(,"code":)" + std::to_string(c.code) + "}");
        sandbox.say("ping", c.channel);
    }
    auto postsTo = [&](const std::string& channel) {
        return callsTo(sandbox, "POST", "/channels/" + channel + "/messages");
    };
    ASSERT_TRUE(eventually(sandbox, [&] {
        return postsTo(cases[0].channel).size() == 1 && postsTo(cases[1].channel).size() == 1;
    }));
    // Both lines must be out before the next pings are said. A ping sent earlier could reach the
    // bot before it had learned of the refusal, and a second try would then prove nothing.
    ASSERT_TRUE(eventually(sandbox,
                           [&] { return linesOf(run.bot.process().standardError()).size() == 2; }));
    // Pings there again, and elsewhere.
    for (const Case& c : cases) sandbox.say("ping", c.channel);
    sandbox.say("ping", "4602");
    sandbox.say("pong", "4603");
    ASSERT_TRUE(eventually(sandbox, [&] {
        return sandbox.replies("4602").size() == 1 && sandbox.replies("4603").size() == 1;
    }));
    // Time for a delayed retry to appear, before the posts and lines are counted.
    watchFor(sandbox, 3s);
    const std::string errors = run.bot.process().standardError();
    auto lines = linesOf(errors);
    ASSERT_EQ(lines.size(), cases.size()) << errors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        auto posts = postsTo(c.channel);
        ASSERT_EQ(posts.size(), 1u) << "the refused channel was tried again";
        EXPECT_EQ(posts[0].status, c.status);
        // Two lines in all and one naming each channel: together these checks rule out a repeated
        // line and a line about something else.
        const auto named = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return contains(line, "channel " + c.channel) &&
                   contains(line, "give the bot View Channel and Send Messages there");
        });
        EXPECT_EQ(named, 1) << errors;
    }
}

TEST(EndToEnd, A401ToAReplyEndsTheBotWithStatus78AndOneLine) {
    Running run;
    ASSERT_TRUE(run.connected) << run.bot.process().standardError();
    Sandbox& sandbox = run.sandbox;
    // Answered before the token is reset, so the commands are in place.
    ASSERT_TRUE(eventually(sandbox, [&] { return commandIds(sandbox).size() == 2; }));
    // Done once the commands exist. Were the token reset earlier, a registration request could be
    // the first to get the 401, and the line would name that route instead of the message's.
    sandbox.fault(R"({"kind":"unauthorized"})");
    sandbox.say("ping", "4700");
    // No signal is sent: the 401 alone has to end the bot.
    EXPECT_EQ(run.bot.process().wait(patience), 78);
    auto posts = callsTo(sandbox, "POST", "/channels/4700/messages");
    // One post means that the refused reply was not tried again before the end.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].status, 401);
    // One line says why the bot stops and what to do.
    const std::string errors = run.bot.process().standardError();
    std::vector<std::string> stops = linesOf(errors);
    ASSERT_EQ(stops.size(), 1u) << errors;
    // The line has to name the method, the full address with the sandbox's port, and the status.
    EXPECT_TRUE(contains(stops[0], "POST http://127.0.0.1:" + std::to_string(sandbox.port("rest")) +
                                       "/api/v9/channels/4700/messages was answered HTTP 401 "
                                       "Unauthorized, so the bot stops"))
        << errors;
    EXPECT_TRUE(contains(stops[0], "TOKEN")) << errors;
    EXPECT_EQ(run.bot.process().standardOutput(), banner);
}

}  // namespace
}  // namespace pingbot::testing
