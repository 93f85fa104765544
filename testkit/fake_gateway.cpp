/*
 * Plays the server side of a gateway in memory, with no sockets. The dialer hands the client a
 * connection whose reads wait on a queue that the test or the gateway fills, and whose writes go
 * straight into the gateway, which records the frame, offers it to a hook and may queue an answer.
 * Gateway and connections share one mutex and one condition variable, both owned by the gateway,
 * so it must outlive its connections. Sending takes the lock itself and is therefore done only
 * after the lock has been released.
 */
#include "testkit/fake_gateway.hpp"

#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>

namespace pingbot::testing {

// The client's end of one in-memory connection.
class MemoryConnection : public websocket::WebSocketConnection {
  public:
    MemoryConnection(FakeGateway& owner, std::shared_ptr<PeerConnection> peer)
        : owner_(owner), peer_(std::move(peer)) {}

    Result<websocket::WebSocketMessage> read(std::optional<Clock::time_point> deadline) override {
        std::unique_lock guard(owner_.lock_);
        // These conditions are then handled in a fixed order: a local close wins over a requested
        // exception, and that wins over queued items.
        auto ready = [&] {
            return peer_->clientClosed_ || peer_->throwOnRead_ || !peer_->toClient_.empty();
        };
        if (deadline) {
            // wait_until returns the condition's last result, so an item already queued is
            // delivered even when the deadline has passed.
            if (!owner_.changed_.wait_until(guard, *deadline, ready)) {
                return fail(ErrorKind::transport, "i/o timeout");
            }
        } else {
            owner_.changed_.wait(guard, ready);
        }
        if (peer_->clientClosed_)
            return fail(ErrorKind::transport, "use of closed network connection");
        if (peer_->throwOnRead_) {
            // The flag is cleared before throwing, so one request gives one exception and the next
            // read goes on with the queue.
            peer_->throwOnRead_ = false;
            throw std::bad_alloc();
        }
        PeerConnection::Item item = std::move(peer_->toClient_.front());
        peer_->toClient_.pop_front();
        switch (item.kind) {
            case PeerConnection::Item::data:
                return std::move(item.message);
            case PeerConnection::Item::close:
                peer_->closeReceived_ = true;
                // Remembering the close makes later writeText calls fail with the same code. It
                // takes effect when the client reads the close, not when the test queues it.
                peer_->closeSeen_ = websocket::ReceivedClose{item.code, item.reason};
                peer_->toClient_.push_front(item);  // every later read meets the close again
                return fail(Error(ErrorKind::closed,
                                  fmt::format("websocket: close {}{}", item.code,
                                              item.reason.empty() ? "" : ": " + item.reason),
                                  websocket::ReceivedClose{item.code, item.reason}));
            case PeerConnection::Item::end:
                // The item goes back to the front so that later reads fail the same way instead of
                // waiting on an empty queue.
                peer_->toClient_.push_front(item);
                return fail(ErrorKind::closed,
                            "websocket: close 1006 (abnormal closure): unexpected EOF");
        }
        return fail(ErrorKind::plain, "unreachable");
    }

    Result<> writeText(std::string_view text) override {
        PeerFrame frame;
        {
            std::lock_guard guard(owner_.lock_);
            if (peer_->clientClosed_)
                return fail(ErrorKind::transport, "use of closed network connection");
            if (peer_->writesBroken_) return fail(ErrorKind::transport, "write: broken pipe");
            // As on a real connection: once the close frame has been read, writes fail with it.
            if (peer_->closeSeen_) {
                return fail(Error(ErrorKind::closed,
                                  fmt::format("websocket: close {}", peer_->closeSeen_->code),
                                  *peer_->closeSeen_));
            }
        }
        frame.payload = std::string(text);
        // The lock is released by now: received takes it again and may run the hook and queue an
        // answer, all on the writing thread.
        owner_.received(*peer_, std::move(frame));
        return {};
    }

