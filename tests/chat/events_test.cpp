// Event delivery through a real ChatSession: dispatches decoded by name, handlers started each on
// a thread of its own, the cache, the notifications, and the diagnostic lines on a captured sink.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chat/events/message_content_check.hpp"
#include "chat/model/event_decode.hpp"
#include "chat/session.hpp"

namespace pingbot::chat {
namespace {

using namespace std::chrono_literals;
// Upper bound for the wait in settle(), not a delay: the wait ends as soon as the counts match, so
// only a handler that never returns costs the full 20 seconds, and then the test fails.
constexpr auto generous = 20s;

// Builds the envelope text around the payload and marks where "d" lies in it by offset and length.
// For dispatch("RESUMED", "null") the head is 32 characters long, so d() covers 4 characters from
// offset 32.
chat::model::GatewayMessage dispatch(std::string t, std::string d, int64_t s = 7) {
    chat::model::GatewayMessage message;
    message.op = 0;
    message.s = s;
    message.t = std::move(t);
    // Reads message.t, not t, because t has already been moved from.
    const std::string head =
        R"({"op":0,"s":)" + std::to_string(s) + R"(,"t":")" + message.t + R"(","d":)";
    message.setRaw(head + d + "}", head.size(), d.size());
    return message;
}

// Carries text, so it can be dispatched after READY without counting as a stripped message.
const std::string pingMessage =
    R"({"author":{"id":"42","username":"u"},"content":"ping","channel_id":"777"})";

// Both ids are pasted in without escaping, so they must hold no quote or backslash.
std::string readyPayload(const std::string& userId, const std::string& sessionId) {
    return R"({"v":9,"session_id":")" + sessionId + R"(","user":{"id":")" + userId +
           R"(","username":"pingbot","bot":true},"guilds":[],"private_channels":[],"application":{"id":"1"}})";
}

// Records every call of a handler of one record type.
template <class Record>
class Calls {
  public:
    // The handler keeps a pointer to this object and runs on another thread. A Calls is a local of
    // the test body and is destroyed before TearDown() runs, so a test that starts threads for it
    // must call settle() before it returns.
    chat::events::EventHandler<Record> handler() {
        return [this](ChatSession& session, const Record& record) {
            // One lock covers all three pushes, so the same index in the three lists belongs to
            // the same call.
            std::lock_guard lock(lock_);
            records_.push_back(record);
            threads_.push_back(std::this_thread::get_id());
            sessions_.push_back(&session);
        };
    }
    // Returns a copy, which the test can read without the lock. The three lists are copied by
    // separate calls, so they match each other only once no handler is running, that is after
    // settle().
    std::vector<Record> records() {
        std::lock_guard lock(lock_);
        return records_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(lock_);
        return threads_;
    }
    std::vector<ChatSession*> sessions() {
        std::lock_guard lock(lock_);
        return sessions_;
    }

  private:
    std::mutex lock_;
    std::vector<Record> records_;
    std::vector<std::thread::id> threads_;
    // Used only for comparing addresses; the session is not reached through these pointers.
    std::vector<ChatSession*> sessions_;
};

