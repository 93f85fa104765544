// The cost of one channel message send over a kept-alive loopback connection, and of the parts
// the client adds around the exchange (the body and the rate limiter's bucket).

#include <benchmark/benchmark.h>

#include "chat/rest/rest.hpp"
#include "chat/session.hpp"
#include "testkit/fake_rest_server.hpp"

namespace {

using namespace pingbot;

// The answer's body to every send; being constant, it keeps the client's decoding work the same in
// each iteration.
const char* const createdMessage =
    R"({"id":"900","channel_id":"123","content":"Pong!","author":{"id":"77","username":"pingbot","bot":true}})";

void sendChannelMessage(benchmark::State& state) {
    // Declared before the session, so it is destroyed after it and the client never outlives its
    // server.
    testing::FakeRestServer server;
    server.setDefault([](const testing::RecordedRequest&) {
        testing::Answer answer;
        answer.body = createdMessage;
        // A nonzero remaining count tells the client that the bucket is not used up, so the figure
        // is not meant to include waiting for a reset.
        answer.headers = {{"X-RateLimit-Remaining", "4"}, {"X-RateLimit-Reset-After", "0.001"}};
        return answer;
    });
    chat::SessionOptions options;
    options.serviceOrigin = server.origin();
    auto session = chat::ChatSession::create("Bot bench-token", options);
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    for (auto _ : state) {
        auto sent = (*session)->sendChannelMessage("123", "Pong!");
        if (!sent) {
            state.SkipWithError(sent.error().text.c_str());
            // SkipWithError does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(sent);
    }
    // A value of 1 shows that all sends shared one kept-alive connection; a higher one means that
    // connection set-up is part of the figure.
    state.counters["connections"] = static_cast<double>(server.connectionCount());
}
// Real time, because waiting for the server's answer uses no CPU time on this thread.
BENCHMARK(sendChannelMessage)->UseRealTime();

void channelMessageBody(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(chat::rest::channelMessageBody("Pong!"));
}
BENCHMARK(channelMessageBody);

void acquireAndReleaseBucket(benchmark::State& state) {
    // Kept across iterations, so after the first pass the loop measures a bucket the throttle has
    // already met, and each hold is released before the next acquire.
    chat::rest::RequestThrottle throttle;
    const chat::rest::RateLimitHeaders headers{.remaining = "4", .resetAfter = "0.001"};
    for (auto _ : state) {
        chat::rest::BucketHold hold =
            throttle.acquireBucket("https://discord.com/api/v9/channels/123/messages");
        benchmark::DoNotOptimize(throttle.releaseBucket(hold, &headers));
    }
}
BENCHMARK(acquireAndReleaseBucket);

}  // namespace
