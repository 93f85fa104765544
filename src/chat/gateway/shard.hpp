#pragma once
// One shard: drives its ShardMachine on one connection at a time, on one thread of its own. The
// thread reads with the machine's next deadline (a heartbeat, a turn to identify, the first
// message's limit), carries out the machine's actions, and waits when there is no connection.
// The owner's close is carried out on the owner's thread, so that it never waits for a read.
//
// Locks: lock_ guards the machine and the current connection; no I/O happens under it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/diagnostics.hpp"
#include "chat/gateway/gateway_settings.hpp"
#include "chat/gateway/identify_queue.hpp"
#include "chat/gateway/shard_machine.hpp"
#include "chat/gateway/shard_observer.hpp"
#include "websocket/websocket.hpp"

namespace pingbot::chat::gateway {

struct ShardHooks {
    GatewayHooks gateway;                       // lookup, dispatch, connect and disconnect
    std::function<void(const Error&)> refused;  // the service refused the bot after the open
    ShardObserver* observer = nullptr;          // none: nobody watches
};

// What an owner of many shards does with each (ShardManager); tests put fakes in its place.
class ManagedShard {
  public:
    virtual ~ManagedShard() = default;
    virtual void start() = 0;
    [[nodiscard]] virtual bool beginClose(int code) = 0;
    virtual void finishClose(bool notify) = 0;
    [[nodiscard]] virtual ShardIdentity identity() const = 0;
};

class Shard final : public ManagedShard {
  public:
    Shard(ShardIdentity identity, const GatewaySettings& settings, const IdentifySettings& identify,
          const base::Diagnostics& diagnostics, const ShardHooks& hooks, IdentifyQueue& queue);
    // Ends the connection without a close frame and waits for the shard's thread.
    ~Shard() override;
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // One attempt to connect; returns once the first event has come, or with the attempt's
    // error (see Gateway::openGateway).
    [[nodiscard]] Result<> open();
    // Begins connecting and returns: failed attempts back off and try again, as after a loss.
    void start() override;

    // The owner's close in two steps, so that many shards share one pause: beginClose sends the
    // close frame (true when one went out and the pause is due); finishClose closes the socket,
    // waits a little for an open under way and tells of the disconnect.
    bool beginClose(int code) override;
    void finishClose(bool notify = true) override;
    // Both, with the pause between them.
    void close(int code);

    [[nodiscard]] ShardIdentity identity() const override { return identity_; }
    [[nodiscard]] ShardState state() const;
    [[nodiscard]] int64_t lastSequence() const;
    [[nodiscard]] std::string sessionId() const;
    [[nodiscard]] std::string gatewayUrl() const;

  private:
    using Connection = std::shared_ptr<websocket::WebSocketConnection>;
    using Clock = ShardClock;

    void run();
    void step(std::unique_lock<std::mutex>& lock);
    void readOnce(std::unique_lock<std::mutex>& lock);
    void handleReceived(std::unique_lock<std::mutex>& lock, const Connection& from,
                        websocket::WebSocketMessage message);
    // Feeds the machine (lock held): what needs no I/O is done at once, the rest queued `into`.
    void feed(const ShardEvent& event, std::deque<ShardAction>& into);
    // Carries out one action, with the lock released for its I/O.
    void execute(std::unique_lock<std::mutex>& lock, const ShardAction& action,
                 std::deque<ShardAction>& into);
    void closeSocket(std::unique_lock<std::mutex>& lock, const CloseSocket& close,
                     std::deque<ShardAction>& into);
    [[nodiscard]] Result<Connection> dial(const std::string& url) const;

    const ShardIdentity identity_;
    const GatewaySettings& settings_;
    const base::Diagnostics& diagnostics_;
    const ShardHooks& hooks_;
    IdentifyQueue& queue_;
    // Told what happens to the connection (settings.shard, or a state of its own nobody reads).
    const std::shared_ptr<health::ShardState> health_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_.
    ShardMachine machine_;
    std::deque<ShardAction> pending_;  // for the shard's thread
    Connection connection_;
    bool readEnded_ = false;  // the current connection's reading has failed for good
    bool busy_ = false;       // the shard's thread is in a lookup or a dial
    bool ending_ = false;     // the destructor runs
    uint64_t openSerial_ = 0;
    std::optional<Result<>> openOutcome_;
    Clock::time_point heartbeatSentAt_{};
    Connection ownClose_;      // the connection of the owner's close, between its two steps
    std::thread closeWriter_;  // writes the owner's close frame; joined once the socket is closed

    std::thread thread_;  // last: it starts with everything above in place
};

}  // namespace pingbot::chat::gateway
