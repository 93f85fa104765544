// The reading thread's cost of one MESSAGE_CREATE: decoding alone (the record from "d", and the
// whole gateway message in one pass), and handleDispatch with no handler, with one whose
// predicate declines the message, and with one (whose call runs on a worker thread).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "chat/gateway/gateway_decode.hpp"
#include "chat/model/event_decode.hpp"
#include "chat/session.hpp"

namespace {

using namespace pingbot;
using namespace pingbot::chat;

// A guild message as Discord sends it: author, member, mentions, an embed, an attachment.
const std::string messageCreate =
    R"({"type":0,"tts":false,"timestamp":"2024-05-01T10:00:00.123000+00:00",)"
    R"("referenced_message":null,"pinned":false,"nonce":"1235081957813616640",)"
    R"("mentions":[{"username":"someone","public_flags":64,"member":{"roles":["1081957813616640123"],)"
    R"("premium_since":null,"pending":false,"nick":null,"mute":false,"joined_at":"2023-02-01T12:00:00.000000+00:00",)"
    R"("flags":0,"deaf":false,"communication_disabled_until":null,"avatar":null},"id":"190581957813616640",)"
    R"("global_name":"Some One","discriminator":"0","avatar":"a_1f2e3d4c5b6a79881f2e3d4c5b6a7988"}],)"
    R"("mention_roles":["1081957813616640123"],"mention_everyone":false,)"
    R"("member":{"roles":["1081957813616640123","1081957813616640124"],"premium_since":null,"pending":false,)"
    R"("nick":"pinger","mute":false,"joined_at":"2022-11-20T08:30:00.000000+00:00","flags":0,"deaf":false,)"
    R"("communication_disabled_until":null,"avatar":null},"id":"1235081958388219904","flags":0,)"
    R"("embeds":[{"type":"rich","title":"Status","description":"All systems are operating normally today.",)"
    R"("color":5814783,"fields":[{"name":"Gateway","value":"ok","inline":true},{"name":"REST","value":"ok","inline":true}],)"
    R"("footer":{"text":"checked just now"}}],"edited_timestamp":null,"content":"ping",)"
    R"("components":[],"channel_id":"1081957813616640555",)"
    R"("author":{"username":"pinger","public_flags":0,"id":"170581957813616640","global_name":"Pinger",)"
    R"("discriminator":"0","avatar_decoration_data":null,"avatar":"0f1e2d3c4b5a69780f1e2d3c4b5a6978"},)"
    R"("attachments":[{"width":640,"url":"https://cdn.example.invalid/attachments/1/2/image.png",)"
    R"("size":48213,"proxy_url":"https://media.example.invalid/attachments/1/2/image.png","id":"1235081958111111111",)"
    R"("height":480,"filename":"image.png","content_type":"image/png"}],"guild_id":"1081957813616640000"})";

// As the reader thread holds it: "d" with room behind it for the JSON reader's look-ahead.
chat::model::GatewayMessage gatewayMessage() {
    chat::model::GatewayMessage message;
    message.op = 0;
    message.s = 42;
    message.t = "MESSAGE_CREATE";
    const std::string head = R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":)";
    std::string raw;
    raw.reserve(head.size() + messageCreate.size() + 1 + 64);
    raw = head + messageCreate + "}";
    message.setRaw(std::move(raw), head.size(), messageCreate.size());
    return message;
}

std::unique_ptr<ChatSession> makeSession() {
    SessionOptions options;
    options.serviceOrigin = "http://127.0.0.1:1/";
    auto created = ChatSession::create("Bot bench-token", options);
    if (!created) std::abort();
    return std::move(*created);
}

void BM_DecodeMessage(benchmark::State& state) {
    const chat::model::GatewayMessage message = gatewayMessage();
    for (auto _ : state) {
        chat::model::IncomingMessage record;
        auto decoded = chat::model::decodeRecord(
            chat::model::JsonText(message.d(), message.dCapacity()), record);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageCreate.size()));
}
BENCHMARK(BM_DecodeMessage);

// The same text without spare capacity: one copy into the padded per-thread buffer first.
void BM_DecodeMessageCopied(benchmark::State& state) {
    for (auto _ : state) {
        auto decoded = chat::model::decodeIncomingMessage(std::string_view(messageCreate));
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageCreate.size()));
}
BENCHMARK(BM_DecodeMessageCopied);

// The whole message as it comes off the connection: envelope and record in one pass.
void BM_DecodeGatewayMessageOnePass(benchmark::State& state) {
    const chat::model::GatewayMessage message = gatewayMessage();
    for (auto _ : state) {
        std::shared_ptr<chat::model::EventRecord> record;
        std::string text;
        text.reserve(message.raw.size() + 64);
        text = message.raw;
        auto decoded = chat::gateway::decodeGatewayJson(std::move(text), &record);
        benchmark::DoNotOptimize(decoded);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.raw.size()));
}
BENCHMARK(BM_DecodeGatewayMessageOnePass);

void BM_HandleDispatchNoHandler(benchmark::State& state) {
    auto session = makeSession();
    const chat::model::GatewayMessage message = gatewayMessage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(session->eventHub().handleDispatch(message));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageCreate.size()));
}
BENCHMARK(BM_HandleDispatchNoHandler);

// Chatter in front of the responder: the predicate declines it on the reading thread.
void BM_HandleDispatchDeclined(benchmark::State& state) {
    auto session = makeSession();
    (void)session->addMessageHandler(
        [](ChatSession&, const chat::model::IncomingMessage& message) {
            return message.content == "pong";  // this one says "ping"
        },
        [](ChatSession&, const chat::model::IncomingMessage&) {});
    const chat::model::GatewayMessage message = gatewayMessage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(session->eventHub().handleDispatch(message));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageCreate.size()));
}
BENCHMARK(BM_HandleDispatchDeclined);

// Includes handing each call to a worker (a new one only while all are busy), not running it.
// The wait for the calls comes after the timed loop, so that the session outlives every call.
void BM_HandleDispatchOneHandler(benchmark::State& state) {
    auto session = makeSession();
    std::mutex lock;
    std::condition_variable done;
    int64_t calls = 0;
    (void)session->addMessageHandler(
        [&](ChatSession&, const chat::model::IncomingMessage& message) {
            benchmark::DoNotOptimize(message.content.size());
            std::lock_guard guard(lock);
            ++calls;
            done.notify_all();
        });
    const chat::model::GatewayMessage message = gatewayMessage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(session->eventHub().handleDispatch(message));
    }
    {
        std::unique_lock guard(lock);
        done.wait(guard, [&] { return calls == static_cast<int64_t>(state.iterations()); });
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * messageCreate.size()));
}
BENCHMARK(BM_HandleDispatchOneHandler)->UseRealTime();

}  // namespace