// A session on a loopback origin whose diagnostic lines are captured and whose handler threads
// are counted; every test ends only after all of its handler threads have finished.
class EventsTest : public ::testing::Test {
  protected:
    // Replaces the thread starter before a test can register anything, so each handler thread of
    // the test is counted. If creation fails, the fatal assertion makes gtest skip the test body
    // but still run TearDown(), which then finds 0 finished of 0 started.
    void SetUp() override {
        SessionOptions options;
        options.serviceOrigin = "http://127.0.0.1:1/";
        // Lines come from the delivering thread and also from handler threads, when a handler
        // throws, hence the lock. The view is copied because its text need not outlive the call.
        options.diagnosticSink = [this](std::string_view line) {
            std::lock_guard lock(lock_);
            lines_.emplace_back(line);
        };
        auto created = ChatSession::create("Bot test-token", options);
        ASSERT_TRUE(created) << created.error().text;
        session = std::move(*created);
        session->eventHub().setThreadStarter([this](std::function<void()> call) {
            // The exchange reads the request and clears it in one step, so exactly one start is
            // refused per request.
            if (refuseNextStart_.exchange(false)) {
                // Thrown before started_ is raised: a refused start has no thread to finish, and
                // counting it would make settle() wait until its limit.
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            {
                // Counted before the thread exists. If the new thread counted itself, settle()
                // could find both counts equal while the thread had not yet run.
                std::lock_guard lock(lock_);
                ++started_;
            }
            // An exception leaving this function would end the whole process, so the tests with
            // throwing handlers also rely on the hub catching inside the call it hands over.
            std::thread([this, call = std::move(call)] {
                call();
                // Taken only after the handler has returned. A failing handler writes a diagnostic
                // line, and the sink takes this same mutex, so holding it during the call would
                // deadlock.
                std::lock_guard lock(lock_);
                ++finished_;
                changed_
                    .notify_all();  // under the lock: the fixture cannot go away before it returns
            }).detach();
        });
    }

    // gtest runs this before it destroys the fixture. The threads are detached and still use the
    // mutex and the condition variable, so the wait has to happen here.
    void TearDown() override { settle(); }

    // Waits until every handler thread started so far has returned.
    void settle() {
        // Returns at once when nothing was started. On a timeout the fatal assertion leaves only
        // this method, and the calling test goes on with a failure recorded.
        std::unique_lock lock(lock_);
        ASSERT_TRUE(changed_.wait_for(lock, generous, [this] { return finished_ == started_; }));
    }

    // Total since the fixture was set up, without refused starts. Threads are started on the
    // delivering thread before the delivery returns, so a test may read this straight after
    // handleDispatch(), without settle().
    int threadsStarted() {
        std::lock_guard lock(lock_);
        return started_;
    }

    // Lines in the order they were written. Those written by the delivering thread are there when
    // the delivery returns; those about a throwing handler come from its own thread and need
    // settle() first.
    std::vector<std::string> lines() {
        std::lock_guard lock(lock_);
        return lines_;
    }

    // Applies to whichever handler is started next, not to a chosen one.
    void refuseNextThreadStart() { refuseNextStart_ = true; }

    std::unique_ptr<ChatSession> session;

  private:
    // Guards both counts and the captured lines. The refusal flag is atomic instead, because the
    // starter reads it without the lock.
    std::mutex lock_;
    std::condition_variable changed_;
    // Never below finished_: it rises before a thread is created, the other only after that
    // thread's handler has returned.
    int started_ = 0;
    int finished_ = 0;
    std::atomic<bool> refuseNextStart_{false};
    std::vector<std::string> lines_;
};

// The whole line, date included, with the reporting operation of this file's subject.
void expectLine(const std::string& line, int level, const std::string& operation,
                const std::string& message) {
    std::smatch parts;
    // The whole line must match, so the final newline is required and nothing may follow it. The
    // source line number is matched as any digits, so edits that shift code in events.cpp do not
    // break the tests; [^]* also takes newlines inside the message.
    ASSERT_TRUE(std::regex_match(
        line, parts,
        std::regex(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[PB(\d)\] events\.cpp:\d+:(\w+)\(\) ([^]*)\n)")))
        << line;
    // The captures are level, operation and message. They are compared as plain strings, so an
    // expected message may hold brackets or dots without being read as a pattern.
    EXPECT_EQ(parts[1], std::to_string(level));
    EXPECT_EQ(parts[2], operation);
    EXPECT_EQ(parts[3], message);
}

// A handler registers only for a record some event carries; anything else does not compile.
template <class Record>
concept Registrable = requires(chat::events::HandlerRegistry& registry,
                               chat::events::EventHandler<Record> handler) {
    // Only the declaration of addHandler is checked here. The restriction must therefore be part
    // of that declaration: a static_assert in its body would leave this concept true for a wrong
    // type.
    registry.addHandler<Record>(handler);
};
static_assert(Registrable<chat::model::IncomingMessage> && Registrable<chat::model::ReadyRecord> &&
              Registrable<chat::model::ThrottleNotice> && Registrable<chat::model::RawDispatch> &&
              Registrable<chat::model::ConnectNotice>);
// Near misses: a part of a message, the wrapper that has addAnyEventHandler for itself, and the
// bare gateway message, which reaches handlers only inside a RawDispatch.
static_assert(!Registrable<int> && !Registrable<chat::model::ChatUser> &&
              !Registrable<chat::events::AnyEvent> && !Registrable<chat::model::GatewayMessage>);

TEST_F(EventsTest, MessageCreateReachesItsHandlerOnceOnAnotherThread) {
    Calls<chat::model::IncomingMessage> calls;
    (void)session->addMessageHandler(calls.handler());

    const chat::model::GatewayMessage message = dispatch("MESSAGE_CREATE", pingMessage);
    // The decoded record is also returned to the caller, here the test, besides being given to the
    // handlers.
    auto record = session->eventHub().handleDispatch(message);
    ASSERT_TRUE(record);
    EXPECT_TRUE(std::holds_alternative<chat::model::IncomingMessage>(*record));
    // Checked before settle() on purpose: the thread must have been started by the time the
    // dispatch returns.
    EXPECT_EQ(threadsStarted(), 1);
    settle();

    auto records = calls.records();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records[0].author);
    EXPECT_EQ(records[0].author->id, "42");
    EXPECT_EQ(records[0].content, "ping");
    EXPECT_EQ(records[0].channelId, "777");
    // The test's own thread is still alive, so its id cannot have been reused for the handler
    // thread and the comparison is reliable.
    EXPECT_NE(calls.threads()[0], std::this_thread::get_id());
    EXPECT_EQ(calls.sessions()[0], session.get());
    EXPECT_TRUE(lines().empty());
}

// One unknown component type fails the decoding of the whole message. The handler is still called,
// but with an empty record and not a half-filled one, although author, content and channel were
// well formed and came first.
TEST_F(EventsTest, UndecodableMessageReachesTheHandlerEmpty) {
    Calls<chat::model::IncomingMessage> calls;
    (void)session->addMessageHandler(calls.handler());

    session->eventHub().handleDispatch(dispatch(
        "MESSAGE_CREATE",
        R"({"author":{"id":"42"},"content":"ping","channel_id":"777","components":[{"type":9}]})"));
    settle();

    auto records = calls.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].author);
    EXPECT_EQ(records[0].content, "");
    EXPECT_EQ(records[0].channelId, "");
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    // Level 0, so the failure is reported without the test raising the diagnostic level.
    expectLine(written[0], 0, "handleDispatch",
               "error unmarshalling MESSAGE_CREATE event, unknown component type: 9");
}

