// The gateway connection against a scripted in-memory peer, through the gateway layer alone:
// identify and resume, Hello, the opcodes, heartbeats and their acknowledgements, reconnection with
// back-off, and the close.

#include "chat/gateway/gateway.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <atomic>
#include <regex>
#include <thread>

#include "chat/gateway/gateway_payloads.hpp"
#include "testkit/fake_gateway.hpp"

namespace pingbot {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using ::testing::HasSubstr;
using testing::PeerFrame;

// Close frames share the PeerFrame type with messages, so they are ruled out first; whatever op
// such a frame holds can then never match.
bool isOp(const PeerFrame& frame, int64_t op) { return !frame.isClose && frame.op == op; }

// Answers the gateway lookup like the service, and counts lookups.
class LookupServer {
  public:
    // The default answer is what the fixture's own server gives. Tests that need another body
    // build a server with their own, since the answer cannot be changed after construction.
    explicit LookupServer(std::string answer = R"({"url":"wss://gateway.test"})")
        : answer_(std::move(answer)) {
        // The handler runs on the server's threads while the test reads lookups and sets status,
        // hence the atomics. The count rises before the status is looked at, so a rejected lookup
        // counts as well.
        server_.Get("/api/v9/gateway", [this](const httplib::Request&, httplib::Response& res) {
            ++lookups;
            res.status = status.load();
            std::lock_guard guard(lock_);
            // A status other than 200 gets the fixed error body, which has no url field. With 401,
            // lookUp() returns before it would try to read one.
            res.set_content(
                res.status == 200 ? answer_ : R"({"message": "401: Unauthorized", "code": 0})",
                "application/json");
        });
        // Binding before the thread starts means port_ is final when origin() is first called. The
        // system picks a free port, so servers of different cases or test processes do not
        // collide.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server is stopped, so it needs a thread of its own.
        // The loop below holds the constructor until the server runs, so that a request sent right
        // after construction is answered and the destructor's stop() meets a running server.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LookupServer() {
        // The order matters: the thread leaves listen_after_bind() only once the server is
        // stopped, so joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string origin() const {
        // The address ends in a slash, as ChatSession::lookUp() expects: it cuts off the last
        // character without checking what it is.
        return "http://127.0.0.1:" + std::to_string(port_) + "/";
    }
    std::atomic<int> lookups{0};
    std::atomic<int> status{200};  // 401 answers like a rejected token

  private:
    httplib::Server server_;
    std::mutex lock_;
    std::string answer_;
    int port_ = 0;
    std::thread thread_;
};

// The defaults suit a test that does not look at diagnostics: level 0 and a sink that drops each
// line. The dialer has no default that could connect, so a test must set it from its peer.
struct SessionOptions {
    std::string serviceOrigin;
    chat::gateway::GatewayTimings timings;
    int diagnosticLevel = 0;
    base::Diagnostics::LineSink diagnosticSink = [](std::string_view) {};
    websocket::WebSocketDialer dialer;
};

// The gateway with the hooks a session gives it, made here from the test's own parts: the lookup
// over HTTP (a 401 is a rejected token), and READY's session and bot user.
class ChatSession {
  public:
    // The constructor is private, so std::make_unique cannot reach it and the pointer is made with
    // new. Creation itself cannot return an error here; failures such as an unreachable lookup
    // show up in openGateway().
    static Result<std::unique_ptr<ChatSession>> create(std::string authorization,
                                                       SessionOptions options) {
        return std::unique_ptr<ChatSession>(
            new ChatSession(std::move(authorization), std::move(options)));
    }
    Result<> openGateway() { return gateway_->openGateway(); }
    Result<> closeGateway(int code) { return gateway_->closeGateway(code); }
    void setRefusedHandler(std::function<void(const Error&)> handler) {
        gateway_->setRefusedHandler(std::move(handler));
    }
    // A reference, so a test can change the settings after creation. makeSession() sets the
    // intents this way, and the Identify test expects the 512 in the payload, so the gateway has
    // to read this object at the time it identifies.
    chat::gateway::IdentifySettings& identifySettings() { return identify_; }
    chat::gateway::Gateway& gatewayConnection() { return *gateway_; }
    struct User {
        std::string id;
    };
    // Returns a copy made under the lock, because the dispatch hook may write user_ on another
    // thread. Empty until a READY has been parsed.
    std::optional<User> ownUser() {
        std::lock_guard guard(lock_);
        return user_;
    }

  private:
    // options_ is declared before diagnostics_ and so is initialised first; the diagnostics read
    // their level and sink from it, not from the parameter that has been moved from.
    ChatSession(std::string authorization, SessionOptions options)
        : options_(std::move(options)),
          diagnostics_(options_.diagnosticLevel, options_.diagnosticSink, "secret-token") {
        identify_.token = authorization;
        chat::gateway::GatewayHooks hooks;
        hooks.lookupGatewayUrl = [this]() { return lookUp(); };
        // Gives the gateway a session for a READY that parses, and nullopt for other events or
        // broken JSON. The record that comes with the message is not used.
        hooks.dispatch = [this](const chat::model::GatewayMessage& message,
                                std::shared_ptr<chat::model::EventRecord>)
            -> std::optional<chat::gateway::SessionStart> {
            if (message.t != "READY") return std::nullopt;
            simdjson::dom::parser parser;
            simdjson::dom::element ready;
            if (parser.parse(std::string(message.d())).get(ready)) return std::nullopt;
            // get() returns an error code, which is zero on success. A missing field or one that
            // is not a string therefore becomes an empty view instead of an exception, so a READY
            // without resume_gateway_url still starts a session with an empty address.
            auto text = [](simdjson::simdjson_result<simdjson::dom::element> value) {
                std::string_view found;
                return value.get_string().get(found) ? std::string_view() : found;
            };
            const std::string_view session = text(ready["session_id"]);
            const std::string_view resume = text(ready["resume_gateway_url"]);
            const std::string_view user = text(ready["user"]["id"]);
            {
                // The views point into memory that the parser owns, so the id is copied into a
                // std::string before the hook returns. The lock covers just this assignment.
                std::lock_guard guard(lock_);
                user_ = User{std::string(user)};
            }
            return chat::gateway::SessionStart{std::string(session), std::string(resume)};
        };
        // Built last in the constructor, once the settings and hooks it receives are ready. Both
        // hooks capture this, so the session must stay at one address, which the unique_ptr from
        // create() ensures.
        gateway_ = std::make_unique<chat::gateway::Gateway>(
            chat::gateway::GatewaySettings{
                authorization, "", options_.timings, options_.dialer, {}},
            identify_, diagnostics_, std::move(hooks));
    }
    Result<std::string> lookUp() const {
        httplib::Client client(options_.serviceOrigin.substr(0, options_.serviceOrigin.size() - 1));
        auto answer = client.Get("/api/v9/gateway");
        if (!answer) return fail(ErrorKind::transport, "the lookup server did not answer");
        // A 401 must be told apart from other failures, because the gateway treats it as final.
        // Other statuses fall through to the parse and fail there, as their body holds no url.
        if (answer->status == 401) {
            // The text reaches the caller of openGateway(), while the RejectedLookup detail marks
            // the refusal as coming from the lookup and not from a close frame. The rejected-token
            // test checks both the text and the remedy line.
            return fail(Error(ErrorKind::refused, "HTTP 401 Unauthorized, " + answer->body,
                              chat::gateway::RejectedLookup{"401 Unauthorized"}));
        }
        simdjson::dom::parser parser;
        std::string_view url;
        // An error at any step of the chain, be it bad JSON, a missing key or a value that is not
        // a string, is carried to the final get(), so one check is enough. An empty url is not an
        // error here; the URL test relies on that.
        if (parser.parse(answer->body).at_key("url").get_string().get(url))
            return fail(ErrorKind::parse, "json unmarshal: no url");
        return std::string(url);
    }

