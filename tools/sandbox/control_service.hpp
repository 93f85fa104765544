#pragma once
// The sandbox's control endpoint: a small HTTP service on 127.0.0.1 through which tests,
// benchmarks and scripts post user messages, inject faults and read what was recorded. Every
// answer is JSON; tools/sandbox/README.md lists the requests.

#include <memory>
#include <string>
#include <thread>

#include "application_commands.hpp"
#include "chat_room.hpp"
#include "gateway_service.hpp"
#include "interactions.hpp"
#include "message_flood.hpp"
#include "recorder.hpp"
#include "rest_refusals.hpp"
#include "rest_service.hpp"

namespace httplib {
class Server;
}

namespace pingbot::sandbox {

struct ControlParts {
    ChatRoom& room;
    GatewayService& gateway;
    RestService& rest;
    Recorder& recorder;
    MessageFlood& flood;
    ApplicationCommands& commands;
    InteractionDesk& interactions;
    RestRefusals& refusals;
    std::string token;
    std::string defaultUser;
};

class ControlService {
  public:
    explicit ControlService(ControlParts parts);
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    // "http://127.0.0.1:port/"
    [[nodiscard]] std::string url() const;

  private:
    void addRoutes();

    ControlParts parts_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread listener_;
};

}  // namespace pingbot::sandbox