TEST_F(EventsTest, EventNamesCompareExactly) {
    Calls<chat::model::IncomingMessage> calls;
    (void)session->addMessageHandler(calls.handler());
    // Variations in case, surrounding space and line end, the empty name, and "connect", which is
    // the name of one of the hub's own notifications: a dispatch from the service must not be able
    // to pose as it.
    const std::vector<std::string> names = {"message_create", "MESSAGE_CREATE ",  " MESSAGE_CREATE",
                                            "Message_Create", "MESSAGE_CREATE\n", "",
                                            "connect"};
    // The same dispatches run twice: at level 0 they must be silent, at level 1 each must leave
    // one line.
    for (int level : {0, 1}) {
        session->diagnostics().setLevel(level);
        for (const auto& name : names) {
            SCOPED_TRACE("level " + std::to_string(level) + ", name \"" + name + "\"");
            // Lines pile up over both loops, so each round compares with the count it started
            // from.
            size_t before = lines().size();
            session->eventHub().handleDispatch(dispatch(name, R"({"content":"ping"})", 12));
            EXPECT_EQ(threadsStarted(), 0);
            auto written = lines();
            if (level == 0) {
                EXPECT_EQ(written.size(), before);
            } else {
                // Fatal, because back() on the next line needs at least one line to exist.
                ASSERT_EQ(written.size(), before + 1);
                expectLine(written.back(), 1, "handleDispatch",
                           // A name from the service is written escaped: "\n" cannot start a line.
                           "unknown event: Op: 0, Seq: 12, Type: " + base::safeText(name) +
                               R"(, Data: {"content":"ping"})");
            }
        }
    }
    EXPECT_TRUE(calls.records().empty());
}

