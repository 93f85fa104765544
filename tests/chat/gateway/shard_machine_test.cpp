// The shard's protocol machine on virtual time: each rule a row, events in, actions out.

#include "chat/gateway/shard_machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chat/gateway/gateway_decode.hpp"
#include "chat/gateway/gateway_payloads.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat::gateway {
namespace {

using namespace std::chrono_literals;
using Actions = std::vector<ShardAction>;

// JSON that doesn't decode fails the test with its text printed, and a default message comes back
// so that the row runs on instead of reading an empty result.
model::GatewayMessage message(const std::string& json) {
    auto decoded = decodeGatewayJson(json);
    EXPECT_TRUE(decoded.has_value()) << json;
    return decoded.value_or(model::GatewayMessage{});
}

// The ReceivedClose attached here is what tells the machine which code the peer sent. An Error of
// the same kind without it stands for a connection that ended with no close frame, and is counted
// as 1006 further down.
Error peerClose(int code) {
    return Error(ErrorKind::closed, fmt::format("websocket: close {}", code),
                 websocket::ReceivedClose{code, ""});
}

// The result points into the vector passed in and is the first match. With a temporary, as in
// find<Dial>(rig.feed(...)), it may be compared within the same expression but not kept.
template <class T>
const T* find(const Actions& actions) {
    for (const auto& action : actions) {
        if (const auto* found = std::get_if<T>(&action)) return found;
    }
    return nullptr;
}

template <class T>
int count(const Actions& actions) {
    int n = 0;
    for (const auto& action : actions) n += std::holds_alternative<T>(action) ? 1 : 0;
    return n;
}

// The sends of one kind among the actions.
int sends(const Actions& actions, PayloadKind kind) {
    int n = 0;
    for (const auto& action : actions) {
        const auto* send = std::get_if<Send>(&action);
        n += send != nullptr && send->kind == kind ? 1 : 0;
    }
    return n;
}

// One machine on virtual time, with the steps that bring it where a row starts.
class Rig {
  public:
    // Members are built in the order they are declared, so health exists before its address goes
    // to machine_.
    explicit Rig(ShardIdentity identity = {})
        : health(identity.id, identity.count),
          machine_(identity, timings, "Bot t", identify, diagnostics, &health) {
        identify.token = "Bot t";
    }

    // The event is handled at the present virtual time and moves no clock. The caller gets the
    // actions of this one event, while `all` gathers those of the whole test until a test clears
    // it.
    Actions feed(const ShardEvent& event) {
        Actions out = machine_.handle(event, now);
        all.insert(all.end(), out.begin(), out.end());
        return out;
    }
    // Moves the clock without a Tick, so deadlines passed on the way stay unserved until the next
    // event or runFor.
    void advance(std::chrono::milliseconds span) { now += span; }
    // Ticks at every deadline until `span` has passed.
    Actions runFor(ShardClock::duration span) {
        // The end is fixed before the loop, because `now` moves with each deadline served. A
        // deadline exactly at the end still gets its Tick: runFor(5s) with a retry due in 5 s
        // includes the retry.
        const auto end = now + span;
        Actions out;
        // The deadline is asked for anew after each Tick, since handling one may set another. The
        // loop therefore relies on a Tick clearing its deadline or moving it on; one left in place
        // would keep it running for ever.
        for (;;) {
            auto due = machine_.deadline();
            if (!due || *due > end) break;
            // A deadline may already lie in the past, after advance() for instance. Taking the
            // later of the two keeps virtual time from running backwards.
            now = std::max(now, *due);
            auto more = feed(Tick{});
            out.insert(out.end(), more.begin(), more.end());
        }
        // The span passes in full even when no deadline is left, so later differences from `now`
        // hold.
        now = end;
        return out;
    }

    // Through the open: lookup (when asked), dial, Hello, the turn (when asked) and the event.
    Actions open(const std::string& firstEvent = readyEvent(), bool owner = true) {
        // OpenAsked takes the opposite of `owner`. With true in it, a failed first lookup is
        // followed by further attempts after the back-off, as the last test shows.
        Actions out = feed(OpenAsked{!owner});
        return connect(out, firstEvent);
    }
    // Takes the actions that may already hold a LookUp or a Dial, so it serves first opens and
    // reconnections alike. Without a Dial it feeds nothing more and returns what it has, so a
    // machine still backing off has to be run to its deadline first.
    Actions connect(Actions out, const std::string& firstEvent = readyEvent()) {
        if (find<LookUp>(out) != nullptr) out = feed(LookedUp{lookedUp});
        if (find<Dial>(out) == nullptr) return out;
        dialled.push_back(find<Dial>(out)->url);
        feed(Dialled{{}});
        // The doubled braces are fmt's escapes for single ones; the one plain pair takes
        // helloInterval. With 1000 the message reads {"op":10,"d":{"heartbeat_interval":1000}}.
        out = feed(MessageRead{
            message(fmt::format(R"({{"op":10,"d":{{"heartbeat_interval":{}}}}})", helloInterval)),
            {}});
        // An Identify has to ask for its turn, while a Resume is sent straight after Hello. The
        // condition lets one helper serve both.
        if (find<AskTurn>(out) != nullptr) out = feed(Turn{true, now});
        return feed(MessageRead{message(firstEvent), readyStart(firstEvent)});
    }
    // What event delivery takes from a READY.
    std::optional<SessionStart> readyStart(const std::string& event) const {
        // The quotes belong to the search: a RESUMED event has no "READY" in quotes, so it brings
        // no new session start and the machine keeps the session it had.
        if (event.find("\"READY\"") == std::string::npos) return std::nullopt;
        return SessionStart{"s-1", resumeAddress};
    }
    static std::string readyEvent() {
        return R"({"op":0,"s":1,"t":"READY","d":{"session_id":"s-1"}})";
    }
    static std::string ack() { return R"({"op":11})"; }
    // Closes the socket as the driver does after a CloseSocket, and what follows.
    Actions closed() { return feed(SocketClosed{}); }

