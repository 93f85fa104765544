#pragma once
// What the sandbox saw and did, for tests and benchmarks to read back through the control
// endpoint: gateway connections with how they ended, every frame a client sent, every payload
// the sandbox sent, every REST request with its answer's status, and the floods of the
// fast-gateway faults (counted, not listed frame by frame in what was sent). Times are milliseconds
// since the sandbox started. Each list keeps its latest entries only, so a long run stays small.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pingbot::sandbox {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct ConnectionRecord {
    int index = 0;  // 1 for the first connection of the run
    double openedMs = 0;
    std::string listener;  // "main", or "resume" for the resume address READY hands out
    std::string target;    // the upgrade request's path and query
    HeaderPairs headers;
    std::string sessionId;  // the session it identified or resumed, if any
    std::optional<double> endedMs;
    std::optional<int> clientCloseCode;   // the code of the client's close frame (1005: none given)
    std::optional<int> sandboxCloseCode;  // the code of the sandbox's close frame
};

struct FrameRecord {
    int connection = 0;
    double tMs = 0;
    std::string kind;         // "text", "binary" or "close"
    int64_t op = -1;          // "op" of a JSON payload, -1 otherwise
    std::string payload;      // the message as received; empty for a close frame
    std::optional<int> code;  // a close frame's code (1005 when it carried none)
};

struct SentRecord {
    int connection = 0;
    double tMs = 0;  // just before the write
    int64_t op = 0;
    std::string name;  // "t" of a dispatch
    int64_t sequence = 0;
    std::string messageId;  // for MESSAGE_CREATE
};

struct RequestRecord {
    double tMs = 0;  // when the whole request had arrived
    std::string method;
    std::string target;
    HeaderPairs headers;
    std::string body;
    int status = 0;
    std::optional<double> retryAfterSeconds;  // a 429's "retry_after", when it gave one
    bool global = false;                      // a 429's "global"
    double delayMs = 0;                       // how late the answer was sent (an injected delay)
};

// One flood of the fast-gateway faults on one connection.
struct FloodRecord {
    int index = 0;  // 1 for the first flood of the run
    int connection = 0;
    std::string kind;  // "ping_flood" or "text_flood"
    double durationMs = 0;
    double startedMs = 0;
    std::optional<double> endedMs;  // none while it runs
    uint64_t frames = 0;            // written, once it has ended
};

class Recorder {
  public:
    int openConnection(double openedMs, std::string listener, std::string target,
                       HeaderPairs headers);
    void setSession(int connection, const std::string& sessionId);
    void noteSandboxClose(int connection, int code);
    void endConnection(int connection, double endedMs, std::optional<int> clientCloseCode);
    void addFrame(FrameRecord frame);
    void addSent(SentRecord sent);
    void addRequest(RequestRecord request);
    // A flood's start; its index, for floodEnded.
    int floodStarted(int connection, std::string kind, double durationMs, double startedMs);
    void floodEnded(int flood, double endedMs, uint64_t frames);

    // {"connections":[...],"frames":[...],"sent":[...],"requests":[...],"floods":[...]}, or one
    // of them alone
    // when `only` names it; none for an unknown name.
    [[nodiscard]] std::optional<std::string> json(std::string_view only = {}) const;

  private:
    [[nodiscard]] std::string connectionsJson() const;
    [[nodiscard]] std::string framesJson() const;
    [[nodiscard]] std::string sentJson() const;
    [[nodiscard]] std::string requestsJson() const;
    [[nodiscard]] std::string floodsJson() const;
    ConnectionRecord* find(int connection);

    mutable std::mutex lock_;
    int nextIndex_ = 1;
    std::deque<ConnectionRecord> connections_;
    std::deque<FrameRecord> frames_;
    std::deque<SentRecord> sent_;
    std::deque<RequestRecord> requests_;
    int nextFlood_ = 1;
    std::deque<FloodRecord> floods_;
};

}  // namespace pingbot::sandbox