TEST_F(EventsTest, KnownEventWithoutHandlerStartsNoThread) {
    Calls<chat::model::IncomingMessage> calls;
    (void)session->addMessageHandler(calls.handler());
    // At this level the line for an unknown event would be written, so the silence checked below
    // shows that these names are recognized and merely have no handler.
    session->diagnostics().setLevel(base::levelDebug);
    for (const char* name :
         {"MESSAGE_UPDATE", "MESSAGE_DELETE", "RESUMED", "USER_UPDATE", "MESSAGE_DELETE_BULK"}) {
        session->eventHub().handleDispatch(dispatch(name, R"({"id":"1","channel_id":"2"})"));
    }
    EXPECT_EQ(threadsStarted(), 0);
    EXPECT_TRUE(lines().empty());
}

// A removal operation belongs to one registration, not to the function: the same handler added
// twice is two entries, and calling the first operation again must not take out the second entry.
TEST_F(EventsTest, RegisteringTwiceCallsTwiceAndRemovalTakesOneEntry) {
    Calls<chat::model::IncomingMessage> calls;
    chat::events::MessageHandler handler = calls.handler();
    chat::events::RemovalOperation first = session->addMessageHandler(handler);
    chat::events::RemovalOperation second = session->addMessageHandler(handler);

    const struct Step {
        // Run just before the step's dispatch. The first step changes nothing, so both entries are
        // still in place for it.
        std::function<void()> change;
        int threads;  // started by the next dispatch
    } steps[] = {
        {[] {}, 2},  {first, 1},  {first, 1},  // the second call finds nothing to take out
        {second, 0}, {second, 0},
    };
    // Running total, as threadsStarted() does not go back to zero. After the five steps it is 2,
    // 3, 4, 4, 4, which is why four records are expected at the end.
    int expected = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        steps[i].change();
        session->eventHub().handleDispatch(dispatch("MESSAGE_CREATE", pingMessage));
        expected += steps[i].threads;
        EXPECT_EQ(threadsStarted(), expected);
    }
    settle();
    EXPECT_EQ(calls.records().size(), 4u);

    // Removal after the session is gone does nothing.
    chat::events::RemovalOperation late = session->addMessageHandler(handler);
    settle();
    // The wait before this line matters: a handler is passed the session by reference, so no
    // handler thread may still be running when it is destroyed.
    session.reset();
    // The operation outlives the registry it was made by, so it must notice that and not touch it.
    late();
}