    ShardMachine& machine() { return machine_; }
    // Matches a part of the line, so callers can leave out the shard prefix and whatever follows.
    std::vector<std::string> linesWith(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : lines)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

    // Small round values keep the rows easy to work out: the back-off runs 1, 2, 4, 8, 8 s. The
    // heartbeat floor of 500 ms lies below the 1000 ms that the rig's Hello carries, so an
    // ordinary open passes it. Fields not set here keep their defaults, which some tests read back
    // through rig.timings.
    GatewayTimings timings = [] {
        GatewayTimings t;
        t.reconnectFirstWait = 1s;
        t.reconnectMaxWait = 8s;
        t.firstMessageTimeout = 10s;
        t.minHeartbeatInterval = 500ms;
        return t;
    }();
    IdentifySettings identify;
    std::vector<std::string> lines;
    // The callback holds this Rig's address, and the machine is handed that of `health`, so a Rig
    // has to stay where it was built. `lines` is declared first and so outlives the callback that
    // writes to it.
    base::Diagnostics diagnostics{3, [this](std::string_view line) { lines.emplace_back(line); }};
    std::string lookedUp = "wss://gateway.test";
    int helloInterval = 1000;   // ms
    std::string resumeAddress;  // READY's resume_gateway_url
    std::vector<std::string> dialled;
    Actions all;
    ShardClock::time_point now = ShardClock::time_point{} + 1h;
    health::ShardState health;  // what the machine tells the health side