    SessionOptions options_;
    base::Diagnostics diagnostics_;
    chat::gateway::IdentifySettings identify_;
    std::mutex lock_;
    std::optional<User> user_;
    // Declared last, so it is destroyed first. The hooks use options_, lock_ and user_, and the
    // gateway was given identify_ and diagnostics_, so these must all outlive it.
    std::unique_ptr<chat::gateway::Gateway> gateway_;
};

class GatewayTest : public ::testing::Test {
  protected:
    // The waits are short so that a reconnection takes milliseconds: 10 ms at first, at most 80
    // ms. The peer must outlive the session that dials it, so tests declare the peer first.
    std::unique_ptr<ChatSession> makeSession(FakeGateway& peer, int level = 3,
                                             std::chrono::milliseconds firstWait = 10ms,
                                             std::chrono::milliseconds maxWait = 80ms) {
        SessionOptions options;
        options.serviceOrigin = lookup.origin();
        options.timings.closePause = 30ms;
        options.timings.reconnectFirstWait = firstWait;
        options.timings.reconnectMaxWait = maxWait;
        // This timeout and the Identify interval are read from the fixture at this point. A test
        // that wants other values has to set them before it calls makeSession(); a later change
        // has no effect on the session.
        options.timings.firstMessageTimeout = firstMessageTimeout;
        options.timings.identifyInterval = identifyInterval;
        // The low floor lets tests use very short heartbeat intervals, such as the 3 ms with which
        // beats are made to race a close frame.
        options.timings.minHeartbeatInterval = 1ms;
        options.diagnosticLevel = level;
        // The gateway's threads call this while the test reads the lines, hence the lock.
        // Capturing the fixture works because a session is local to the test body and is gone
        // before the fixture.
        options.diagnosticSink = [this](std::string_view line) {
            std::lock_guard guard(linesLock);
            lines.emplace_back(line);
        };
        options.dialer = peer.dialer();
        auto session = ChatSession::create("Bot secret-token", std::move(options));
        EXPECT_TRUE(session.has_value());
        (*session)->identifySettings().intents = 512;
        return std::move(*session);
    }

    // Returns copies in the order the lines were logged, so a test can index the result while
    // other threads go on adding lines.
    std::vector<std::string> linesContaining(const std::string& text) {
        std::lock_guard guard(linesLock);
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    // Lines logged before the call count too, so a test cannot miss one by asking late. The ten
    // seconds are used up only when the line never comes; a passing test goes on within about 5 ms
    // of it.
    bool waitForLine(const std::string& text, std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!linesContaining(text).empty()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // A fixture is made anew for each test, so the lookup count starts at zero every time and can
    // be compared with exact numbers.
    LookupServer lookup;
    std::chrono::milliseconds identifyInterval = 20ms;
    // A test whose peer sends no Hello and does not close the connection waits this long in
    // openGateway().
    std::chrono::milliseconds firstMessageTimeout = 2s;
    std::mutex linesLock;
    std::vector<std::string> lines;
};

TEST_F(GatewayTest, IdentifiesFirstThenResumesWithTheReadySessionAndLastSequence) {
    FakeGateway peer;
    auto session = makeSession(peer);
    ASSERT_TRUE(session->openGateway().has_value());

    auto identify = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 2); });
    ASSERT_TRUE(identify.has_value());
    // Comparing with identifyPayload() alone would pass if that function were wrong, so the next
    // two lines pin literal parts. The closing brace after 512 also shows that intents is the last
    // field.
    EXPECT_EQ(identify->payload, chat::gateway::identifyPayload(session->identifySettings()));
    EXPECT_THAT(identify->payload, HasSubstr(R"("token":"Bot secret-token")"));
    EXPECT_THAT(identify->payload, HasSubstr(R"("intents":512})"));
    // No wait is needed: the READY is the first event after Identify, and openGateway() returns
    // only once that event has been handled.
    ASSERT_TRUE(session->ownUser().has_value());
    EXPECT_EQ(session->ownUser()->id, "100");

    // READY took sequence number 1, so this event carries 2. The Resume after the drop must name
    // that number, not the one from READY.
    peer.dispatch("MESSAGE_CREATE",
                  R"({"id":"1","channel_id":"7","content":"hi","author":{"id":"5"}})");
    ASSERT_TRUE(waitForLine("Type: MESSAGE_CREATE"));
    // Read without a further wait, so the gateway must store the number before it logs the event.
    EXPECT_EQ(session->gatewayConnection().lastSequence(), 2);

    // A drop makes the reader reconnect on its own, and the new connection resumes.
    peer.latest()->drop();
    auto resume = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 6); });
    ASSERT_TRUE(resume.has_value());
    EXPECT_EQ(resume->connection, 1);
    EXPECT_EQ(resume->payload,
              R"({"op":6,"d":{"token":"Bot secret-token","session_id":"session-1","seq":2}})"
              "\n");
    // The first connection was closed with 1012, so the session stays resumable.
    auto close = peer.waitForFrame([](const PeerFrame& f) { return f.isClose; });
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->connection, 0);
    EXPECT_EQ(close->closeCode, 1012);
    EXPECT_EQ(lookup.lookups.load(), 1);  // the looked-up URL is kept across the reconnection
    session->closeGateway(1000);
}