TEST_F(EventsTest, ReadySetsOwnUserAndSessionIdResumedLeavesThem) {
    chat::events::EventHub& events = session->eventHub();
    // Before the first READY there is no own user at all, not an empty one.
    EXPECT_FALSE(session->ownUser());
    std::string sessionId;  // as the gateway keeps it: from each READY's record

    struct Step {
        std::string name;
        std::string payload;
        bool cacheOn;
        std::string ownUser;
        std::string sessionId;
    };
    // The steps build on each other and must stay in order. RESUMED comes with an object, with
    // nothing and with null, and none of these may change what the last READY set. The third READY
    // arrives with the cache off and must still replace the own user.
    const std::vector<Step> steps = {
        {"READY", readyPayload("100", "s1"), true, "100", "s1"},
        {"RESUMED", R"({"_trace":["x"]})", true, "100", "s1"},
        {"RESUMED", "", true, "100", "s1"},
        {"READY", readyPayload("200", "s2"), true, "200", "s2"},
        {"READY", readyPayload("300", "s3"), false, "300", "s3"},
        {"RESUMED", "null", false, "300", "s3"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name + " " + step.payload);
        // With the cache off, lastReady() must give null even though the READY of "s2" was kept
        // before. The own user is held apart from the cache and stays available.
        events.cache().setEnabled(step.cacheOn);
        auto record = events.handleDispatch(dispatch(step.name, step.payload));
        // get_if gives null both for a null pointer and for a record of another kind, so the id is
        // left alone on RESUMED.
        if (const auto* ready = std::get_if<chat::model::ReadyRecord>(record.get()))
            sessionId = ready->sessionId;
        auto own = session->ownUser();
        ASSERT_TRUE(own);
        EXPECT_EQ(own->id, step.ownUser);
        EXPECT_EQ(sessionId, step.sessionId);
        auto kept = events.cache().lastReady();
        EXPECT_EQ(kept != nullptr, step.cacheOn);
        if (kept) {
            EXPECT_EQ(kept->user->id, step.ownUser);
        }
    }
    EXPECT_TRUE(lines().empty());

    // A READY without a user gives its session id but keeps the own user.
    session->diagnostics().setLevel(base::levelDebug);
    // The line about the missing user has level 3, so it shows only because the level was raised
    // first. The record is still returned, which is how the caller learns the new session id "s4".
    auto record = events.handleDispatch(dispatch("READY", R"({"v":9,"session_id":"s4"})"));
    EXPECT_EQ(session->ownUser()->id, "300");
    ASSERT_TRUE(record);
    EXPECT_EQ(std::get<chat::model::ReadyRecord>(*record).sessionId, "s4");
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    expectLine(written[0], 3, "deliverEvent",
               "error dispatching internal event, READY carries no user");
}

TEST_F(EventsTest, NotificationsAndAnyEventHandlers) {
    // These kinds are registered on the registry directly, which takes the record type as a
    // template argument.
    chat::events::HandlerRegistry& registry = session->eventHub().registry();
    Calls<chat::model::ConnectNotice> connects;
    Calls<chat::model::DisconnectNotice> disconnects;
    Calls<chat::model::ThrottleNotice> throttles;
    Calls<chat::model::RawDispatch> raws;
    Calls<chat::events::AnyEvent> everything;
    Calls<chat::model::ReadyRecord> readies;
    (void)registry.addHandler<chat::model::ConnectNotice>(connects.handler());
    (void)registry.addHandler<chat::model::DisconnectNotice>(disconnects.handler());
    (void)registry.addHandler<chat::model::ThrottleNotice>(throttles.handler());
    (void)registry.addHandler<chat::model::RawDispatch>(raws.handler());
    (void)registry.addHandler<chat::model::ReadyRecord>(readies.handler());
    (void)registry.addAnyEventHandler(everything.handler());

    chat::events::EventHub& events = session->eventHub();
    // A dispatch is delivered as a RawDispatch too, and under its own name only if it decodes to a
    // record. READY therefore gives two events and GUILD_CREATE, which has no record here, gives
    // one.
    events.handleDispatch(dispatch("READY", readyPayload("100", "s1"), 1));
    events.deliverConnect();
    events.handleDispatch(dispatch("GUILD_CREATE", R"({"id":"300"})", 2));
    chat::model::ThrottleNotice notice;
    notice.url = "https://127.0.0.1:1/api/v9/channels/7/messages";
    notice.advice.retryAfter = 1500ms;
    events.deliverRateLimit(notice);
    events.deliverDisconnect();
    settle();

    EXPECT_EQ(connects.records().size(), 1u);
    EXPECT_EQ(disconnects.records().size(), 1u);
    ASSERT_EQ(throttles.records().size(), 1u);
    EXPECT_EQ(throttles.records()[0].url, notice.url);
    EXPECT_EQ(throttles.records()[0].advice.retryAfter, 1500ms);
    ASSERT_EQ(readies.records().size(), 1u);
    EXPECT_EQ(readies.records()[0].sessionId, "s1");

    auto raw = raws.records();
    ASSERT_EQ(raw.size(), 2u);
    // Each call ran on its own thread, so the records may have arrived in either order. The
    // sequence numbers 1 and 2 given to the dispatches restore it.
    std::sort(raw.begin(), raw.end(),
              [](const auto& a, const auto& b) { return a.message.s < b.message.s; });
    EXPECT_EQ(raw[0].message.t, "READY");
    ASSERT_TRUE(raw[0].record);
    EXPECT_EQ(std::get<chat::model::ReadyRecord>(*raw[0].record).user->id, "100");
    EXPECT_EQ(raw[1].message.t, "GUILD_CREATE");
    // Without a decoded record the payload text is still complete, so a raw handler can read
    // events the hub does not decode.
    EXPECT_EQ(raw[1].message.d(), R"({"id":"300"})");
    EXPECT_FALSE(raw[1].record);

    std::vector<std::string> names;
    for (const auto& event : everything.records()) {
        names.push_back(event.name);
        // A name's position in the name table must equal the position of its record type in the
        // variant. Adding a kind to one without the same place in the other breaks this.
        EXPECT_EQ(chat::model::indexOfEventName(event.name), event.record->index()) << event.name;
    }
    std::sort(names.begin(), names.end());
    // Six in all: READY with its raw dispatch, connect, the raw dispatch of GUILD_CREATE,
    // rate-limit and disconnect. The list is in byte order, so capitals come before small letters.
    EXPECT_EQ(names, (std::vector<std::string>{"READY", "connect", "disconnect", "rate-limit",
                                               "raw-dispatch", "raw-dispatch"}));
}

