// The metrics listener's address, routes and statuses, against a process health driven by hand.

#include "monitor/metrics_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "health/health_rule.hpp"
#include "monitor/listen_address.hpp"

namespace pingbot::monitor {
namespace {

using namespace std::chrono_literals;

TEST(ListenAddress, ReadsHostAndPortAndRefusesTheRest) {
    struct Case {
        const char* text;
        const char* listened;  // null: refused
    };
    for (const Case& c :
         {Case{"127.0.0.1:9464", "127.0.0.1:9464"}, Case{"0.0.0.0:1", "0.0.0.0:1"},
          Case{"localhost:65535", "127.0.0.1:65535"}, Case{"[::1]:9464", "[::1]:9464"},
          Case{"127.0.0.1", nullptr}, Case{"127.0.0.1:", nullptr}, Case{"127.0.0.1:0", nullptr},
          Case{"127.0.0.1:65536", nullptr}, Case{"127.0.0.1:94a", nullptr},
          Case{"127.0.0.1:+80", nullptr}, Case{":9464", nullptr}, Case{"example.org:9464", nullptr},
          Case{"::1:9464", nullptr}, Case{"127.0.0.1:9464,127.0.0.1:9465", nullptr},
          Case{"999.0.0.1:9464", nullptr}}) {
        SCOPED_TRACE(c.text);
        auto parsed = parseListenAddress(c.text);
        if (c.listened == nullptr) {
            EXPECT_FALSE(parsed);
        } else {
            ASSERT_TRUE(parsed) << parsed.error().text;
            EXPECT_EQ(parsed->text(), c.listened);
        }
    }
}

// A port that was free a moment ago.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(MetricsServer, AnswersTheThreeRoutesByTheHealthRule) {
    health::ProcessHealth process;
    health::ShardState& shard = *process.shards.front();
    const ListenAddress address{"127.0.0.1", false, freePort()};
    auto server = MetricsServer::start(address, process);
    ASSERT_TRUE(server) << server.error().text;
    EXPECT_EQ((*server)->port(), address.port);
    httplib::Client client("127.0.0.1", address.port);

    auto healthz = client.Get("/healthz");
    ASSERT_TRUE(healthz);
    EXPECT_EQ(healthz->status, 503);
    EXPECT_EQ(healthz->body, "shard 0: connecting\n");
    EXPECT_EQ(client.Get("/livez")->status, 200);

    const auto now = health::Clock::now();
    shard.enterPhase(health::ShardPhase::connecting, now);
    shard.attemptStarted(now, 3min);
    shard.connectionOpened();
    shard.helloRead(41'250ms);
    shard.sessionStarted(now);
    shard.enterPhase(health::ShardPhase::connected, now);
    healthz = client.Get("/healthz");
    EXPECT_EQ(healthz->status, 200);
    EXPECT_EQ(healthz->body, "ok\n");

    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(metrics->body.find("pingbot_shard_up{shard=\"0\"} 1\n"), std::string::npos)
        << metrics->body;
    EXPECT_NE(metrics->body.find("pingbot_gateway_connections_total{shard=\"0\"} 1\n"),
              std::string::npos)
        << metrics->body;

    EXPECT_EQ(client.Get("/metrics/x")->status, 404);
    EXPECT_EQ(client.Get("/")->status, 404);
    EXPECT_EQ(client.Post("/metrics", "", "text/plain")->status, 405);
}

TEST(MetricsServer, PortInUseIsAnErrorWithTheListenersReason) {
    health::ProcessHealth process;
    const ListenAddress address{"127.0.0.1", false, freePort()};
    auto first = MetricsServer::start(address, process);
    ASSERT_TRUE(first) << first.error().text;
    auto second = MetricsServer::start(address, process);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text.rfind(
                  "cannot listen on 127.0.0.1:" + std::to_string(address.port) + ": ", 0),
              0u)
        << second.error().text;
    EXPECT_EQ(second.error().text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace pingbot::monitor