TEST_F(GatewayTest, LookupUrlGetsOneSlashAndTheQuery) {
    struct Case {
        std::string answer;
        std::string dialled;
    };
    // The base gets one slash whether or not it already ends in one, then the query. An empty url
    // is still dialled, as "/?v=9&encoding=json", because the fake dialer accepts any address; it
    // shows that the joining step copes with an empty string.
    const std::vector<Case> cases = {
        {R"({"url":"wss://gateway.test"})", "wss://gateway.test/?v=9&encoding=json"},
        {R"({"url":"wss://gateway.test/"})", "wss://gateway.test/?v=9&encoding=json"},
        {R"({"url":"","other":1})", "/?v=9&encoding=json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case needs its own server, since the fixture's answers with a fixed URL. The
        // session is likewise made by hand, because makeSession() points at the fixture's server.
        LookupServer server(c.answer);
        FakeGateway peer;
        SessionOptions options;
        options.serviceOrigin = server.origin();
        options.dialer = peer.dialer();
        options.timings.closePause = 1ms;
        auto session = std::move(*ChatSession::create("Bot t", options));
        ASSERT_TRUE(session->openGateway().has_value());
        ASSERT_EQ(peer.dialedUrls().size(), 1u);
        EXPECT_EQ(peer.dialedUrls()[0], c.dialled);
        EXPECT_EQ(peer.dialHeaders()[0],
                  (std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", "zlib"}}));
        session->closeGateway(1000);
    }
}

TEST_F(GatewayTest, FailedDialClearsTheUrlButALaterFailureKeepsIt) {
    // Only the first dial fails; later ones succeed without the option being reset.
    FakeGateway peer([](FakeGateway::Options& o) { o.failingDials = 1; });
    auto session = makeSession(peer);
    auto failed = session->openGateway();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "dial tcp: connection refused");
    // Clearing the URL makes the next open ask the lookup again, in case the service has moved.
    // That is why the count is 2 after the second open.
    EXPECT_EQ(session->gatewayConnection().gatewayUrl(), "");
    EXPECT_EQ(linesContaining("[PB0]").size(), 1u);
    EXPECT_THAT(linesContaining("[PB0]")[0],
                HasSubstr("error connecting to gateway wss://gateway.test/?v=9&encoding=json, dial "
                          "tcp: connection refused"));

    // No Hello: the open fails once the bounded read runs out, and the URL stays.
    peer.setOptions([](FakeGateway::Options& o) { o.sendHello = false; });
    // This dial succeeds, so the failure comes from the wait for Hello and takes the whole 2 s of
    // firstMessageTimeout. An address that could be reached is kept.
    auto noHello = session->openGateway();
    ASSERT_FALSE(noHello.has_value());
    EXPECT_EQ(lookup.lookups.load(), 2);
    EXPECT_EQ(session->gatewayConnection().gatewayUrl(), "wss://gateway.test/?v=9&encoding=json");
    EXPECT_TRUE(peer.latest()->closedByClient());

    peer.setOptions([](FakeGateway::Options& o) { o.sendHello = true; });
    ASSERT_TRUE(session->openGateway().has_value());
    // Still 2: the third open used the URL kept from the second.
    EXPECT_EQ(lookup.lookups.load(), 2);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, OpenWhileConnectedSendsNothing) {
    FakeGateway peer;
    auto session = makeSession(peer);
    ASSERT_TRUE(session->openGateway().has_value());
    // Waiting for the first heartbeat means Identify and the opening beat are already in the count
    // taken next, so a second Identify would stand out among the later frames.
    ASSERT_TRUE(peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 1); }).has_value());
    size_t before = peer.frames().size();
    auto again = session->openGateway();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text, "web socket already opened");
    // The separate kind lets a caller tell this from a failed connection: the existing connection
    // is untouched and still beating.
    EXPECT_EQ(again.error().kind, ErrorKind::alreadyOpen);
    EXPECT_EQ(peer.dialedUrls().size(), 1u);
    auto frames = peer.frames();
    for (size_t i = before; i < frames.size(); ++i) EXPECT_EQ(frames[i].op, 1);  // heartbeats only
    session->closeGateway(1000);
}

TEST_F(GatewayTest, FirstMessageMustBeHello) {
    FakeGateway peer([](FakeGateway::Options& o) { o.sendHello = false; });
    auto session = makeSession(peer, 1);
    // openGateway() blocks until the first message arrives, so the peer's side must run on another
    // thread. latest() has a connection to return only after the first dial, hence the wait.
    std::thread script([&] {
        peer.waitForDials(1);
        peer.latest()->sendText(R"({"op":3,"d":null})");
    });
    auto opened = session->openGateway();
    script.join();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, "expecting Op 10, got Op 3 instead");
    // Level 1 is enough for this warning. Seq: 0 and the empty Type stand for fields the message
    // did not have.
    auto warnings = linesContaining("[PB1]");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(
        warnings[0],
        HasSubstr("unknown Op: 3, Seq: 0, Type: , Data: null, message: {\"op\":3,\"d\":null}"));
    EXPECT_TRUE(peer.latest()->closedByClient());
    // No connection remains: another open dials again.
    peer.setOptions([](FakeGateway::Options& o) { o.sendHello = true; });
    ASSERT_TRUE(session->openGateway().has_value());
    session->closeGateway(1000);
}

TEST_F(GatewayTest, HelloWithoutAUsableIntervalFailsTheOpen) {
    // Zero, negative, missing, of the wrong type, one millisecond over an hour (3,600,000 + 1),
    // and far beyond that. Each gets a fresh peer and session, so a failed open cannot affect the
    // next case.
    for (std::string data :
         {R"({"heartbeat_interval":0})", R"({"heartbeat_interval":-5})", R"({})",
          R"({"heartbeat_interval":"soon"})", R"({"heartbeat_interval":3600001})",
          R"({"heartbeat_interval":1850000000000})"}) {
        SCOPED_TRACE(data);
        FakeGateway peer([](FakeGateway::Options& o) { o.sendHello = false; });
        auto session = makeSession(peer, 0);
        std::thread script([&] {
            peer.waitForDials(1);
            peer.latest()->sendText(R"({"op":10,"d":)" + data + "}");
        });
        auto opened = session->openGateway();
        script.join();
        ASSERT_FALSE(opened.has_value());
        // A string fails while Hello is being decoded, so the error is about decoding. The other
        // cases decode, and are refused for their value with a text that names the field.
        if (data.find("soon") != std::string::npos) {
            EXPECT_THAT(opened.error().text, HasSubstr("error unmarshalling helloOp, "));
        } else {
            EXPECT_THAT(opened.error().text, HasSubstr("heartbeat_interval"));
        }
        // The list would hold a close frame as well, so the connection is dropped without one.
        EXPECT_TRUE(peer.frames().empty());  // neither Identify nor a heartbeat went out
    }
}