TEST_F(EventsTest, HandlerFailuresNeverReachTheDelivery) {
    Calls<chat::model::IncomingMessage> calls;
    (void)session->addMessageHandler([](ChatSession&, const chat::model::IncomingMessage&) {
        // Registered first and so started first: the refused start below falls on this handler,
        // and "boom" does not appear until the second dispatch.
        throw std::runtime_error("boom");
    });
    (void)session->addMessageHandler(calls.handler());
    (void)session->addMessageHandler(calls.handler());

    // No thread for the first handler: the others are still started.
    refuseNextThreadStart();
    session->eventHub().handleDispatch(dispatch("MESSAGE_CREATE", pingMessage));
    settle();
    EXPECT_EQ(calls.records().size(), 2u);
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    // The end of the text is the system's own wording for the error code thrown by the fixture's
    // starter.
    expectLine(written[0], 0, "startThread",
               "error starting a handler thread for MESSAGE_CREATE event, Resource temporarily "
               "unavailable");

    // A handler that throws ends its own thread only.
    session->eventHub().handleDispatch(dispatch("MESSAGE_CREATE", pingMessage));
    // The line about the exception is written on the handler's thread, so it can be read only
    // after this wait.
    settle();
    EXPECT_EQ(calls.records().size(), 4u);
    written = lines();
    ASSERT_EQ(written.size(), 2u);
    expectLine(written[1], 0, "callHandler", "error in MESSAGE_CREATE handler, boom");

    // A record of another kind than the name's reaches none of the name's handlers.
    int before = threadsStarted();
    // The name selects the handlers, but each takes its own record type out of the variant. Here
    // the name says message and the record is a deletion, so no handler can be given it and no
    // thread is spent.
    session->eventHub().deliverEvent(
        "MESSAGE_CREATE",
        std::make_shared<const chat::model::EventRecord>(chat::model::MessageDelete{}));
    EXPECT_EQ(threadsStarted(), before);
}

