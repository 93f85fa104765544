// The session's gateway lookup: what its errors say.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "chat/session.hpp"
#include "testkit/fake_gateway.hpp"

namespace pingbot {
namespace {

using namespace std::chrono_literals;

// Answers the gateway lookup with a fixed body.
class LookupServer {
  public:
    explicit LookupServer(std::string answer) : answer_(std::move(answer)) {
        server_.Get("/api/v9/gateway", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(answer_, "application/json");
        });
        // Binding comes before the thread starts, so the port is already known and origin() can
        // use it as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LookupServer() {
        // stop() makes listen_after_bind() return, which lets the join finish; destroying a thread
        // that is still joinable would end the process.
        server_.stop();
        thread_.join();
    }
    // Ends in a slash, so paths are appended without a leading one: origin() + "api/v9/gateway"
    // reaches the route registered above.
    [[nodiscard]] std::string origin() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/";
    }

  private:
    httplib::Server server_;
    std::string answer_;
    int port_ = 0;
    std::thread thread_;
};

TEST(GatewayLookup, AnUnreadableAnswerSaysWhatWasRead) {
    // The body goes out with httplib's default status 200, so the lookup fails on parsing and not
    // on an HTTP error.
    LookupServer lookup("not json");
    testing::FakeGateway peer;
    chat::SessionOptions options;
    options.serviceOrigin = lookup.origin();
    options.diagnosticLevel = -1;
    options.dialer = peer.dialer();
    auto session = chat::ChatSession::create("Bot secret-token", std::move(options));
    ASSERT_TRUE(session);
    auto opened = (*session)->openGateway();
    ASSERT_FALSE(opened);
    // Only the start and the request's address are pinned; the parser's own wording in between may
    // vary.
    EXPECT_THAT(opened.error().text, ::testing::StartsWith("json unmarshal: "));
    EXPECT_THAT(opened.error().text, ::testing::HasSubstr("(reading the answer to GET " +
                                                          lookup.origin() + "api/v9/gateway)"));
}

}  // namespace
}  // namespace pingbot