TEST_F(GatewayTest, ResumeMayBeAnsweredByAReplayedDispatchOrByInvalidSession) {
    FakeGateway peer;
    auto session = makeSession(peer, 1);
    ASSERT_TRUE(session->openGateway().has_value());
    // Closing with 1000 keeps the session id and sequence number inside the gateway, so the next
    // open sends a Resume. Without that the hook below would see no op 6.
    session->closeGateway(1000);

    // The replayed dispatch is the first event: handled, with only the warning line.
    peer.setFrameHook([&](testing::PeerConnection& to, const PeerFrame& f) {
        // A hook that returns false leaves the frame to the peer's usual answer; true means the
        // hook has answered it. Here only the Resume is taken over, and heartbeats are still
        // acknowledged.
        if (!isOp(f, 6)) return false;
        peer.sendPayload(to, 0, R"({"id":"9","channel_id":"7","content":"missed"})",
                         "MESSAGE_CREATE", 2);
        return true;
    });
    ASSERT_TRUE(session->openGateway().has_value());
    // The replayed event carries 2, one after READY's 1, and is counted although neither READY nor
    // RESUMED came first.
    EXPECT_EQ(session->gatewayConnection().lastSequence(), 2);
    EXPECT_EQ(linesContaining("Expected READY/RESUMED, instead got:").size(), 1u);
    session->closeGateway(1000);

    // Invalid Session: Identify at once on the same connection, and the READY replaces the session.
    peer.setOptions([](FakeGateway::Options& o) { o.sessionId = "session-2"; });
    peer.setFrameHook([&](testing::PeerConnection& to, const PeerFrame& f) {
        if (!isOp(f, 6)) return false;
        // The false says that the session cannot be resumed, so the gateway has to identify anew.
        peer.sendPayload(to, 9, "false");
        return true;
    });
    // The search below starts from this index; otherwise it would find the Identify of the very
    // first open.
    size_t before = peer.frames().size();
    ASSERT_TRUE(session->openGateway().has_value());
    auto identify = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 2); }, 10s, before);
    ASSERT_TRUE(identify.has_value());
    // Connection 0 was the first open and 1 the replayed dispatch. Finding the Identify on 2 and
    // not on 3 shows that the gateway did not dial again for it.
    EXPECT_EQ(identify->connection, 2);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The open returns after the first event, which is the Invalid Session, so the READY that
    // brings session-2 may still be on its way.
    while (session->gatewayConnection().sessionId() != "session-2" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(session->gatewayConnection().sessionId(), "session-2");
    // Lines add up over the test: one warning from the replayed dispatch and one from Invalid
    // Session.
    EXPECT_EQ(linesContaining("Expected READY/RESUMED, instead got:").size(), 2u);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, HeartbeatsCarryTheSequenceAndOp1IsAnsweredAtOnce) {
    // A minute between heartbeats keeps timed beats away from the op 1 answer checked below. With
    // answerIdentify off no READY arrives, so the sequence number stays at its start value.
    FakeGateway peer([](FakeGateway::Options& o) {
        o.heartbeatIntervalMs = 60'000;
        o.answerIdentify = false;
    });
    auto session = makeSession(peer);
    std::thread script([&] {
        peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 2); });
        // The first event after Identify need not be READY; the open goes on after it.
        peer.sendPayload(*peer.latest(), 11, "null");
    });
    ASSERT_TRUE(session->openGateway().has_value());
    script.join();
    auto first = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 1); });
    ASSERT_TRUE(first.has_value());
    // No numbered event has come yet, and the beat carries 0. That differs from the null sent
    // after a session has been refused, which the Identify interval test looks for.
    EXPECT_EQ(first->payload, "{\"op\":1,\"d\":0}\n");

    peer.sendPayload(*peer.latest(), 0, R"({"id":"1"})", "MESSAGE_DELETE", 41);
    ASSERT_TRUE(waitForLine("Seq: 41"));
    // Counted after event 41 was logged and before the request is sent, so the first op 1 frame
    // found from here on is the answer to it.
    size_t before = peer.frames().size();
    peer.sendPayload(*peer.latest(), 1, "null");
    auto answer = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 1); }, 10s, before);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, "41");
    EXPECT_EQ(linesContaining("sending heartbeat in response to Op1").size(), 1u);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, ReconnectRequestClosesWith1012PausesAndResumes) {
    FakeGateway peer;
    auto session = makeSession(peer);
    ASSERT_TRUE(session->openGateway().has_value());
    peer.sendPayload(*peer.latest(), 7, "null");
    auto close = peer.waitForFrame([](const PeerFrame& f) { return f.isClose; });
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->closeCode, 1012);
    // A close payload starts with the code as two bytes, high byte first: 0x03f4 = 3 * 256 + 244 =
    // 1012. The length of 2 shows that no reason text follows.
    EXPECT_EQ(close->payload, std::string("\x03\xf4", 2));
    auto resume = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 6); });
    ASSERT_TRUE(resume.has_value());
    // 30 ms is the closePause set in makeSession(). Both times are taken by the peer, so they can
    // be compared directly.
    EXPECT_GE(resume->time - close->time, 30ms);  // the close pause came first
    EXPECT_TRUE(waitForLine("successfully reconnected to gateway"));
    EXPECT_EQ(linesContaining("emit disconnect event").size(), 1u);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, MissingAcknowledgementsReconnectRightAfterTheSixthHeartbeat) {
    // With acknowledgements off, a beat every 40 ms brings the gateway to its limit in a fraction
    // of a second.
    FakeGateway peer([](FakeGateway::Options& o) {
        o.heartbeatIntervalMs = 40;
        o.ackHeartbeats = false;
    });
    auto session = makeSession(peer);
    ASSERT_TRUE(session->openGateway().has_value());
    auto close = peer.waitForFrame([](const PeerFrame& f) { return f.isClose; });
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->closeCode, 1012);
    int heartbeats = 0;
    for (const auto& frame : peer.frames()) {
        // The replacement connection sends beats too, so only those of connection 0 count. The
        // close frame has already been seen, which makes that number final: exactly six, no
        // seventh.
        if (frame.connection == 0 && isOp(frame, 1)) ++heartbeats;
    }
    EXPECT_EQ(heartbeats, 6);
    auto line = linesContaining("haven't gotten a heartbeat ACK in ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_THAT(
        line[0],
        ::testing::ContainsRegex(
            R"(\[PB0\] shard_machine\.cpp:[0-9]+:heartbeat\(\) haven't gotten a heartbeat ACK in [0-9.]+ms, triggering a reconnection)"));
    ASSERT_TRUE(peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 6); }).has_value());
    session->closeGateway(1000);
}

