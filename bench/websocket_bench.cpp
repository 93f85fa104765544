// Round trips of the WebSocket client against the echoing test server on 127.0.0.1: directly,
// through the CONNECT proxy, and over TLS, for small and large messages.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "testkit/connect_proxy.hpp"
#include "testkit/process.hpp"
#include "testkit/test_tls.hpp"
#include "testkit/websocket_server.hpp"
#include "websocket/websocket.hpp"

namespace {

using namespace pingbot;

enum class Route { direct, proxy, tls };

// Keeps alive what one connection needs. Members are destroyed in reverse order, so the client
// goes first, then the proxy and the server, and last the directory with the certificate files.
// Reordering them would change that.
struct EchoSetup {
    std::unique_ptr<testing::TempDir> directory;
    std::unique_ptr<testing::WebSocketServer> server;
    std::unique_ptr<testing::ConnectProxy> proxy;
    std::unique_ptr<websocket::WebSocketConnection> client;
};

// Builds the server, the optional proxy and the client for one route. A failed dial leaves client
// null, which the caller has to check.
EchoSetup echoSetup(Route route) {
    EchoSetup setup;
    testing::WebSocketServerOptions options;
    options.keepRecords = false;
    options.onMessage = [](testing::ServerConnection& peer, const testing::ClientMessage& message) {
        peer.sendText(message.bytes);
    };
    websocket::DialOptions dial;
    if (route == Route::tls) {
        setup.directory = std::make_unique<testing::TempDir>();
        auto certificates = testing::makeTestCertificates(setup.directory->path());
        // The server presents this certificate and the client gets the matching CA file, so
        // verification can succeed without touching the system's trust store.
        options.tls = testing::WebSocketServerOptions::Tls{certificates.serverCertificatePath,
                                                           certificates.serverKeyPath};
        dial.caBundlePath = certificates.caCertificatePath;
    }
    // The options are moved away here, so the handler and the TLS paths have to be set before this
    // line.
    setup.server = std::make_unique<testing::WebSocketServer>(std::move(options));
    if (route == Route::proxy) {
        setup.proxy = std::make_unique<testing::ConnectProxy>();
        dial.proxy = setup.proxy->url();
    }
    auto dialed = websocket::dialWebSocket(setup.server->url(), dial);
    if (dialed) setup.client = std::move(*dialed);
    return setup;
}

void roundTrip(benchmark::State& state, Route route) {
    EchoSetup setup = echoSetup(route);
    if (!setup.client) {
        state.SkipWithError("dial failed");
        return;
    }
    // The benchmark's argument is the payload size in bytes. The message is built once, outside
    // the timed loop.
    const std::string message(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (!setup.client->writeText(message)) {
            state.SkipWithError("write failed");
            break;
        }
        auto echo = setup.client->read();
        // Only the size is compared, which notices a short or wrong message without adding a scan
        // of up to 1 MiB to the timing.
        if (!echo || echo->bytes.size() != message.size()) {
            state.SkipWithError("read failed");
            break;
        }
    }
    // Each payload travels out and back, hence the factor 2: 1000 iterations of 64 bytes count as
    // 128000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
    (void)setup.client->close();
}

void BM_RoundTripDirect(benchmark::State& state) { roundTrip(state, Route::direct); }
void BM_RoundTripThroughProxy(benchmark::State& state) { roundTrip(state, Route::proxy); }
void BM_RoundTripTls(benchmark::State& state) { roundTrip(state, Route::tls); }

// Sizes run from 64 bytes to 1 MiB (1 << 20). Real time is used because much of a round trip is
// spent waiting for the echo, which the client thread's CPU time would leave out.
BENCHMARK(BM_RoundTripDirect)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RoundTripThroughProxy)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_RoundTripTls)->Arg(64)->Arg(65536)->Arg(1 << 20)->UseRealTime();

void BM_Dial(benchmark::State& state) {
    testing::WebSocketServerOptions options;
    options.keepRecords = false;
    // One server takes all the connections, so its start-up stays outside the timing. Each
    // iteration covers the dial, the close and the destruction of the client.
    testing::WebSocketServer server(std::move(options));
    for (auto _ : state) {
        auto dialed = websocket::dialWebSocket(server.url(), {});
        if (!dialed) {
            state.SkipWithError("dial failed");
            break;
        }
        (void)(*dialed)->close();
    }
}
BENCHMARK(BM_Dial)->UseRealTime();

}  // namespace