// A predicate runs on the delivering thread; a record it declines takes no thread and never
// reaches the handler, while a handler without one still gets every message. A predicate that
// throws declines with a line, and the delivery goes on.
TEST_F(EventsTest, PredicateDecidesBeforeAnyThreadIsTaken) {
    Calls<chat::model::IncomingMessage> filtered;
    Calls<chat::model::IncomingMessage> all;
    std::vector<std::thread::id> predicateThreads;  // only the delivering thread writes it
    (void)session->addMessageHandler(
        [&](ChatSession& on, const chat::model::IncomingMessage& message) {
            EXPECT_EQ(&on, session.get());
            // Noted before the content is looked at, so calls that decline or throw are counted as
            // well.
            predicateThreads.push_back(std::this_thread::get_id());
            if (message.content == "boom") throw std::runtime_error("bad predicate");
            return message.content == "ping";
        },
        filtered.handler());

    struct Case {
        std::string payload;
        bool passes;
    };
    // Only the first case passes. In the last one the payload does say "ping", but the failed
    // decoding leaves the content empty, so the comparison is false.
    const std::vector<Case> cases = {
        {pingMessage, true},
        {R"({"author":{"id":"42"},"content":"just chatter","channel_id":"777"})", false},
        {R"({"author":{"id":"42"},"content":"boom","channel_id":"777"})", false},
        // Undecodable: the handlers see an empty record, which the predicate declines.
        {R"({"content":"ping","components":[{"type":9}]})", false},
    };
    // The handler added in the second round stays registered beside the filtered one. The four
    // cases start 1, 0, 0, 0 threads in the first round and 2, 1, 1, 1 in the second.
    for (bool withUnfiltered : {false, true}) {
        if (withUnfiltered) (void)session->addMessageHandler(all.handler());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.payload + (withUnfiltered ? " (with an unfiltered handler)" : ""));
            const int before = threadsStarted();
            session->eventHub().handleDispatch(dispatch("MESSAGE_CREATE", c.payload));
            EXPECT_EQ(threadsStarted() - before, int(c.passes) + int(withUnfiltered));
        }
    }
    settle();
    ASSERT_EQ(filtered.records().size(), 2u);
    EXPECT_EQ(filtered.records()[0].content, "ping");
    EXPECT_EQ(all.records().size(), cases.size());
    // Two rounds of four cases: the predicate is asked exactly once per message, whatever it
    // answers.
    EXPECT_EQ(predicateThreads.size(), 2 * cases.size());
    for (auto id : predicateThreads) EXPECT_EQ(id, std::this_thread::get_id());

    auto written = lines();
    ASSERT_EQ(written.size(), 4u);  // per round: the throw, and the undecodable payload
    // Comes first because the throwing case precedes the undecodable one and both lines are
    // written on the delivering thread. A throwing predicate is reported with the same operation
    // and wording as a throwing handler.
    expectLine(written[0], 0, "callHandler", "error in MESSAGE_CREATE handler, bad predicate");
}