TEST_F(GatewayTest, BackOffDoublesUpToItsCap) {
    FakeGateway peer;
    auto session = makeSession(peer, 0, 20ms, 40ms);
    ASSERT_TRUE(session->openGateway().has_value());
    // Set after the first open has succeeded, so just the reconnection is hit. Dial 0 is that
    // open, dials 1 to 6 fail and dial 7 connects, which makes the eight dials awaited below.
    peer.setOptions([](FakeGateway::Options& o) { o.failingDials = 6; });
    peer.latest()->drop();
    ASSERT_TRUE(peer.waitForDials(8, 20s));
    ASSERT_TRUE(peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 6); }).has_value());
    EXPECT_EQ(linesContaining("error reconnecting to gateway, dial tcp: connection refused").size(),
              6u);

    // Dial 1 is the immediate first attempt; the waits before dials 2 to 7 are 20, 40, then 40.
    auto dials = peer.dialTimes();
    const std::vector<std::chrono::milliseconds> waits = {20ms, 40ms, 40ms, 40ms, 40ms, 40ms};
    // waits[i] lies between dials i + 1 and i + 2; for i = 0 that is the 20 ms between dials 1 and
    // 2. Only lower bounds are checked here, as a busy machine can make a wait longer but never
    // shorter.
    for (size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(dials[i + 2] - dials[i + 1], waits[i]);
    }
    // Without the cap the last three waits alone would take 160 + 320 + 640 ms.
    EXPECT_LT(dials[7] - dials[4], 1000ms);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, CloseSendsTheCodePausesAndNotifies) {
    FakeGateway peer;
    auto session = makeSession(peer, 2);
    // Without a connection only the notification happens.
    auto start = std::chrono::steady_clock::now();
    // Closing with nothing open succeeds, so a caller need not check for a connection first.
    EXPECT_TRUE(session->closeGateway(1000).has_value());
    EXPECT_EQ(linesContaining("emit disconnect event").size(), 1u);
    EXPECT_TRUE(linesContaining("sending close frame").empty());

    // 1005 is reserved by the WebSocket protocol for "no code was given" and may not be sent, so
    // it goes out as a close frame with an empty payload. 1000 is 0x03e8, the bytes 3 and 232.
    for (int code : {1000, 1005}) {
        SCOPED_TRACE(code);
        ASSERT_TRUE(session->openGateway().has_value());
        start = std::chrono::steady_clock::now();
        // Keeps the second round from finding the close frame of the first.
        size_t before = peer.frames().size();
        session->closeGateway(code);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
        auto close = peer.waitForFrame([](const PeerFrame& f) { return f.isClose; }, 10s, before);
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->payload, code == 1000 ? std::string("\x03\xe8", 2) : std::string());
        EXPECT_TRUE(peer.latest()->closedByClient());
    }
    // A close frame that cannot be written still gets the pause and the socket's close.
    ASSERT_TRUE(session->openGateway().has_value());
    // The pause and the socket's close must not depend on the frame being sent; otherwise a dead
    // link would leave the connection open.
    peer.latest()->breakWrites();
    start = std::chrono::steady_clock::now();
    session->closeGateway(1000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_F(GatewayTest, CompressedAndUndecodableMessages) {
    FakeGateway peer([](FakeGateway::Options& o) { o.compress = true; });
    auto session = makeSession(peer, 0);
    ASSERT_TRUE(session->openGateway().has_value());
    ASSERT_TRUE(session->ownUser().has_value());  // READY arrived compressed
    peer.dispatch("MESSAGE_DELETE", R"({"id":"1"})");
    peer.dispatch("MESSAGE_DELETE", R"({"id":"2"})");
    auto& link = *peer.latest();
    // Not zlib data: in a zlib stream the low four bits of the first byte are 8, here they are 1.
    // This is the message behind the one "invalid header" line.
    link.sendBinary("\x01\x02garbage");
    // From here on the messages are valid up to a point: complete JSON with text after it, JSON
    // cut off in the middle, a compressed stream cut after four bytes, and plain text that is not
    // JSON.
    link.sendBinary(
        testing::zlibCompress(R"({"op":0,"s":3,"t":"MESSAGE_DELETE","d":{"id":"3"}} trailing)"));
    link.sendBinary(testing::zlibCompress(R"({"op":0,"s":4,"t":"MES)"));
    link.sendBinary(testing::zlibCompress("x").substr(0, 4));
    link.sendText("not json");
    // Messages are handled in order, so once number 5 has been counted all the bad ones before it
    // have been dealt with and the line counts below are final.
    peer.sendPayload(link, 0, R"({"id":"5"})", "MESSAGE_DELETE", 5);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session->gatewayConnection().lastSequence() != 5 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(session->gatewayConnection().lastSequence(), 5);  // the connection stayed
    EXPECT_EQ(linesContaining("error uncompressing websocket message, zlib: invalid header").size(),
              1u);
    EXPECT_EQ(linesContaining("error decoding websocket message, ").size(), 3u);
    EXPECT_EQ(peer.dialedUrls().size(), 1u);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, ReconnectRequestDuringTheOpenFailsThatAttempt) {
    FakeGateway peer([](FakeGateway::Options& o) { o.answerIdentify = false; });
    auto session = makeSession(peer, 0);
    // The request to reconnect arrives where the open expects its first event. The caller is
    // waiting for that open, so it gets an error back.
    peer.setFrameHook([&](testing::PeerConnection& to, const PeerFrame& f) {
        if (!isOp(f, 2)) return false;
        peer.sendPayload(to, 7, "null");
        return true;
    });
    auto opened = session->openGateway();
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(peer.latest()->closedByClient());
}

// The count includes "." and ".." and, for /proc/self/fd, the descriptor that opendir itself
// holds. These are the same on each call, so only differences between two counts mean anything. A
// directory that cannot be opened counts as 0.
int countEntries(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

TEST_F(GatewayTest, ThreadsAndDescriptorsStayFlatOverReconnections) {
    FakeGateway peer([](FakeGateway::Options& o) { o.heartbeatIntervalMs = 1000; });
    auto session = makeSession(peer, 0);
    ASSERT_TRUE(session->openGateway().has_value());
    // Connections are numbered from 0, so the n-th is n - 1. Its first heartbeat shows that the
    // whole connection is up, not just dialled. A failed ASSERT leaves only this lambda, not the
    // test.
    auto settle = [&](int connections) {
        ASSERT_TRUE(peer.waitForDials(connections, 20s));
        ASSERT_TRUE(peer.waitForFrame(
                            [&](const PeerFrame& f) {
                                return f.connection == connections - 1 && isOp(f, 1);
                            },
                            20s)
                        .has_value());
    };
    settle(1);
    // Gives threads that are still starting or ending time to settle, so that the baseline is
    // steady.
    std::this_thread::sleep_for(50ms);
    int threads = countEntries("/proc/self/task");
    int descriptors = countEntries("/proc/self/fd");
    // Twenty drops, giving connections 2 to 21. One thread or descriptor left behind per
    // reconnection would add 20, far over the margins of 1 and 2 allowed below for something just
    // being closed.
    for (int i = 2; i <= 21; ++i) {
        peer.latest()->drop();
        settle(i);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(countEntries("/proc/self/task"), threads + 1);
    EXPECT_LE(countEntries("/proc/self/fd"), descriptors + 2);
    session->closeGateway(1000);
}

}  // namespace
}  // namespace pingbot

namespace pingbot {
namespace {

// Codes after which reconnecting cannot help: the open fails for good, or, once connected, the
// bot is told and nothing reconnects. Other codes still reconnect.
TEST_F(GatewayTest, RefusingCloseCodesEndTheGatewayForGood) {
    for (int code : {4004, 4010, 4011, 4012, 4013, 4014}) {
        SCOPED_TRACE(code);
        {
            // Identify answered by the close: the first open fails with that close.
            FakeGateway peer;
            auto session = makeSession(peer, 0);
            peer.setFrameHook([&](testing::PeerConnection& to, const PeerFrame& f) {
                if (!isOp(f, 2)) return false;
                // The close comes in place of READY, so it is openGateway() that meets it and
                // returns it as the error.
                to.sendClose(code, "Refused.");
                return true;
            });
            auto opened = session->openGateway();
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().kind, ErrorKind::refused);
            EXPECT_EQ(opened.error().text, fmt::format("websocket: close {}: Refused.", code));
            EXPECT_EQ(linesContaining(fmt::format("close code {} (", code)).size(), 1u);
            EXPECT_EQ(session->gatewayConnection().phase(),
                      chat::gateway::GatewayPhase::fatallyClosed);
            // Once fatally closed, the gateway remembers the refusal: a further open gets the same
            // kind of error at once.
            EXPECT_EQ(session->openGateway().error().kind, ErrorKind::refused);
            EXPECT_EQ(peer.dialedUrls().size(), 1u);  // the second open dialled nothing
        }
        {
            // After READY: answered with 1000, reported once, and no reconnection.
            {
                // The first half logged the same "close code" line, which would make the count
                // below 2. Its session has already been destroyed, so nothing more can arrive from
                // it.
                std::lock_guard guard(linesLock);
                lines.clear();
            }
            // Heartbeats every few milliseconds: one of them may meet the close first.
            FakeGateway peer([](FakeGateway::Options& o) { o.heartbeatIntervalMs = 3; });
            auto session = makeSession(peer, 0);
            std::atomic<int> told{0};
            std::string toldText;
            // The handler runs on a gateway thread. The text is written before the atomic counter
            // rises, and the test reads it after seeing the counter, so the plain string needs no
            // lock.
            session->setRefusedHandler([&](const Error& error) {
                toldText = error.text;
                ++told;
            });
            ASSERT_TRUE(session->openGateway().has_value());
            peer.latest()->sendClose(code, "Refused.");
            auto answer = peer.waitForFrame([](const PeerFrame& f) { return f.isClose; });
            ASSERT_TRUE(answer.has_value());
            // 1000 and not 1012, because this session will not be resumed.
            EXPECT_EQ(answer->closeCode, 1000);
            ASSERT_TRUE(waitForLine(fmt::format("close code {} (", code)));
            auto deadline = std::chrono::steady_clock::now() + 10s;
            // The line may be logged before the handler is called, so seeing it is not enough and
            // the handler gets its own wait.
            while (told.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(
                100ms);  // time enough for a reconnection that must not come
            EXPECT_EQ(told.load(), 1);
            EXPECT_EQ(toldText, fmt::format("websocket: close {}: Refused.", code));
            EXPECT_EQ(peer.dialedUrls().size(), 1u);
            EXPECT_EQ(linesContaining(fmt::format("close code {} (", code)).size(), 1u);
            EXPECT_EQ(linesContaining("[PB0]").size(), 1u);  // the heartbeat thread said nothing
            EXPECT_EQ(session->gatewayConnection().phase(),
                      chat::gateway::GatewayPhase::fatallyClosed);
        }
    }
}

TEST_F(GatewayTest, RejectedTokenInTheLookupIsARefusal) {
    FakeGateway peer;
    auto session = makeSession(peer, 0);
    // Set before the open, since the lookup is the first thing openGateway() does when it has no
    // URL.
    lookup.status = 401;
    auto opened = session->openGateway();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ErrorKind::refused);
    EXPECT_THAT(opened.error().text, HasSubstr("HTTP 401 Unauthorized, "));
    // No close frame came: the line names the answer, with the remedy of close 4004.
    EXPECT_TRUE(linesContaining("close code").empty());
    auto remedy = linesContaining(
        "the gateway lookup was answered HTTP 401 Unauthorized, so the bot stops: the token in "
        ".env (TOKEN) is wrong or was reset;");
    ASSERT_EQ(remedy.size(), 1u);
    // The refusal comes before there is any address to dial.
    EXPECT_TRUE(peer.dialedUrls().empty());
}

TEST_F(GatewayTest, TheServicesCloseIsAnsweredWith1012AndTheSessionResumed) {
    FakeGateway peer;
    auto session = makeSession(peer, 0);
    ASSERT_TRUE(session->openGateway().has_value());
    // 4000 is not among the refusing codes, so the gateway answers with 1012, which keeps the
    // session, and resumes it on connection 1.
    peer.latest()->sendClose(4000, "Unknown error.");
    auto answer = peer.waitForFrame([](const PeerFrame& f) { return f.isClose; });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->connection, 0);
    EXPECT_EQ(answer->closeCode, 1012);
    ASSERT_TRUE(
        peer.waitForFrame([](const PeerFrame& f) { return f.connection == 1 && isOp(f, 6); })
            .has_value());
    session->closeGateway(1000);
}

TEST_F(GatewayTest, IdentifyPayloadsKeepTheirIntervalAcrossStorms) {
    // Must come before makeSession(), which copies it. At 300 ms the gaps are wide enough to be
    // told from the delays of a busy machine.
    identifyInterval = 300ms;
    // About six beats fit between two Identify payloads, so the one carrying null, sent after the
    // session was dropped and before the next READY, will be seen.
    FakeGateway peer([](FakeGateway::Options& o) { o.heartbeatIntervalMs = 50; });
    auto session = makeSession(peer, 0);
    // Every Identify is answered by READY and at once by a session that cannot be resumed.
    peer.setFrameHook([&](testing::PeerConnection& to, const PeerFrame& f) {
        if (!isOp(f, 2)) return false;
        peer.sendPayload(to, 0, peer.readyData(), "READY", 1);
        // The READY lets the open succeed; the Invalid Session right behind it forces another
        // Identify, so the exchange repeats by itself for as long as the connection stays.
        peer.sendPayload(to, 9, "false");
        return true;
    });
    ASSERT_TRUE(session->openGateway().has_value());
    ASSERT_TRUE(
        peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 2); }, 10s, 0).has_value());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<PeerFrame> identifies;
    while (identifies.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        // frames() returns the whole history, so the list is rebuilt on each pass. Four payloads
        // have three gaps of 300 ms, so this takes at least 900 ms.
        identifies.clear();
        for (const auto& f : peer.frames()) {
            if (isOp(f, 2)) identifies.push_back(f);
        }
    }
    ASSERT_GE(identifies.size(), 4u);
    for (size_t i = 1; i < identifies.size(); ++i) {
        SCOPED_TRACE(i);
        // Stamped as the peer reads them: a loaded machine (or a thread checker) may read one
        // late, so the bound leaves 50 ms for that; without the interval they come at once.
        EXPECT_GE(identifies[i].time - identifies[i - 1].time, 250ms);
        EXPECT_EQ(identifies[i].connection, 0);  // the same connection, kept alive meanwhile
    }
    // The refused session is forgotten: heartbeats between the Identify payloads carry null.
    bool nullHeartbeat = false;
    for (const auto& f : peer.frames())
        nullHeartbeat = nullHeartbeat || (isOp(f, 1) && f.data == "null");
    EXPECT_TRUE(nullHeartbeat);
    EXPECT_EQ(peer.dialedUrls().size(), 1u);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, BackOffStartsOverOnlyAfterAHealthyConnection) {
    // Every connection is RESUMED and closed at once, before any heartbeat is acknowledged.
    FakeGateway peer([](FakeGateway::Options& o) { o.ackHeartbeats = false; });
    // The first wait is 20 ms and the cap 160 ms, so four waits in a row show the doubling without
    // reaching beyond the cap.
    auto session = makeSession(peer, 0, 20ms, 160ms);
    ASSERT_TRUE(session->openGateway().has_value());
    peer.setFrameHook([&](testing::PeerConnection& to, const PeerFrame& f) {
        if (!isOp(f, 6)) return false;
        // The reconnection itself succeeds each time. If RESUMED alone reset the back-off, a
        // service that accepts and then closes would be dialled again and again at the shortest
        // wait.
        peer.sendPayload(to, 0, "{}", "RESUMED", 2);
        to.sendClose(4000, "Unknown error.");
        return true;
    });
    peer.latest()->sendClose(4000, "Unknown error.");
    ASSERT_TRUE(peer.waitForDials(6, 20s));
    auto dials = peer.dialTimes();
    // Dial 0 is the first open and dial 1 follows the close at once; dials 2 to 5 come after 20,
    // 40, 80 and 160 ms. That makes the six dials awaited above.
    const std::vector<std::chrono::milliseconds> waits = {20ms, 40ms, 80ms, 160ms};
    for (size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(dials[i + 2] - dials[i + 1], waits[i]);
    }
    session->closeGateway(1000);
}