  private:
    // Declared last because its constructor is given timings, identify, diagnostics and health,
    // which have to exist by then. It is also destroyed first, while they are still there.
    ShardMachine machine_;
};

TEST(ShardMachine, IdentifiesFirstThenResumesWithTheSessionAndSequence) {
    Rig rig;
    Actions out = rig.open();
    ASSERT_NE(find<OpenFinished>(out), nullptr);
    EXPECT_TRUE(find<OpenFinished>(out)->outcome.has_value());
    EXPECT_EQ(rig.machine().state(), ShardState::active);
    EXPECT_EQ(sends(rig.all, PayloadKind::identify), 1);
    rig.feed(MessageRead{message(Rig::ack()), {}});
    // Moves the sequence from READY's 1 to 7, the number the Resume has to carry.
    rig.feed(MessageRead{message(R"({"op":0,"s":7,"t":"MESSAGE_CREATE","d":{}})"), {}});
    // No ReceivedClose is attached, so this is a lost connection rather than a close by the
    // service. The session survives it, and our side closes with 1012.
    out = rig.feed(ReadFailed{Error(ErrorKind::closed, "websocket: close 1006")});
    ASSERT_NE(find<CloseSocket>(out), nullptr);
    EXPECT_EQ(find<CloseSocket>(out)->code, 1012);
    // Drops the first connection's sends. The search for the first Send below then lands on the
    // new connection, which also proves that the Resume goes out before any heartbeat there.
    rig.all.clear();
    // The ACK fed earlier made the first connection healthy, so SocketClosed already yields the
    // next attempt and no back-off has to be run.
    rig.connect(rig.closed(), R"({"op":0,"s":8,"t":"RESUMED","d":{}})");
    ASSERT_EQ(sends(rig.all, PayloadKind::resume), 1);
    EXPECT_EQ(std::get<Send>(*std::find_if(rig.all.begin(), rig.all.end(),
                                           [](const ShardAction& a) {
                                               return std::holds_alternative<Send>(a);
                                           }))
                  .payload,
              resumePayload("Bot t", "s-1", 7));
    EXPECT_EQ(rig.dialled, (std::vector<std::string>{"wss://gateway.test/?v=9&encoding=json",
                                                     "wss://gateway.test/?v=9&encoding=json"}));
}

// The back-off grows over failed attempts, and only a healthy connection (an acknowledged
// heartbeat after READY) starts it over, with an attempt at once.
TEST(ShardMachine, OnlyAHealthyConnectionResetsTheBackOff) {
    for (bool acknowledged : {false, true}) {
        SCOPED_TRACE(acknowledged);
        Rig rig;
        rig.open();
        // Two failed reconnections: the back-off has grown to 4 s.
        rig.feed(ReadFailed{peerClose(4000)});
        rig.closed();
        // The first connection had no ACK, so the loop waits 1 s and fails, then waits 2 s and
        // fails. That leaves attempts() at 2 and backoff() at 4 s.
        for (int i = 0; i < 2; ++i) {
            Actions out = rig.runFor(rig.machine().backoff());
            // A reconnection may look the address up again before it dials. The step answers that
            // when asked, so the test holds with or without a lookup.
            if (find<LookUp>(out) != nullptr) out = rig.feed(LookedUp{rig.lookedUp});
            ASSERT_NE(find<Dial>(out), nullptr);
            rig.feed(Dialled{fail(ErrorKind::transport, "dial tcp: connection refused")});
        }
        EXPECT_EQ(rig.machine().attempts(), 2);
        // Waits out the 4 s and connects. READY has come, yet that alone doesn't reset the
        // back-off; the branches below differ by one ACK.
        rig.connect(rig.runFor(rig.machine().backoff()));
        ASSERT_EQ(rig.machine().state(), ShardState::active);
        if (acknowledged) rig.feed(MessageRead{message(Rig::ack()), {}});
        rig.feed(ReadFailed{peerClose(4000)});
        Actions out = rig.closed();
        if (acknowledged) {
            EXPECT_NE(find<Dial>(out), nullptr);  // at once
            // backoff() is the wait for the next failure, so it is back at the first wait even
            // though the present attempt began without one.
            EXPECT_EQ(rig.machine().backoff(), 1s);
        } else {
            EXPECT_EQ(find<Dial>(out), nullptr);
            EXPECT_EQ(rig.machine().state(), ShardState::backingOff);
            // The connection reached READY but was never acknowledged, so it counts as one more
            // failure and the 4 s double to 8 s.
            EXPECT_EQ(*rig.machine().deadline() - rig.now, 8s);
        }
    }
}

TEST(ShardMachine, InvalidSessionKeepsTheSessionOnlyWhenResumable) {
    struct Row {
        std::string data;
        bool kept;
    };
    // The value of d decides: true keeps the session, also with a space before it, while false and
    // null drop it. The raw text goes into the message, so the decoder sees the space too.
    for (const Row& row :
         {Row{"true", true}, Row{" true", true}, Row{"false", false}, Row{"null", false}}) {
        SCOPED_TRACE(row.data);
        Rig rig;
        rig.open();
        rig.feed(MessageRead{message(R"({"op":0,"s":5,"t":"MESSAGE_CREATE","d":{}})"), {}});
        rig.feed(MessageRead{message(R"({"op":9,"d":)" + row.data + "}"), {}});
        EXPECT_EQ(rig.machine().sessionId(), row.kept ? "s-1" : "");
        // A dropped session loses its sequence along with its id; a kept one still has the 5 of
        // the last event.
        EXPECT_EQ(rig.machine().lastSequence(), row.kept ? 5 : noSequence);
        // Either way an Identify goes out on the same connection, in its turn.
        EXPECT_EQ(sends(rig.all, PayloadKind::identify), 1);
        // Lets a deadline due at once be served. No Turn is fed afterwards, so the second Identify
        // is asked for but not sent: two AskTurns in all, one from the open and one from here.
        Actions out = rig.runFor(1ms);
        (void)out;
        EXPECT_EQ(count<AskTurn>(rig.all), 2);
    }
}

// Only one Identify waits per connection: Invalid Sessions while it waits add none.
TEST(ShardMachine, OneIdentifyWaitsAtATime) {
    Rig rig;
    // A 60 s interval keeps regular heartbeats, and the close that missing ACKs lead to, out of
    // the 25 s this test runs.
    rig.helloInterval = 60'000;
    rig.open();
    Actions out = rig.feed(MessageRead{message(R"({"op":9,"d":false})"), {}});
    ASSERT_EQ(count<AskTurn>(out), 1);
    rig.feed(Turn{false, rig.now + 5s});
    EXPECT_EQ(rig.linesWith("waiting 5s before the next Identify").size(), 1u);
    for (int i = 0; i < 3; ++i) {
        out = rig.feed(MessageRead{message(R"({"op":9,"d":false})"), {}});
        EXPECT_EQ(count<AskTurn>(out), 0);
    }
    rig.all.clear();
    // The retry time equals the end of the run and is therefore still served. One AskTurn comes
    // out, although four Invalid Sessions arrived in all.
    out = rig.runFor(5s);
    ASSERT_EQ(count<AskTurn>(out), 1);
    out = rig.feed(Turn{true, rig.now});
    EXPECT_EQ(sends(out, PayloadKind::identify), 1);
    // Had the three later Invalid Sessions left anything queued, a second Identify would show up
    // within these 20 s.
    EXPECT_EQ(sends(rig.runFor(20s), PayloadKind::identify), 0);
}

// Closed while the lookup or dial was under way: the open is told at once, and what the dial
// brings is closed without a word on it.
TEST(ShardMachine, AConnectionDialledAfterTheCloseIsClosedUnused) {
    Rig rig;
    Actions out = rig.feed(OpenAsked{});
    ASSERT_NE(find<LookUp>(out), nullptr);
    out = rig.feed(CloseAsked{1000});
    ASSERT_NE(find<OpenFinished>(out), nullptr);
    EXPECT_EQ(find<OpenFinished>(out)->outcome.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(rig.machine().state(), ShardState::stopped);
    // The lookup's answer arrives after the stop and must not start a dial.
    EXPECT_EQ(find<Dial>(rig.feed(LookedUp{rig.lookedUp})), nullptr);
    // Stands for a dial already under way when the close came. The machine can't call it back, so
    // it has to close the connection that results.
    out = rig.feed(Dialled{{}});
    ASSERT_NE(find<CloseSocket>(out), nullptr);
    EXPECT_FALSE(find<CloseSocket>(out)->code.has_value());
    rig.closed();
    // A late Hello would normally set heartbeats going and ask for a turn; on a stopped machine it
    // yields nothing, and the hour after it shows that no deadline was left behind.
    EXPECT_TRUE(
        rig.feed(MessageRead{message(R"({"op":10,"d":{"heartbeat_interval":1000}})"), {}}).empty());
    EXPECT_TRUE(rig.runFor(1h).empty());
    EXPECT_EQ(sends(rig.all, PayloadKind::identify), 0);
}

// A close op 7 began is not followed by an open once the owner closes during its pause.
TEST(ShardMachine, NoOpenBeginsAfterTheOwnersClose) {
    Rig rig;
    rig.open();
    Actions out = rig.feed(MessageRead{message(R"({"op":7,"d":null})"), {}});
    ASSERT_NE(find<CloseSocket>(out), nullptr);
    EXPECT_EQ(find<CloseSocket>(out)->code, 1012);
    out = rig.feed(CloseAsked{1000});
    EXPECT_EQ(find<CloseSocket>(out), nullptr);  // our close frame is out already
    // After op 7 alone this event would lead to the next attempt. The owner's close in between
    // turns it into the end.
    out = rig.closed();
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(rig.runFor(1h).empty());
    EXPECT_EQ(rig.machine().state(), ShardState::stopped);
}

// The service's close frame is answered in every state that has a connection, and nothing else
// is sent after it.
TEST(ShardMachine, TheServicesCloseIsAnsweredInEveryState) {
    // `reach` brings a fresh Rig into the state named, `code` is what the service closes with and
    // `answer` what we send back: 1012 where the shard will try again, 1000 where the code is a
    // refusal.
    struct Row {
        std::string name;
        std::function<void(Rig&)> reach;
        int code;
        int answer;
    };
    auto hello = [](Rig& rig) {
        rig.feed(MessageRead{message(R"({"op":10,"d":{"heartbeat_interval":1000}})"), {}});
    };
    auto dialled = [](Rig& rig) {
        rig.feed(OpenAsked{});
        rig.feed(LookedUp{rig.lookedUp});
        rig.feed(Dialled{{}});
    };
    auto resumeAtReadysAddress = [&](Rig& rig) {
        rig.resumeAddress = "wss://resume.test";
        rig.open();
        rig.feed(ReadFailed{peerClose(1001)});
        rig.closed();
        rig.feed(Dialled{{}});
        hello(rig);
    };
    const std::vector<Row> rows = {
        {"awaiting Hello", dialled, 4000, 1012},
        {"waiting for the turn",
         [&](Rig& rig) {
             dialled(rig);
             hello(rig);
             // The turn is refused for now, so the connection stands open with no Identify sent
             // and a retry pending. The close has to be answered here too, and the retry must not
             // send anything later.
             rig.feed(Turn{false, rig.now + 5s});
         },
         4000, 1012},
        {"identifying",
         [&](Rig& rig) {
             dialled(rig);
             hello(rig);
             rig.feed(Turn{true, rig.now});
         },
         4000, 1012},
        {"identifying, refused",
         [&](Rig& rig) {
             dialled(rig);
             hello(rig);
             rig.feed(Turn{true, rig.now});
         },
         4004, 1000},
        {"resuming at READY's address", resumeAtReadysAddress, 4000, 1012},
        {"active", [](Rig& rig) { rig.open(); }, 4000, 1012},
        {"active, refused", [](Rig& rig) { rig.open(); }, 4014, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.reach(rig);
        Actions out = rig.feed(ReadFailed{peerClose(row.code)});
        ASSERT_FALSE(out.empty());
        // Looks at the first action rather than for a match anywhere, so the answer has to come
        // ahead of whatever else the close sets off.
        const auto* close = std::get_if<CloseSocket>(&out.front());
        ASSERT_NE(close, nullptr);
        EXPECT_EQ(close->code, row.answer);
        // Long after, with heartbeats long due: nothing goes out on the closed connection.
        EXPECT_EQ(count<Send>(rig.runFor(1min)), 0);
    }
}

// A Resume that fails after the dial is not tried at the same place again.
TEST(ShardMachine, AFailedResumeMovesToTheLookedUpAddressThenIdentifies) {
    // A Resume can fail in two ways after the dial: no Hello arrives within the time limit, so it
    // is never sent, or it is sent and the service closes. Both have to move on to the next
    // address.
    for (bool noHello : {false, true}) {
        SCOPED_TRACE(noHello);
        Rig rig;
        rig.resumeAddress = "wss://resume.test";
        rig.open();
        rig.feed(MessageRead{message(Rig::ack()), {}});  // healthy: reconnections go at once
        rig.feed(ReadFailed{peerClose(1001)});
        Actions out = rig.closed();
        std::vector<std::string> urls;
        std::vector<PayloadKind> sent;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The lookup may be asked for at once or after the back-off, so it is answered on both
            // sides of the wait. The first attempt needs no wait, because the ACK made the
            // connection healthy.
            if (find<LookUp>(out) != nullptr) out = rig.feed(LookedUp{rig.lookedUp});
            if (find<Dial>(out) == nullptr) out = rig.runFor(rig.machine().backoff());
            if (find<LookUp>(out) != nullptr) out = rig.feed(LookedUp{rig.lookedUp});
            ASSERT_NE(find<Dial>(out), nullptr);
            urls.push_back(find<Dial>(out)->url);
            rig.feed(Dialled{{}});
            // The third attempt stops after its dial, so that its Hello can be fed below and the
            // answer looked at by itself.
            if (attempt == 2) break;
            if (noHello) {
                out = rig.runFor(rig.timings.firstMessageTimeout);
            } else {
                out = rig.feed(
                    MessageRead{message(R"({"op":10,"d":{"heartbeat_interval":1000}})"), {}});
                // The Resume is the last action Hello brings, which is why back() is read. An
                // AskTurn there would make std::get throw and fail the test.
                sent.push_back(std::get<Send>(out.back()).kind);
                out = rig.feed(ReadFailed{peerClose(4000)});
            }
            // The next LookUp or Dial comes with SocketClosed. It is joined to the earlier
            // actions, because the top of the loop searches `out` for both.
            auto more = rig.closed();
            out.insert(out.end(), more.begin(), more.end());
        }
        out = rig.feed(MessageRead{message(R"({"op":10,"d":{"heartbeat_interval":1000}})"), {}});
        EXPECT_NE(find<AskTurn>(out), nullptr);  // the third attempt identifies
        EXPECT_EQ(urls, (std::vector<std::string>{"wss://resume.test/?v=9&encoding=json",
                                                  "wss://gateway.test/?v=9&encoding=json",
                                                  "wss://gateway.test/?v=9&encoding=json"}));
        if (!noHello) {
            EXPECT_EQ(sent, (std::vector<PayloadKind>{PayloadKind::resume, PayloadKind::resume}));
        }
    }
}

// Invalid Session after every Identify: the Identify payloads come ever further apart.
TEST(ShardMachine, InvalidSessionsInARowBackOff) {
    Rig rig;
    // Keeps regular heartbeats away while the waits, 23 s in all, go by.
    rig.helloInterval = 60'000;
    rig.open();
    std::vector<ShardClock::time_point> identifies;
    for (int i = 0; i < 6; ++i) {
        Actions out = rig.feed(MessageRead{message(R"({"op":9,"d":false})"), {}});
        // The open sent one Identify, so round i is done when i + 2 have gone out. At most 1000
        // steps of 100 ms bound the round, which ends a machine that never identifies in a failed
        // check instead of an endless loop.
        for (int step = 0; step < 1000 && sends(rig.all, PayloadKind::identify) < i + 2; ++step) {
            // The turn is granted a step after it was asked for, and the clock moves 100 ms more
            // before the loop looks again. A wait of exactly 1 s is thus recorded as 1.1 s, and
            // the 500 ms allowed below cover that.
            if (find<AskTurn>(out) != nullptr) rig.feed(Turn{true, rig.now});
            out = rig.runFor(100ms);
        }
        identifies.push_back(rig.now);
        // READY, and at once the next Invalid Session: no heartbeat is acknowledged between.
        rig.feed(MessageRead{message(Rig::readyEvent()), rig.readyStart(Rig::readyEvent())});
    }
    // The first comes in its turn, the next 1, 2, 4 and 8 s (the cap) after the one before.
    const std::vector<std::chrono::milliseconds> least = {1s, 2s, 4s, 8s, 8s};
    for (size_t i = 1; i < identifies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(identifies[i] - identifies[i - 1], least[i - 1]);
        EXPECT_LT(identifies[i] - identifies[i - 1], least[i - 1] + 500ms);
    }
}

TEST(ShardMachine, ResumeAddressesAreBuiltAndCheckedAndCutInLines) {
    struct Row {
        std::string gateway;
        std::string resume;
        std::string dialled;
    };
    // The path and foreign parameters stay, a slash is added after the path where there is none,
    // and the fragment goes. The address's own v and encoding give way to ours:
    // "?v=6&encoding=etf&y=2#f" becomes "?y=2&v=9&encoding=json".
    const std::vector<Row> rows = {
        {"wss://gateway.test", "wss://r.test/some/path?x=1",
         "wss://r.test/some/path/?x=1&v=9&encoding=json"},
        {"wss://gateway.test", "wss://r.test/?v=6&encoding=etf&y=2#f",
         "wss://r.test/?y=2&v=9&encoding=json"},
        // Not encrypted like the gateway: the Resume goes to the gateway's address instead.
        {"wss://gateway.test", "ws://r.test", "wss://gateway.test/?v=9&encoding=json"},
        {"ws://gateway.test", "ws://r.test", "ws://r.test/?v=9&encoding=json"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.resume);
        Rig rig;
        rig.lookedUp = row.gateway;
        rig.resumeAddress = row.resume;
        rig.open();
        // Makes the connection healthy, so closed() brings the Dial directly and its address can
        // be read.
        rig.feed(MessageRead{message(Rig::ack()), {}});
        rig.feed(ReadFailed{peerClose(1001)});
        Actions out = rig.closed();
        ASSERT_NE(find<Dial>(out), nullptr);
        EXPECT_EQ(find<Dial>(out)->url, row.dialled);
        // The condition picks out the third row, where a wss gateway is dialled although the
        // resume address is another: one line there, none for the others. The ws gateway accepts a
        // ws resume address without remark.
        EXPECT_EQ(
            rig.linesWith("is not encrypted like").size(),
            row.dialled.starts_with(row.gateway) && row.gateway != "ws://gateway.test" ? 1u : 0u);
    }
    Rig rig;
    // An address of over a million characters in a failed dial: each line logged about it has to
    // stay under 1000. The check that there are lines at all keeps the loop from passing on
    // nothing.
    rig.lookedUp = "wss://gateway.test/" + std::string(1 << 20, 'a');
    rig.feed(OpenAsked{});
    rig.feed(LookedUp{rig.lookedUp});
    rig.feed(Dialled{fail(ErrorKind::transport, "dial tcp: connection refused")});
    ASSERT_FALSE(rig.lines.empty());
    for (const auto& line : rig.lines) EXPECT_LT(line.size(), 1000u);
}

TEST(ShardMachine, AHelloBelowTheFloorIsRefusedLikeAMissingOne) {
    // The floor is 500 ms, so 499 is the largest value refused and 1 lies far below. The open ends
    // with an error naming the field, and neither a heartbeat nor a turn is asked for on the way.
    for (int interval : {1, 499}) {
        SCOPED_TRACE(interval);
        Rig rig;
        rig.feed(OpenAsked{});
        rig.feed(LookedUp{rig.lookedUp});
        rig.feed(Dialled{{}});
        Actions out = rig.feed(MessageRead{
            message(fmt::format(R"({{"op":10,"d":{{"heartbeat_interval":{}}}}})", interval)), {}});
        ASSERT_NE(find<OpenFinished>(out), nullptr);
        EXPECT_NE(find<OpenFinished>(out)->outcome.error().text.find("heartbeat_interval"),
                  std::string::npos);
        EXPECT_EQ(count<Send>(out) + count<AskTurn>(out), 0);
    }
}

TEST(ShardMachine, RefusalsEndTheShardForGood) {
    for (int code : {4004, 4010, 4011, 4012, 4013, 4014}) {
        SCOPED_TRACE(code);
        Rig rig;
        rig.open();
        Actions out = rig.feed(ReadFailed{peerClose(code)});
        ASSERT_NE(find<Refused>(out), nullptr);
        EXPECT_EQ(find<Refused>(out)->error.kind, ErrorKind::refused);
        EXPECT_EQ(rig.machine().state(), ShardState::fatallyClosed);
        rig.closed();
        EXPECT_TRUE(rig.runFor(1h).empty());
        // The refusal outlasts the connection: a later open is answered at once with the same kind
        // of error.
        out = rig.feed(OpenAsked{});
        EXPECT_EQ(find<OpenFinished>(out)->outcome.error().kind, ErrorKind::refused);
    }
    // A rejected token in the lookup is a refusal of the first open.
    Rig rig;
    rig.feed(OpenAsked{});
    // The RejectedLookup attached to the error carries the status text that the logged line
    // repeats after "HTTP".
    Actions out = rig.feed(LookedUp{fail(
        Error(ErrorKind::refused, "HTTP 401 Unauthorized", RejectedLookup{"401 Unauthorized"}))});
    ASSERT_NE(find<OpenFinished>(out), nullptr);
    EXPECT_EQ(find<OpenFinished>(out)->outcome.error().kind, ErrorKind::refused);
    EXPECT_EQ(rig.linesWith("the gateway lookup was answered HTTP 401 Unauthorized").size(), 1u);
}

TEST(ShardMachine, SessionEndingClosesIdentifyAnewAndOthersResume) {
    for (int code : {4000, 4007, 4009, 1001}) {
        SCOPED_TRACE(code);
        Rig rig;
        rig.open();
        // Without this ACK, SocketClosed would lead into the back-off, connect() would find no
        // Dial and both counts would be 0.
        rig.feed(MessageRead{message(Rig::ack()), {}});
        rig.feed(ReadFailed{peerClose(code)});
        rig.all.clear();
        rig.connect(rig.closed(), R"({"op":0,"s":2,"t":"RESUMED","d":{}})");
        // 4007 and 4009 end the session, so the shard identifies anew; 4000 and 1001 leave it to
        // be resumed. The RESUMED event fed in either case comes after the send that is counted.
        const bool ends = code == 4007 || code == 4009;
        EXPECT_EQ(sends(rig.all, PayloadKind::identify), ends ? 1 : 0);
        EXPECT_EQ(sends(rig.all, PayloadKind::resume), ends ? 0 : 1);
    }
}

TEST(ShardMachine, SixUnacknowledgedHeartbeatsCloseWith1012) {
    Rig rig;
    rig.open();
    // Five heartbeats within 4999 ms at a 1000 ms interval mean that the first doesn't wait a full
    // interval: 0, 1, 2, 3 and 4 s. A sixth follows in the next 2 s, and then the close instead of
    // a seventh.
    Actions out = rig.runFor(4999ms);
    EXPECT_EQ(sends(rig.all, PayloadKind::heartbeat), 5);
    EXPECT_EQ(find<CloseSocket>(out), nullptr);
    out = rig.runFor(2s);
    EXPECT_EQ(sends(rig.all, PayloadKind::heartbeat), 6);
    ASSERT_NE(find<CloseSocket>(out), nullptr);
    EXPECT_EQ(find<CloseSocket>(out)->code, 1012);
    EXPECT_EQ(rig.linesWith("haven't gotten a heartbeat ACK in").size(), 1u);
}

TEST(ShardMachine, BackOffDoublesUpToItsCap) {
    Rig rig;
    rig.open(Rig::readyEvent(), false);
    rig.feed(ReadFailed{peerClose(4000)});
    Actions out = rig.closed();
    std::vector<ShardClock::duration> waits;
    auto last = rig.now;
    for (int i = 0; i < 6; ++i) {
        // Runs exactly to the machine's own deadline, not to backoff(), so the wait measured is
        // the one in force. It counts from the last failure, the first one from the close.
        out = rig.runFor(*rig.machine().deadline() - rig.now);
        if (find<LookUp>(out) != nullptr) out = rig.feed(LookedUp{rig.lookedUp});
        ASSERT_NE(find<Dial>(out), nullptr);
        waits.push_back(rig.now - last);
        last = rig.now;
        rig.feed(Dialled{fail(ErrorKind::transport, "dial tcp: connection refused")});
    }
    // The first wait is 1 s because one open without an ACK adds nothing yet. Each failed dial
    // doubles it, and 8 s is the cap.
    EXPECT_EQ(waits, (std::vector<ShardClock::duration>{1s, 2s, 4s, 8s, 8s, 8s}));
    EXPECT_EQ(rig.linesWith("error reconnecting to gateway, dial tcp").size(), 6u);
}

TEST(ShardMachine, ShardedIdentifyNamesTheShardAndLinesNameIt) {
    Rig rig(ShardIdentity{3, 16});
    rig.open();
    std::string identify;
    for (const auto& action : rig.all) {
        if (const auto* send = std::get_if<Send>(&action);
            send && send->kind == PayloadKind::identify)
            identify = send->payload;
    }
    EXPECT_NE(identify.find(R"("shard":[3,16])"), std::string::npos) << identify;
    for (const auto& line : rig.lines) EXPECT_NE(line.find("shard 3/16: "), std::string::npos);
    // A shard with the default identity puts no shard prefix on its lines, so text that matches on
    // line starts holds for single connections.
    Rig single;
    single.open();
    for (const auto& line : single.lines) EXPECT_EQ(line.find("shard "), std::string::npos);
}

// The health side follows the connection on the machine's time: its phases, the connection and
// its session, the acknowledged heartbeats and when the next sign of progress is due.
TEST(ShardMachineHealth, FollowsTheConnectionAndItsProgress) {
    Rig rig;
    EXPECT_EQ(rig.health.snapshot(rig.now).phase, health::ShardPhase::starting);
    rig.feed(OpenAsked{});
    auto taken = rig.health.snapshot(rig.now);
    EXPECT_EQ(taken.phase, health::ShardPhase::connecting);
    // An open counts as stuck only well past its own limits.
    ASSERT_TRUE(taken.progressDue.has_value());
    EXPECT_GT(*taken.progressDue - rig.now, rig.timings.handshakeTimeout +
                                                2 * rig.timings.firstMessageTimeout +
                                                rig.timings.identifyInterval);
    rig.connect(rig.feed(LookedUp{rig.lookedUp}));
    taken = rig.health.snapshot(rig.now);
    EXPECT_EQ(taken.phase, health::ShardPhase::connected);
    EXPECT_TRUE(taken.sessionUp);
    EXPECT_EQ(taken.interval, 1000ms);
    EXPECT_EQ(*taken.progressDue, rig.now + 1000ms + health::ShardState::heartbeatSlack);
    EXPECT_EQ(rig.health.counts().connections, 1u);
    // The driver tells of the heartbeat's write; the machine of its ACK, on the ACK's time.
    rig.health.heartbeatSent(rig.now);
    // No Tick is fed for these 40 ms, so the ACK is the next event and the latency is exactly the
    // time since heartbeatSent.
    rig.advance(40ms);
    rig.feed(MessageRead{message(Rig::ack()), {}});
    taken = rig.health.snapshot(rig.now);
    EXPECT_EQ(taken.unacknowledged, 0u);
    EXPECT_EQ(taken.lastLatency, std::chrono::nanoseconds(40ms));
    // A loss: the session is down, a reconnection counted, and the loop's wait is what is due.
    rig.feed(ReadFailed{peerClose(4000)});
    EXPECT_EQ(rig.health.snapshot(rig.now).phase, health::ShardPhase::reconnecting);
    EXPECT_FALSE(rig.health.snapshot(rig.now).sessionUp);
    // Healthy before it: the attempt begins at once, and a failed one waits its back-off.
    Actions out = rig.closed();
    taken = rig.health.snapshot(rig.now);
    EXPECT_EQ(taken.reconnections, 1u);
    EXPECT_EQ(taken.phase, health::ShardPhase::connecting);
    ASSERT_NE(find<Dial>(out), nullptr);
    rig.feed(Dialled{fail(ErrorKind::transport, "dial tcp: connection refused")});
    taken = rig.health.snapshot(rig.now);
    EXPECT_EQ(taken.phase, health::ShardPhase::reconnecting);
    // The ACK above had reset the back-off, so the failed dial waits the first 1 s, and progress
    // is due after that plus the slack.
    EXPECT_EQ(*taken.progressDue, rig.now + 1s + health::ShardState::waitSlack);
    // The owner's close ends it all, with nothing due.
    rig.feed(CloseAsked{1000});
    taken = rig.health.snapshot(rig.now);
    EXPECT_EQ(taken.phase, health::ShardPhase::closed);
    EXPECT_FALSE(taken.progressDue.has_value());
}

// The close code a connection ended with, as the health side counts it: the service's, ours, or
// 1006 for one that ended without a close frame, during an open as well as after it.
TEST(ShardMachineHealth, CountsTheCodeEachConnectionEndedWith) {
    // `phase` is compared further down unless it is reconnecting; in those rows the value stands
    // for no check, which is why the owner's close can carry it too.
    struct Row {
        std::string name;
        std::function<void(Rig&)> end;
        int endedWith;
        health::ShardPhase phase;
    };
    const auto active = [](Rig& rig) { rig.open(); };
    const std::vector<Row> rows = {
        {"the service's close",
         [&](Rig& rig) {
             active(rig);
             rig.feed(ReadFailed{peerClose(4000)});
         },
         4000, health::ShardPhase::reconnecting},
        {"no close frame",
         [&](Rig& rig) {
             active(rig);
             rig.feed(ReadFailed{Error(ErrorKind::closed, "websocket: end of stream")});
         },
         1006, health::ShardPhase::reconnecting},
        {"a message over the bound",
         [&](Rig& rig) {
             active(rig);
             rig.feed(MessageUndecodable{Error(ErrorKind::protocol, "too big"), true});
         },
         1009, health::ShardPhase::reconnecting},
        {"op 7",
         [&](Rig& rig) {
             active(rig);
             rig.feed(MessageRead{message(R"({"op":7})"), {}});
         },
         1012, health::ShardPhase::reconnecting},
        {"the owner's close",
         [&](Rig& rig) {
             active(rig);
             rig.feed(CloseAsked{1000});
         },
         1000, health::ShardPhase::reconnecting},
        {"a refusal",
         [&](Rig& rig) {
             active(rig);
             // The code counted is the one the service sent, 4004, not the 1000 we answer with.
             // The same goes for 4000 in the first row, which we answer with 1012.
             rig.feed(ReadFailed{peerClose(4004)});
         },
         4004, health::ShardPhase::refused},
        {"no Hello in time",
         [&](Rig& rig) {
             rig.feed(OpenAsked{});
             rig.feed(LookedUp{rig.lookedUp});
             rig.feed(Dialled{{}});
             rig.runFor(rig.timings.firstMessageTimeout);
         },
         1006, health::ShardPhase::reconnecting},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.end(rig);
        const auto counts = rig.health.counts();
        // Comparing the whole map proves two things: the expected code was counted once, and no
        // second code, such as our answer, was counted beside it.
        EXPECT_EQ(counts.closes, (std::map<int, uint64_t>{{row.endedWith, 1}}));
        EXPECT_EQ(rig.health.snapshot(rig.now).lastCloseCode, row.endedWith);
        if (row.phase != health::ShardPhase::reconnecting) {
            EXPECT_EQ(rig.health.snapshot(rig.now).phase, row.phase);
        }
    }
}

// A lookup or a dial that finds nobody answering shows until a dial succeeds again.
TEST(ShardMachineHealth, DialFailuresShowUntilADialSucceeds) {
    Rig rig;
    rig.feed(OpenAsked{true});
    // The lookup fails before any dial and still sets dialFailing, which covers both ways of not
    // reaching the service.
    rig.feed(LookedUp{fail(ErrorKind::transport, "dial tcp: connection refused")});
    EXPECT_TRUE(rig.health.snapshot(rig.now).dialFailing);
    Actions out = rig.runFor(rig.machine().backoff());
    if (find<LookUp>(out) != nullptr) out = rig.feed(LookedUp{rig.lookedUp});
    ASSERT_NE(find<Dial>(out), nullptr);
    rig.feed(Dialled{fail(ErrorKind::transport, "dial tcp: connection refused")});
    EXPECT_TRUE(rig.health.snapshot(rig.now).dialFailing);
    // A failed dial is no connection; the count rises to 1 with the first that succeeds.
    EXPECT_EQ(rig.health.counts().connections, 0u);
    // backoff() is read again because the second failure lengthened it; the wait from before would
    // end ahead of the deadline and bring no Dial.
    rig.connect(rig.runFor(rig.machine().backoff()));
    EXPECT_FALSE(rig.health.snapshot(rig.now).dialFailing);
    EXPECT_EQ(rig.health.counts().connections, 1u);
    EXPECT_EQ(rig.health.snapshot(rig.now).phase, health::ShardPhase::connected);
}

}  // namespace
}  // namespace pingbot::chat::gateway