    Result<> writeClose(int code) override {
        {
            std::lock_guard guard(owner_.lock_);
            if (peer_->clientClosed_)
                return fail(ErrorKind::transport, "use of closed network connection");
            // After our close frame, one close frame may still come back: the client's answer.
            if (peer_->closeSent_) return fail(ErrorKind::closed, "websocket: close sent");
            if (peer_->writesBroken_) return fail(ErrorKind::transport, "write: broken pipe");
            // Set under the same lock as the check, so of two concurrent calls only one gets its
            // close frame recorded.
            peer_->closeSent_ = true;
        }
        PeerFrame frame;
        frame.isClose = true;
        frame.closeCode = code;
        // 1005 means that no code was given, so the payload stays empty. Other codes go high byte
        // first, as in a real close frame: 1000 is 0x03E8 and becomes the bytes 03 E8.
        if (code != 1005) {
            frame.payload = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
        }
        owner_.received(*peer_, std::move(frame));
        return {};
    }

    Result<> close() override {
        {
            std::lock_guard guard(owner_.lock_);
            // The notify that follows wakes a read blocked on another thread, which then fails as
            // closed. Items still queued are no longer delivered.
            peer_->clientClosed_ = true;
        }
        owner_.changed_.notify_all();
        return {};
    }

  private:
    FakeGateway& owner_;
    std::shared_ptr<PeerConnection> peer_;
};

// The one way into the client's queue. Items keep their order, so a close or drop is met only
// after the messages queued before it.
void PeerConnection::push(Item item) {
    {
        std::lock_guard guard(owner_.lock_);
        toClient_.push_back(std::move(item));
    }
    owner_.changed_.notify_all();
}

void PeerConnection::sendText(std::string text) {
    push({Item::data, {websocket::MessageKind::text, std::move(text)}, 0, {}});
}

void PeerConnection::sendBinary(std::string bytes) {
    push({Item::data, {websocket::MessageKind::binary, std::move(bytes)}, 0, {}});
}

void PeerConnection::throwOnRead() {
    {
        std::lock_guard guard(owner_.lock_);
        // This is a flag and not a queue item, so it overtakes messages that are still waiting.
        throwOnRead_ = true;
    }
    owner_.changed_.notify_all();
}

void PeerConnection::sendClose(int code, std::string reason) {
    push({Item::close, {}, code, std::move(reason)});
}

// Ends the stream without a close frame, which the client reads as close code 1006.
void PeerConnection::drop() { push({Item::end, {}, 0, {}}); }

void PeerConnection::breakWrites() {
    std::lock_guard guard(owner_.lock_);
    // No notify is needed, since read does not look at this flag.
    writesBroken_ = true;
}

bool PeerConnection::closedByClient() const {
    std::lock_guard guard(owner_.lock_);
    return clientClosed_;
}

FakeGateway::FakeGateway(Options options) : options_(std::move(options)) {}

FakeGateway::FakeGateway(const std::function<void(Options&)>& configure) { configure(options_); }

FakeGateway::~FakeGateway() = default;

websocket::WebSocketDialer FakeGateway::dialer() {
    // The returned function keeps a pointer to this gateway, so it must not be called after the
    // gateway is gone.
    return [this](std::string_view url, const websocket::DialOptions& dial)
               -> Result<std::unique_ptr<websocket::WebSocketConnection>> {
        std::shared_ptr<PeerConnection> peer;
        bool hello = false;
        int64_t interval = 0;
        {
            std::lock_guard guard(lock_);
            // The dial is recorded before it can fail, so refused dials count in waitForDials and
            // dialTimes too.
            urls_.emplace_back(url);
            dialTimes_.push_back(Clock::now());
            headers_.push_back(dial.headers);
            if (options_.failingDials > 0) {
                --options_.failingDials;
                changed_.notify_all();
                return fail(ErrorKind::transport, "dial tcp: connection refused");
            }
            // The index counts connections made, not dials: after two refused dials the first
            // success still has index 0.
            peer.reset(new PeerConnection(*this, static_cast<int>(connections_.size())));
            connections_.push_back(peer);
            // The options are copied out because setOptions may change them, and sendPayload below
            // needs the lock released.
            hello = options_.sendHello;
            interval = options_.heartbeatIntervalMs;
        }
        changed_.notify_all();
        // Queued before the client gets its connection, so the hello is the first thing it reads
        // unless another thread has already sent something to this peer.
        if (hello) sendPayload(*peer, 10, fmt::format(R"({{"heartbeat_interval":{}}})", interval));
        return std::make_unique<MemoryConnection>(*this, peer);
    };
}

void FakeGateway::setFrameHook(FrameHook hook) {
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

void FakeGateway::setOptions(const std::function<void(Options&)>& change) {
    std::lock_guard guard(lock_);
    change(options_);
}

// Runs on the client's writing thread, so a slow hook holds up that write. The frame is parsed
// without the lock, recorded under it, and answered after it.
void FakeGateway::received(PeerConnection& from, PeerFrame frame) {
    frame.connection = from.index();
    frame.time = Clock::now();
    if (!frame.isClose) {
        // simdjson may read a little past the end of its input, so the payload is copied into a
        // padded string.
        simdjson::padded_string padded(frame.payload);
        simdjson::ondemand::parser parser;
        simdjson::ondemand::document document;
        // get returns an error code, and zero means success, hence the negation. A payload that
        // does not parse is still recorded, with op and data left as they were.
        if (!parser.iterate(padded).get(document)) {
            int64_t op = -1;
            if (!document["op"].get_int64().get(op)) frame.op = op;
            simdjson::ondemand::value data;
            if (!document["d"].get(data)) {
                std::string_view raw;
                simdjson::ondemand::json_type type;
                if (!data.type().get(type)) {
                    if (type == simdjson::ondemand::json_type::object) {
                        simdjson::ondemand::object object;
                        if (!data.get_object().get(object) && !object.raw_json().get(raw))
                            frame.data = raw;
                    } else {
                        // The raw token runs up to the next one and can include blanks: for
                        // {"op":1,"d":42 } it is "42 ", which the loop trims to "42".
                        frame.data = std::string(data.raw_json_token());
                        while (!frame.data.empty() &&
                               std::isspace(static_cast<unsigned char>(frame.data.back()))) {
                            frame.data.pop_back();
                        }
                    }
                }
            }
        }
    }
    FrameHook hook;
    Options options;
    {
        // Hook and options are copied so that both are used without the lock; the hook may then
        // call the gateway or send on the connection. The frame is stored first, so frames()
        // already shows it to the hook.
        std::lock_guard guard(lock_);
        frames_.push_back(frame);
        hook = hook_;
        options = options_;
    }
    changed_.notify_all();
    // A hook that returns true has dealt with the frame, and the automatic answers below are
    // skipped.
    if (hook && hook(from, frame)) return;
    if (frame.isClose) return;
    if (frame.op == 2 && options.answerIdentify) {
        int64_t sequence;
        {
            std::lock_guard guard(lock_);
            // One counter serves all connections and is not reset by a new READY, so numbers keep
            // rising across reconnects.
            sequence = ++sequence_;
        }
        sendPayload(from, 0, readyData(), "READY", sequence);
    } else if (frame.op == 6 && options.answerResume) {
        int64_t sequence;
        {
            std::lock_guard guard(lock_);
            sequence = ++sequence_;
        }
        sendPayload(from, 0, "{}", "RESUMED", sequence);
    } else if (frame.op == 1 && options.ackHeartbeats) {
        // The heartbeat answer is no dispatch, so it uses up no sequence number.
        sendPayload(from, 11, "null");
    }
}

std::string FakeGateway::readyData() const {
    std::lock_guard guard(lock_);
    std::string resume;
    // With no URL set the whole field is left out, so a client can be tested against a READY
    // without it.
    if (!options_.resumeGatewayUrl.empty())
        resume = fmt::format(R"("resume_gateway_url":"{}",)", options_.resumeGatewayUrl);
    return fmt::format(
        R"({{"v":9,"session_id":"{}",{}"user":{{"id":"{}","username":"pingbot","discriminator":"0","bot":true}},)"
        R"("guilds":[],"private_channels":[],"application":{{"id":"{}","flags":0}}}})",
        options_.sessionId, resume, options_.botUserId, options_.botUserId);
}

void FakeGateway::sendPayload(PeerConnection& to, int64_t op, const std::string& data,
                              const std::string& name, int64_t sequence) {
    // Only op 0 carries "s" and "t"; for other ops the name and sequence arguments are ignored. Op
    // 11 with data null gives {"op":11,"d":null}. The data is inserted as it stands and must
    // already be JSON.
    std::string text =
        op == 0 ? fmt::format(R"({{"op":0,"s":{},"t":"{}","d":{}}})", sequence, name, data)
                : fmt::format(R"({{"op":{},"d":{}}})", op, data);
    bool compress;
    {
        std::lock_guard guard(lock_);
        // Read anew for each payload, so a change made through setOptions applies from the next
        // one, even on an open connection.
        compress = options_.compress;
    }
    if (compress) {
        to.sendBinary(zlibCompress(text));
    } else {
        to.sendText(std::move(text));
    }
}

void FakeGateway::dispatch(const std::string& name, const std::string& data) {
    // The event goes to the newest connection only. Without one it is dropped, but the sequence
    // number still advances.
    std::shared_ptr<PeerConnection> peer = latest();
    int64_t sequence;
    {
        std::lock_guard guard(lock_);
        sequence = ++sequence_;
    }
    if (peer) sendPayload(*peer, 0, data, name, sequence);
}

int64_t FakeGateway::lastSequenceSent() const {
    std::lock_guard guard(lock_);
    return sequence_;
}

std::optional<PeerFrame> FakeGateway::waitForFrame(
    const std::function<bool(const PeerFrame&)>& accept, std::chrono::milliseconds limit,
    size_t from) {
    std::unique_lock guard(lock_);
    std::optional<PeerFrame> found;
    // Frames recorded before the call count as well, so a frame that arrived early is not missed;
    // `from` lets a caller skip those already seen. `accept` runs with the lock held and must not
    // call gateway methods that take it.
    changed_.wait_for(guard, limit, [&] {
        for (size_t i = from; i < frames_.size(); ++i) {
            if (accept(frames_[i])) {
                // A copy is returned because the vector may move its elements once the lock is
                // released.
                found = frames_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

bool FakeGateway::waitForDials(int count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return static_cast<int>(urls_.size()) >= count; });
}

std::vector<PeerFrame> FakeGateway::frames() const {
    std::lock_guard guard(lock_);
    return frames_;
}

std::vector<std::string> FakeGateway::dialedUrls() const {
    std::lock_guard guard(lock_);
    return urls_;
}

std::vector<Clock::time_point> FakeGateway::dialTimes() const {
    std::lock_guard guard(lock_);
    return dialTimes_;
}

std::vector<std::vector<std::pair<std::string, std::string>>> FakeGateway::dialHeaders() const {
    std::lock_guard guard(lock_);
    return headers_;
}

std::shared_ptr<PeerConnection> FakeGateway::latest() const {
    std::lock_guard guard(lock_);
    return connections_.empty() ? nullptr : connections_.back();
}

std::string zlibCompress(const std::string& text) {
    // compressBound gives the largest size the result can have. compress2 then replaces `size`
    // with the real length, and the resize cuts the string to it.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
              Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

}  // namespace pingbot::testing