TEST_F(GatewayTest, ResumesAtReadysAddressAndIdentifiesAnewWhereTheLookupSaid) {
    FakeGateway peer([](FakeGateway::Options& o) { o.resumeGatewayUrl = "wss://resume.test"; });
    auto session = makeSession(peer, 0);
    // Waits for the op on the connection, and for the open it belongs to to have finished.
    auto opened = [&](int connection, int64_t op) {
        bool seen = peer.waitForFrame([&](const PeerFrame& f) {
                            return f.connection == connection && isOp(f, op);
                        })
                        .has_value();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (session->gatewayConnection().phase() != chat::gateway::GatewayPhase::connected &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        return seen &&
               session->gatewayConnection().phase() == chat::gateway::GatewayPhase::connected;
    };
    ASSERT_TRUE(session->openGateway().has_value());
    peer.latest()->drop();
    ASSERT_TRUE(opened(1, 6));
    // A session refused at the resume address is identified anew at the looked-up one.
    peer.sendPayload(*peer.latest(), 9, "false");
    ASSERT_TRUE(opened(2, 2));
    peer.latest()->drop();
    ASSERT_TRUE(opened(3, 6));
    // So is a session the service has timed out, without a Resume that must fail.
    peer.latest()->sendClose(4009, "Session timed out.");
    ASSERT_TRUE(opened(4, 2));
    // An address from READY that cannot be dialled gives way to the looked-up one.
    peer.setOptions([](FakeGateway::Options& o) { o.failingDials = 1; });
    peer.latest()->drop();
    ASSERT_TRUE(opened(5, 6));
    const std::string main = "wss://gateway.test/?v=9&encoding=json";
    const std::string resume = "wss://resume.test/?v=9&encoding=json";
    // Seven dials for six connections: the sixth entry is the resume address that could not be
    // dialled. The lookup ran once, so the main address was kept throughout.
    const std::vector<std::string> expected = {main, resume, main, resume, main, resume, main};
    EXPECT_EQ(peer.dialedUrls(), expected);
    EXPECT_EQ(lookup.lookups.load(), 1);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, SequenceNumbersOnlyRiseWithinASession) {
    FakeGateway peer;
    auto session = makeSession(peer, 0);
    ASSERT_TRUE(session->openGateway().has_value());
    // The first beat has to be out of the way, or it could be taken for the answer to the
    // Heartbeat request below.
    ASSERT_TRUE(peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 1); })
                    .has_value());  // the first beat
    auto& link = *peer.latest();
    // Raises the number to 40. The next three messages carry a lower number, none at all and null,
    // and none of them may change it, or a later Resume would name the wrong position.
    peer.sendPayload(link, 0, R"({"id":"1"})", "MESSAGE_DELETE", 40);
    link.sendText(R"({"op":0,"s":3,"t":"MESSAGE_DELETE","d":{"id":"2"}})");
    link.sendText(R"({"op":0,"t":"MESSAGE_DELETE","d":{"id":"3"}})");
    link.sendText(R"({"op":0,"s":null,"t":"MESSAGE_DELETE","d":{"id":"4"}})");
    // A Heartbeat request is answered with the sequence number as it then stands.
    size_t before = peer.frames().size();
    // Sent on the same connection after those messages, so its answer also proves that they have
    // been handled.
    link.sendText(R"({"op":1,"d":null})");
    auto answer = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 1); }, 10s, before);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, "40");
    EXPECT_EQ(session->gatewayConnection().lastSequence(), 40);
    // A new session's READY starts its own count.
    peer.sendPayload(link, 0, peer.readyData(), "READY", 1);
    before = peer.frames().size();
    link.sendText(R"({"op":1,"d":null})");
    answer = peer.waitForFrame([](const PeerFrame& f) { return isOp(f, 1); }, 10s, before);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, "1");
    session->closeGateway(1000);
}

}  // namespace
}  // namespace pingbot

