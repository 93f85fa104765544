// The REST side of slash commands against a fake service: the commands listed and only the missing
// ones created, and an interaction's answer as sent (its body, no Authorization, no wait for the
// global block, its token kept out of every text).

#include "chat/rest/application_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/session.hpp"
#include "testkit/fake_rest_server.hpp"

namespace pingbot::chat {
namespace {

namespace support = pingbot::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

support::Answer answer(int status, std::string body) {
    support::Answer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

bool hasHeader(const support::RecordedRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return true;
    }
    return false;
}

struct Service {
    explicit Service(int level = base::levelError) {
        SessionOptions options;
        options.diagnosticLevel = level;
        options.serviceOrigin = server.origin();
        options.diagnosticSink = [this](std::string_view line) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        };
        auto created = ChatSession::create("Bot commands-test-token", options);
        EXPECT_TRUE(created);
        session = std::move(*created);
    }
    rest::RestClient& client() { return session->restClient(); }
    std::vector<std::string> written() {
        std::lock_guard guard(lock);
        return lines;
    }

    support::FakeRestServer server;
    std::mutex lock;
    std::vector<std::string> lines;
    std::unique_ptr<ChatSession> session;
};

const std::string commandsPath = "/api/v9/applications/100/commands";
const std::vector<rest::CommandDefinition> wanted = {{"ping", "Replies with Pong!"},
                                                     {"pong", "Replies with Ping!"}};

TEST(ApplicationCommands, CreatesOnlyTheMissingCommandsAndLeavesOthersAlone) {
    struct Case {
        std::string name;
        std::string listed;  // the answer to the listing
        std::vector<std::string> created;
    };
    const std::vector<Case> cases = {
        {"none yet", "[]", {"ping", "pong"}},
        {"one there, another's too",
         R"([{"id": "1", "name": "pong", "type": 1, "description": "x"},
             {"id": "2", "name": "weather", "type": 1, "description": "y"}])",
         {"ping"}},
        {"both there", R"([{"name": "ping"}, {"name": "pong"}])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        service.server.setDefault([&](const support::RecordedRequest& request) {
            if (request.method == "GET") return answer(200, c.listed);
            return answer(201, R"({"id": "9"})");
        });
        auto created = rest::ensureGlobalCommands(service.client(), "100", wanted);
        ASSERT_TRUE(created) << created.error().text;
        EXPECT_EQ(*created, c.created);
        auto requests = service.server.requests();
        ASSERT_EQ(requests.size(), 1 + c.created.size());
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, commandsPath);
        for (size_t i = 0; i < c.created.size(); ++i) {
            EXPECT_EQ(requests[i + 1].method, "POST");
            EXPECT_EQ(requests[i + 1].path, commandsPath);
            const auto& command = c.created[i] == "ping" ? wanted[0] : wanted[1];
            EXPECT_EQ(requests[i + 1].body, rest::commandCreationBody(command));
            EXPECT_TRUE(hasHeader(requests[i + 1], "Authorization"));
        }
    }
    EXPECT_EQ(rest::commandCreationBody(wanted[0]),
              R"({"name":"ping","type":1,"description":"Replies with Pong!"})");
}

TEST(ApplicationCommands, AFailedOrUnreadableListingCreatesNothing) {
    struct Case {
        std::string name;
        support::Answer listed;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"403", answer(403, R"({"message": "Missing Access", "code": 50001})"), "HTTP 403"},
        {"not an array", answer(200, R"({"name": "ping"})"), "json unmarshal: "},
        {"garbage", answer(200, "[{"), "json unmarshal: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        service.server.script(commandsPath, c.listed);
        auto created = rest::ensureGlobalCommands(service.client(), "100", wanted);
        ASSERT_FALSE(created);
        EXPECT_THAT(created.error().text, HasSubstr(c.error));
        EXPECT_EQ(service.server.requests().size(), 1u);
    }
}

TEST(ApplicationCommands, AnswersAnInteractionWithoutAuthorizationOrTheGlobalBlock) {
    Service service;
    const std::string callback = "/api/v9/interactions/900/aW50ZXJhY3Rpb24/callback";
    service.server.script(callback, answer(204, ""));
    // A global block in force holds every other request, not this one.
    service.server.script("/api/v9/channels/1/messages",
                          answer(429, R"({"retry_after": 30, "global": true})"));
    std::thread blocked([&] {
        (void)service.client().restRequest(
            "POST", service.server.origin() + "api/v9/channels/1/messages", "{}", "");
    });
    ASSERT_TRUE(service.server.waitForRequests(1, 5s));
    for (int i = 0; i < 200 && service.client().throttle().globalBlockUntil() == rest::SteadyTime{};
         ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(service.client().throttle().globalBlockUntil(), rest::SteadyTime{});

    ASSERT_TRUE(rest::answerInteraction(service.client(), "900", "aW50ZXJhY3Rpb24", "Pong!"));
    auto requests = service.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, callback);
    EXPECT_EQ(requests[1].body, R"({"type":4,"data":{"content":"Pong!"}})");
    EXPECT_FALSE(hasHeader(requests[1], "Authorization"));
    service.client().throttle().close();  // lets the blocked request go
    blocked.join();
}

TEST(ApplicationCommands, AFailedAnswerKeepsTheInteractionTokenOutOfItsTextAndLines) {
    Service service(base::levelDebug);
    service.server.script("/api/v9/interactions/900/c2VjcmV0/callback",
                          answer(404, R"({"message": "Unknown interaction", "code": 10062})"));
    auto answered = rest::answerInteraction(service.client(), "900", "c2VjcmV0", "Pong!");
    ASSERT_FALSE(answered);
    EXPECT_THAT(answered.error().text, HasSubstr("10062"));
    EXPECT_THAT(answered.error().text, ::testing::Not(HasSubstr("c2VjcmV0")));

    // The lines of its retries name the URL with the token's place marked.
    service.server.script("/api/v9/interactions/901/c2VjcmV0/callback",
                          std::vector<support::Answer>(4, answer(502, "down")));
    ASSERT_FALSE(rest::answerInteraction(service.client(), "901", "c2VjcmV0", "Pong!"));
    auto lines = service.written();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines,
                ::testing::Contains(HasSubstr("interactions/901/<interaction token>/callback")));
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("c2VjcmV0")));
}

}  // namespace
}  // namespace pingbot::chat