// Registrations and removals while other threads deliver: none waits for ever behind the
// deliveries, and every started thread calls its handler.
TEST_F(EventsTest, RegistrationDuringDeliveries) {
    std::atomic<int> calls{0};
    auto count = [&calls](ChatSession&, const chat::model::ThrottleNotice&) { ++calls; };
    (void)session->eventHub().registry().addHandler<chat::model::ThrottleNotice>(count);
    std::atomic<bool> registering{true};
    std::vector<std::thread> deliverers;
    for (int i = 0; i < 3; ++i) {
        deliverers.emplace_back([&] {
            // At least 100 deliveries each, and more until the registering loop has ended, so
            // deliveries are running during all 200 registrations. If a registration were starved
            // for ever, this loop would not end either.
            for (int round = 0; round < 100 || registering; ++round) {
                session->eventHub().deliverRateLimit(chat::model::ThrottleNotice{});
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // The trailing call runs the removal operation just returned, so the entry is added and
        // removed in one statement, and only the handler registered first remains.
        session->eventHub().registry().addHandler<chat::model::ThrottleNotice>(count)();
    }
    registering = false;
    // Joined before settle(): while deliveries go on, the two counts may be equal for a moment and
    // then move apart again.
    for (auto& thread : deliverers) thread.join();
    settle();
    EXPECT_EQ(calls.load(), threadsStarted());
    // Three threads deliver at least 100 times each, and the handler registered first is there for
    // every one of these deliveries.
    EXPECT_GE(calls.load(), 300);
}

}  // namespace
}  // namespace pingbot::chat

namespace pingbot::chat {
namespace {

// Without the Message Content intent, other users' guild messages arrive with nothing in them.
TEST(MessageContentCheck, OnlyAGuildMessageOfAnotherUserThatCarriesNothingLooksStripped) {
    // A fragment with its own trailing comma, to be placed right after an opening brace.
    const std::string guild = R"("guild_id":"9","channel_id":"7","type":0,)";
    struct Case {
        const char* name;
        std::string json;
        bool stripped;
    };
    // The first two cases are the only ones that count as stripped; the others each differ in one
    // respect, such as no guild, another type or one kind of content. A new kind of content that a
    // message can consist of needs a case here, or such messages would be reported wrongly.
    const std::vector<Case> cases = {
        {"everything empty",
         "{" + guild +
             R"("author":{"id":"5"},"content":"","embeds":[],"attachments":[],"components":[]})",
         true},
        {"a reply, empty", R"({"guild_id":"9","type":19,"author":{"id":"5"},"content":""})", true},
        {"text", "{" + guild + R"("author":{"id":"5"},"content":"ping"})", false},
        {"the bot's own", "{" + guild + R"("author":{"id":"100"},"content":""})", false},
        {"not in a guild", R"({"type":0,"author":{"id":"5"},"content":""})", false},
        {"another type (a member joined)",
         R"({"guild_id":"9","type":7,"author":{"id":"5"},"content":""})", false},
        {"an embed", "{" + guild + R"("author":{"id":"5"},"content":"","embeds":[{"title":"t"}]})",
         false},
        {"an attachment",
         "{" + guild + R"("author":{"id":"5"},"content":"","attachments":[{"id":"1"}]})", false},
        {"a sticker",
         "{" + guild + R"("author":{"id":"5"},"content":"","sticker_items":[{"id":"1"}]})", false},
        {"a poll",
         "{" + guild + R"("author":{"id":"5"},"content":"","poll":{"question":{"text":"?"}}})",
         false},
        {"a forward",
         "{" + guild + R"("author":{"id":"5"},"content":"","message_snapshots":[{"message":{}}]})",
         false},
        {"a component",
         "{" + guild +
             R"("author":{"id":"5"},"content":"","components":[{"type":1,"components":[]}]})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The messages go through the real decoder, so a kind of content that the decoder drops
        // would fail here too.
        auto message = chat::model::decodeIncomingMessage(c.json);
        ASSERT_TRUE(message) << message.error().text;
        // "100" is the bot's own user id, which is what makes the author of "the bot's own" case
        // exempt.
        EXPECT_EQ(chat::events::looksStrippedOfContent(*message, "100"), c.stripped);
    }
}

TEST_F(EventsTest, StrippedMessagesAreReportedOnceWithTheRemedy) {
    const std::string stripped =
        R"({"id":"1","guild_id":"9","channel_id":"7","type":0,"author":{"id":"42"},"content":""})";
    // Before READY the own user is unknown: nothing can be told yet.
    session->eventHub().handleDispatch(dispatch("MESSAGE_CREATE", stripped));
    session->eventHub().handleDispatch(dispatch("READY", readyPayload("100", "s")));
    session->eventHub().handleDispatch(dispatch("MESSAGE_CREATE", pingMessage));
    EXPECT_TRUE(lines().empty());
    for (int i = 0; i < 3; ++i)
        session->eventHub().handleDispatch(dispatch("MESSAGE_CREATE", stripped));
    // No settle() is needed: no handler is registered, and the report is written during the
    // dispatch itself, so it does not depend on one.
    auto written = lines();
    ASSERT_EQ(written.size(), 1u);
    // Only the level and two phrases are checked, so the rest of the wording may change.
    EXPECT_NE(written[0].find("[PB0]"), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("Message Content Intent"), std::string::npos) << written[0];
    EXPECT_NE(written[0].find("Bot page"), std::string::npos) << written[0];
}

}  // namespace
}  // namespace pingbot::chat