namespace pingbot {
namespace {

// What a peer sends can make the bot drop the connection, never the process or its hearing.
TEST_F(GatewayTest, AMessageThatInflatesPastTheBoundClosesWith1009AndReconnects) {
    FakeGateway peer;
    auto session = makeSession(peer, 0);
    ASSERT_TRUE(session->openGateway().has_value());
    // 17 << 20 is 17,825,792 characters, yet a run of one letter compresses to a tiny part of
    // that. The size shows only while inflating, so that is where the bound has to act.
    const std::string huge = R"({"op":0,"s":2,"t":"MESSAGE_CREATE","d":{"content":")" +
                             std::string(17 << 20, 'a') + "\"}}";
    peer.latest()->sendBinary(testing::zlibCompress(huge));
    auto close = peer.waitForFrame([](const PeerFrame& f) { return f.isClose; });
    ASSERT_TRUE(close.has_value());
    // 1009 is the protocol's code for a message too big to handle. The session survives it: the
    // next connection sends a Resume.
    EXPECT_EQ(close->closeCode, 1009);
    ASSERT_TRUE(
        peer.waitForFrame([](const PeerFrame& f) { return f.connection == 1 && isOp(f, 6); })
            .has_value());
    EXPECT_EQ(linesContaining("gateway message too big, closing the connection with 1009").size(),
              1u);
    session->closeGateway(1000);
}

TEST_F(GatewayTest, AnExceptionOnTheReaderIsReportedAndTheConnectionReplaced) {
    FakeGateway peer;
    auto session = makeSession(peer, 0);
    ASSERT_TRUE(session->openGateway().has_value());
    // An exception that left a thread's function would end the whole process. The gateway has to
    // catch it on the reader, log its text and treat the connection as lost.
    peer.latest()->throwOnRead();
    ASSERT_TRUE(
        peer.waitForFrame([](const PeerFrame& f) { return f.connection == 1 && isOp(f, 6); })
            .has_value());
    EXPECT_EQ(
        linesContaining("the gateway reader thread failed, std::bad_alloc; reconnecting").size(),
        1u);
    session->closeGateway(1000);
}

// A shutdown never waits out a stalled open or a long back-off.
TEST_F(GatewayTest, CloseEndsAStalledOpenAndAWaitingReconnection) {
    // Both waits, 30 s for Hello and 60 s before a reconnection, are far above the 10 s bounds
    // checked below, so finishing in time means that the close cut them short.
    firstMessageTimeout = 30s;
    FakeGateway peer([](FakeGateway::Options& o) { o.sendHello = false; });
    auto session = makeSession(peer, 0, 60s, 60s);
    std::thread opener([&] { EXPECT_FALSE(session->openGateway().has_value()); });
    // Makes sure the open is under way and waiting for Hello when the close comes.
    ASSERT_TRUE(peer.waitForDials(1));
    auto start = std::chrono::steady_clock::now();
    session->closeGateway(1000);
    opener.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 30 s the Hello may take

    // Connected, then lost; the reconnection waits a minute before its next attempt.
    peer.setOptions([](FakeGateway::Options& o) {
        o.sendHello = true;
        o.ackHeartbeats = false;
    });
    // An open ended by a close leaves the gateway usable, so the same session can connect again.
    ASSERT_TRUE(session->openGateway().has_value());
    // With enough failures in store no attempt can succeed, so the gateway stays in the
    // reconnecting phase once the link has dropped.
    peer.setOptions([](FakeGateway::Options& o) { o.failingDials = 100; });
    peer.latest()->drop();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session->gatewayConnection().phase() != chat::gateway::GatewayPhase::reconnecting &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(session->gatewayConnection().phase(), chat::gateway::GatewayPhase::reconnecting);
    start = std::chrono::steady_clock::now();
    session->closeGateway(1000);
    // A dial already under way when the close came gets time to be recorded, so it is part of the
    // count taken next and not mistaken for a new attempt.
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const size_t dials = peer.dialedUrls().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.dialedUrls().size(), dials);
    EXPECT_EQ(session->gatewayConnection().phase(), chat::gateway::GatewayPhase::closedByUs);
}

}  // namespace
}  // namespace pingbot
