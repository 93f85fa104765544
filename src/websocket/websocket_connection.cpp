#include "websocket/websocket_connection.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "base/duration_text.hpp"
#include "net/curl_support.hpp"
#include "websocket/deadline_lock.hpp"
#include "websocket/random_bytes.hpp"
#include "websocket/websocket_close.hpp"
#include "websocket/websocket_frame_guard.hpp"
#include "websocket/websocket_inflate.hpp"

namespace pingbot::websocket {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t receiveChunk = 65536;
// What one pump feeds the codec at most: one socket read's worth, framed in well under a
// millisecond, so the lock is never held long and a read's deadline is looked at between pumps.
constexpr size_t pumpBudget = receiveChunk;
constexpr size_t sendChunk = 65536;
constexpr size_t retainedOutbox = 262144;
// Pongs owed to a peer that does not take them off the socket. A pong is at most 131 bytes and a
// real gateway pings seldom, so owing 1 MiB means thousands of pings left unread: a hostile peer.
constexpr uint64_t maxOwedPongBytes = uint64_t{1} << 20;
constexpr std::string_view pongsUnreadText = "the peer leaves over 1 MiB of pongs unread";
// How long a reader waits between pumps for another thread that wants the lock to get it; the
// wait ends as soon as it has, so this only bounds a wake-up that went astray.
constexpr auto handoffWait = std::chrono::milliseconds(10);
constexpr std::string_view closedText = "websocket: use of closed connection";
constexpr size_t jsonReaderPadding = 64;  // what simdjson reads past the end of a text

// A text message being cut into frames by the codec.
struct OutgoingText {
    const char* data = nullptr;
    size_t size = 0;
    size_t offset = 0;
};

class CurlWebSocket final : public WebSocketConnection {
  public:
    CurlWebSocket(EstablishedConnection established, int wakeFd)
        : handle_(std::move(established.handle)),
          socket_(established.socket),
          wakeFd_(wakeFd),
          deflate_(established.deflate),
          writeTimeout_(established.writeTimeout),
          guard_(established.deflate, maxIncomingMessageBytes),
          firstBytes_(std::move(established.firstBytes)) {
        curl_easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, curlErrors_.data());
    }

    ~CurlWebSocket() override {
        (void)close();
        if (codec_ != nullptr) wslay_event_context_free(codec_);
        ::close(wakeFd_);
        // A pong flood left thousands of small blocks freed in the middle of the heap, which glibc
        // keeps mapped until asked: hand them back, once, as the connection goes.
        if (heldPongFlood_) (void)malloc_trim(0);
    }

    CurlWebSocket(const CurlWebSocket&) = delete;
    CurlWebSocket& operator=(const CurlWebSocket&) = delete;

    [[nodiscard]] Result<> startCodec() {
        wslay_event_callbacks callbacks{};
        callbacks.recv_callback = &CurlWebSocket::codecReceive;
        callbacks.send_callback = &CurlWebSocket::codecSend;
        callbacks.genmask_callback = &CurlWebSocket::codecMask;
        callbacks.on_msg_recv_callback = &CurlWebSocket::codecMessage;
        if (wslay_event_context_client_init(&codec_, &callbacks, this) != 0) {
            codec_ = nullptr;
            return fail(ErrorKind::io, "websocket: out of memory");
        }
        wslay_event_config_set_max_recv_msg_length(codec_, maxIncomingMessageBytes);
        if (deflate_) wslay_event_config_set_allowed_rsv_bits(codec_, WSLAY_RSV1_BIT);
        return {};
    }

    Result<WebSocketMessage> read(std::optional<Clock::time_point> deadline) override {
        std::unique_lock lock(mutex_);
        bool sendStalled = false;
        for (;;) {
            if (closed_) return fail(ErrorKind::closed, std::string(closedText));
            if (!inbox_.empty()) {
                WebSocketMessage message = std::move(inbox_.front());
                inbox_.pop_front();
                return message;
            }
            if (failure_) {
                // What was queued before the end (a violation's close frame) still leaves as the
                // socket takes it, a piece with each read.
                trySend();
                return fail(*failure_);
            }
            // Once curl has said "again", nothing can be read before the socket turns readable:
            // asking it once more would only repeat the answer.
            if (!drained_) {
                letOthersIn(lock);
                pump();
                if (closed_ || !inbox_.empty() || failure_) continue;
            }

            int timeoutMs = -1;
            if (deadline) {
                auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
                if (left <= 0) return fail(ErrorKind::transport, "websocket: read deadline passed");
                timeoutMs = static_cast<int>(std::min<long long>(left, 3'600'000));
            }
            // The pump stopped at its budget: bytes may wait in curl (decrypted TLS records that
            // poll() cannot see) or in the staging buffer, so go on pumping rather than wait.
            if (!drained_) continue;
            // Pongs and close frames that the socket did not take yet leave while we wait.
            const bool wantOut = hasUnsent() && !sendStalled;
            std::array<pollfd, 2> fds{
                {{socket_, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
                 {wakeFd_, POLLIN, 0}}};
            // After a stalled send, look again at the outbox soon rather than at once.
            int waitMs = sendStalled ? (timeoutMs < 0 ? 10 : std::min(timeoutMs, 10)) : timeoutMs;
            lock.unlock();
            int ready = ::poll(fds.data(), fds.size(), waitMs);
            lock.lock();
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) drained_ = false;
            sendStalled = false;
            if (ready > 0 && wantOut && (fds[0].revents & POLLOUT) != 0 && !closed_) {
                // TLS may answer a writable socket with "again"; do not spin on it.
                sendStalled = !trySend() && hasUnsent();
            }
        }
    }

    Result<> writeText(std::string_view text) override {
        const Clock::time_point deadline = Clock::now() + writeTimeout_;
        auto lock = lockFor(deadline);
        if (!lock.owns_lock()) return lockTimedOut();
        PINGBOT_TRY(writable());
        OutgoingText source{text.data(), text.size(), 0};
        int status = 0;
        if (text.size() <= outgoingFramePayload) {
            wslay_event_msg message{WSLAY_TEXT_FRAME, reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size()};
            status = wslay_event_queue_msg(codec_, &message);
        } else {
            wslay_event_fragmented_msg message{};
            message.opcode = WSLAY_TEXT_FRAME;
            message.source.data = &source;
            message.read_callback = &CurlWebSocket::readOutgoing;
            status = wslay_event_queue_fragmented_msg(codec_, &message);
        }
        // The send callback takes every byte, so one pass turns the whole message into frames
        // in the outbox; `source` lives on this stack and must be used up before we return.
        while (status == 0 && wslay_event_want_write(codec_) != 0)
            status = wslay_event_send(codec_);
        if (status != 0) {
            // The codec may still point into `source`: it must never send again.
            failSending(Error(ErrorKind::transport, "websocket: cannot frame the message"));
            return fail(*sendFailure_);
        }
        ownWritesEnd_ = queuedBytes_;
        return flushUntil(lock, queuedBytes_, deadline);
    }

    Result<> writeClose(int code) override {
        const Clock::time_point deadline = Clock::now() + writeTimeout_;
        auto lock = lockFor(deadline);
        if (!lock.owns_lock()) return lockTimedOut();
        // The peer's close frame ends reading but may still be answered, once.
        if (!(failure_ && guard_.peerClose() && !closed_ && !sendFailure_ && !ownCloseSent_))
            PINGBOT_TRY(writable());
        if (code < 0 || code > 0xffff)
            return fail(ErrorKind::plain, "websocket: invalid close code");
        appendCloseFrame(code, {});
        ownWritesEnd_ = queuedBytes_;
        return flushUntil(lock, queuedBytes_, deadline);
    }

    Result<> close() override {
        // Marked before the lock is had: a pump under way stops feeding the codec, and every
        // wait wakes, so the lock comes free within a moment.
        closed_ = true;
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        auto lock = lockFor(std::nullopt);
        handle_.reset();  // closes the socket; no close frame
        progress_.notify_all();
        return {};
    }

  private:
    // --- codec callbacks; all run under mutex_, inside a wslay call --------------------------

    // No exception may cross the codec's C frames: a failed allocation becomes a codec error.
    static ssize_t codecReceive(wslay_event_context_ptr codec, uint8_t* buffer, size_t length, int,
                                void* user) {
        auto& self = *static_cast<CurlWebSocket*>(user);
        // A pump ends once a message waits for the caller, or at its budget: what is left stays
        // in the staging buffer, in curl or in the socket (which then pushes back on the peer).
        if (self.closed_ || !self.inbox_.empty() || self.fedThisPump_ >= pumpBudget) {
            wslay_event_set_error(codec, WSLAY_ERR_WOULDBLOCK);
            return -1;
        }
        if (self.stagedBegin_ == self.stagedEnd_) {
            int error = WSLAY_ERR_CALLBACK_FAILURE;
            try {
                error = self.refillStaged();
            } catch (...) {
                self.receiveError_ = "websocket: out of memory";
            }
            if (error != 0) {
                wslay_event_set_error(codec, error);
                return -1;
            }
        }
        size_t n = std::min(length, self.stagedEnd_ - self.stagedBegin_);
        std::memcpy(buffer, self.staged_.data() + self.stagedBegin_, n);
        self.stagedBegin_ += n;
        self.fedThisPump_ += n;
        return static_cast<ssize_t>(n);
    }

    static ssize_t codecSend(wslay_event_context_ptr codec, const uint8_t* data, size_t length, int,
                             void* user) {
        // Everything goes to the outbox, so a frame's header and payload leave in one write and
        // a retried TLS write always finds the same bytes.
        auto& self = *static_cast<CurlWebSocket*>(user);
        try {
            self.outbox_.append(reinterpret_cast<const char*>(data), length);
        } catch (...) {
            wslay_event_set_error(codec, WSLAY_ERR_CALLBACK_FAILURE);
            return -1;
        }
        self.queuedBytes_ += length;
        return static_cast<ssize_t>(length);
    }

    static int codecMask(wslay_event_context_ptr, uint8_t* buffer, size_t length, void*) {
        return fillRandomBytes(buffer, length) ? 0 : -1;
    }

    static void codecMessage(wslay_event_context_ptr codec, const wslay_event_on_msg_recv_arg* arg,
                             void* user) {
        auto& self = *static_cast<CurlWebSocket*>(user);
        try {
            self.takeMessage(codec, arg);
        } catch (...) {
            self.codecViolation_ = FrameViolation{"message too big for memory", 1009};
            wslay_event_shutdown_read(codec);
        }
    }

    void takeMessage(wslay_event_context_ptr codec, const wslay_event_on_msg_recv_arg* arg) {
        // Pings are answered by the codec; close frames never reach it (the guard keeps them).
        if (arg->opcode != WSLAY_TEXT_FRAME && arg->opcode != WSLAY_BINARY_FRAME) return;
        std::string_view payload(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
        WebSocketMessage message;
        message.kind = arg->opcode == WSLAY_TEXT_FRAME ? MessageKind::text : MessageKind::binary;
        if ((arg->rsv & WSLAY_RSV1_BIT) != 0) {
            auto inflated = inflateMessage(payload, maxIncomingMessageBytes);
            if (!inflated) {
                std::string text = std::move(inflated).error().text;
                const int code = text.starts_with("compressed message longer") ? 1009 : 1007;
                codecViolation_ = FrameViolation{std::move(text), code};
            } else if (message.kind == MessageKind::text && !base::isValidUtf8(*inflated)) {
                codecViolation_ = FrameViolation{"invalid UTF-8 in a text message", 1007};
            }
            if (codecViolation_) {
                wslay_event_shutdown_read(codec);
                return;
            }
            message.bytes = std::move(*inflated);
        } else {
            // Room for a JSON reader's padding behind the text, so it is read where it lies.
            message.bytes.reserve(payload.size() + jsonReaderPadding);
            message.bytes.assign(payload);
        }
        inbox_.push_back(std::move(message));
    }

    static ssize_t readOutgoing(wslay_event_context_ptr, uint8_t* buffer, size_t length,
                                const wslay_event_msg_source* source, int* eof, void*) {
        auto& text = *static_cast<OutgoingText*>(source->data);
        size_t n = std::min({length, outgoingFramePayload, text.size - text.offset});
        std::memcpy(buffer, text.data + text.offset, n);
        text.offset += n;
        if (text.offset == text.size) *eof = 1;
        return static_cast<ssize_t>(n);
    }

    // --- receiving ------------------------------------------------------------------------------

    // Fills the staging buffer with bytes the frame guard has passed. Returns 0, or the wslay
    // error to report: WOULDBLOCK when nothing may go on now, CALLBACK_FAILURE at the end of the
    // stream or on a socket error (told apart by eof_ and receiveError_). Reads on while the
    // guard holds everything back (a close frame in pieces), so curl is drained before a wait.
    int refillStaged() {
        stagedBegin_ = stagedEnd_ = 0;
        while (!guard_.finished()) {
            size_t got = 0;
            if (!firstBytes_.empty()) {
                staged_ = std::move(firstBytes_);
                firstBytes_.clear();
                got = staged_.size();
            } else {
                staged_.resize(receiveChunk);
                curlErrors_[0] = '\0';
                CURLcode status =
                    curl_easy_recv(handle_.get(), staged_.data(), staged_.size(), &got);
                if (status == CURLE_AGAIN) {
                    drained_ = true;
                    return WSLAY_ERR_WOULDBLOCK;
                }
                if (status != CURLE_OK) {
                    receiveError_ = net::curlErrorText(curlErrors_.data(), status);
                    return WSLAY_ERR_CALLBACK_FAILURE;
                }
                if (got == 0) {
                    eof_ = true;
                    return WSLAY_ERR_CALLBACK_FAILURE;
                }
            }
            stagedEnd_ = guard_.inspect(std::string_view(staged_.data(), got));
            if (stagedEnd_ > 0) return 0;
        }
        return WSLAY_ERR_WOULDBLOCK;
    }

    // Turns what the socket has into messages, until a message waits, the budget is spent or
    // curl says "again" (then drained_), and sends the pongs it calls for. Reading only while
    // the inbox is empty leaves a flood in the socket, so TCP slows the peer down.
    void pump() {
        if (failure_ || closed_) return;
        fedThisPump_ = 0;
        int status = wslay_event_recv(codec_);
        // Messages before the point where reading stopped are in the inbox already.
        if (auto violation = codecViolation_ ? codecViolation_ : guard_.violation()) {
            failProtocol(*violation);
        } else if (const auto& close = guard_.peerClose()) {
            failure_ = Error(ErrorKind::closed, closeErrorText(close->code, close->reason),
                             ReceivedClose{close->code, close->reason});
        } else if (status != 0) {
            if (eof_) {
                failure_ = Error(ErrorKind::closed, closeErrorText(1006, "unexpected EOF"));
            } else if (receiveError_) {
                failure_ = Error(ErrorKind::transport, *receiveError_);
            } else if (status == WSLAY_ERR_NOMEM) {
                failure_ = Error(ErrorKind::transport, "websocket: out of memory");
            } else {
                failProtocol(FrameViolation{"invalid frame", 1002});
            }
        } else if (wslay_event_get_read_enabled(codec_) == 0) {
            // The codec refused what the guard does not look at: a text message's encoding.
            failProtocol(FrameViolation{"invalid UTF-8 in a text message", 1007});
        }
        // Pongs for pings that came before the peer's close frame still go out; after an end of
        // stream or a violation the codec sends nothing (its own queued close frame included).
        if ((!failure_ || guard_.peerClose()) && !ownCloseSent_ && !sendFailure_) {
            while (wslay_event_want_write(codec_) != 0 && wslay_event_send(codec_) == 0) {
            }
        }
        trySend();
        if (!failure_ && owedPongBytes() > maxOwedPongBytes) {
            failProtocol(FrameViolation{std::string(pongsUnreadText), 1008});
            trySend();
            heldPongFlood_ = true;
        }
    }

    // Pongs queued behind our own last frame that the socket has not taken. Pongs ahead of that
    // frame are bounded by its write deadline, after which nothing more is queued.
    [[nodiscard]] uint64_t owedPongBytes() const {
        return queuedBytes_ - std::max(sentBytes_, ownWritesEnd_);
    }

    // Ends reading with "websocket: <what>" after sending close 1002 (or the violation's code)
    // with that text as the reason. The codec's own queued close frame is never sent.
    void failProtocol(const FrameViolation& violation) {
        failure_ = Error(ErrorKind::protocol, "websocket: " + violation.text);
        if (!ownCloseSent_) appendCloseFrame(violation.closeCode, violation.text);
    }

    // --- sending --------------------------------------------------------------------------------

    [[nodiscard]] Result<> writable() const {
        if (closed_) return fail(ErrorKind::closed, std::string(closedText));
        if (failure_) return fail(*failure_);  // after the peer's close: no echo
        if (sendFailure_) return fail(*sendFailure_);
        if (lockTimedOut_) return fail(ErrorKind::transport, writeTimedOutText());
        if (ownCloseSent_) return fail(ErrorKind::closed, "websocket: close frame already sent");
        return {};
    }

    [[nodiscard]] std::string writeTimedOutText() const {
        return "websocket: write timed out after " + base::formatDuration(writeTimeout_);
    }

    // The connection's lock, waited for until `deadline` (none: for good). A reader between
    // pumps steps aside while a thread waits here, so writers and close() are not kept out.
    [[nodiscard]] std::unique_lock<DeadlineLock> lockFor(
        std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (deadline) {
            (void)lock.try_lock_until(*deadline);
        } else {
            lock.lock();
        }
        progress_.notify_all();  // a reader stepping aside sees that its turn is over
        return lock;
    }

    // A write that could not even have the lock within its time-out fails as one that the
    // socket held up, and so does every later write.
    [[nodiscard]] Result<> lockTimedOut() {
        lockTimedOut_ = true;
        return fail(ErrorKind::transport, writeTimedOutText());
    }

    // Called by the reader between pumps, holding the lock.
    void letOthersIn(std::unique_lock<DeadlineLock>& lock) {
        if (mutex_.waiting() == 0) return;
        progress_.wait_for(lock, handoffWait, [&] { return mutex_.waiting() == 0 || closed_; });
    }

    // Nothing more goes out after this; the codec stops queueing pongs, so none pile up.
    void failSending(Error error) {
        sendFailure_ = std::move(error);
        wslay_event_shutdown_write(codec_);
        progress_.notify_all();
    }

    // A masked close frame straight into the outbox, behind whole frames only. The reason is cut
    // to fit the 125-byte control frame limit.
    void appendCloseFrame(int code, std::string_view reason) {
        std::string payload;
        if (code != 1005) {
            payload += static_cast<char>((code >> 8) & 0xff);
            payload += static_cast<char>(code & 0xff);
            payload += reason.substr(0, 123);
        }
        std::array<unsigned char, 4> mask{};
        (void)fillRandomBytes(mask.data(), mask.size());
        std::string frame;
        frame += static_cast<char>(0x88);
        frame += static_cast<char>(0x80 | payload.size());
        frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        for (size_t i = 0; i < payload.size(); ++i)
            frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        outbox_ += frame;
        queuedBytes_ += frame.size();
        ownCloseSent_ = true;
        wslay_event_shutdown_write(codec_);  // no pong may follow our close frame
    }

    bool hasUnsent() const { return outboxHead_ < outbox_.size() && !sendFailure_ && !closed_; }

    // Hands the outbox to the socket until it is empty or curl says "again". True on progress.
    bool trySend() {
        bool progressed = false;
        while (hasUnsent()) {
            // The length only grows between retries, as a retried TLS write requires.
            size_t length = std::min(outbox_.size() - outboxHead_, sendChunk);
            size_t sent = 0;
            curlErrors_[0] = '\0';
            CURLcode status =
                curl_easy_send(handle_.get(), outbox_.data() + outboxHead_, length, &sent);
            if (status == CURLE_AGAIN) break;
            if (status != CURLE_OK) {
                failSending(
                    Error(ErrorKind::transport, net::curlErrorText(curlErrors_.data(), status)));
                break;
            }
            outboxHead_ += sent;
            sentBytes_ += sent;
            progressed = progressed || sent > 0;
        }
        if (outboxHead_ == outbox_.size()) {
            outbox_.clear();
            outboxHead_ = 0;
            if (outbox_.capacity() > retainedOutbox)
                outbox_.shrink_to_fit();  // no memory kept from a big message
        } else if (outboxHead_ > sendChunk && outboxHead_ > outbox_.size() / 2) {
            outbox_.erase(0, outboxHead_);
            outboxHead_ = 0;
        }
        if (progressed || sendFailure_) progress_.notify_all();
        return progressed;
    }

    // Waits until the outbox has passed `target` (the end of the caller's own frames). One
    // waiting thread polls the socket; the others wait for its progress.
    // A peer that stops reading cannot hold a writer (and the write lock above it) for good:
    // past the write's deadline the write fails, and so does every later one.
    [[nodiscard]] Result<> flushUntil(std::unique_lock<DeadlineLock>& lock, uint64_t target,
                                      Clock::time_point deadline) {
        bool stalled = false;
        for (;;) {
            if (!closed_ && !sendFailure_) trySend();
            if (sentBytes_ >= target) return {};
            if (closed_) return fail(ErrorKind::closed, std::string(closedText));
            if (sendFailure_) return fail(*sendFailure_);
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                failSending(Error(ErrorKind::transport, writeTimedOutText()));
                return fail(*sendFailure_);
            }
            if (pollerActive_) {
                progress_.wait_until(lock, deadline);
                continue;
            }
            pollerActive_ = true;
            std::array<pollfd, 2> fds{
                {{socket_, static_cast<short>(stalled ? 0 : POLLOUT), 0}, {wakeFd_, POLLIN, 0}}};
            lock.unlock();
            const int waitMs =
                static_cast<int>(std::min<long long>(stalled ? 10 : left, 3'600'000));
            int ready = ::poll(fds.data(), fds.size(), waitMs);
            lock.lock();
            pollerActive_ = false;
            progress_.notify_all();
            if (ready > 0 && (fds[0].revents & POLLOUT) != 0 && !closed_ && !sendFailure_) {
                stalled = !trySend() && sentBytes_ < target;
            } else {
                stalled = false;
            }
        }
    }

    DeadlineLock mutex_;  // every curl and wslay call of this connection runs under it
    std::condition_variable_any progress_;
    std::atomic<bool> lockTimedOut_{false};
    CurlHandle handle_;
    int socket_;
    int wakeFd_;  // readable once close() ran, so no wait outlives the connection
    bool deflate_;
    std::chrono::milliseconds writeTimeout_;
    wslay_event_context_ptr codec_ = nullptr;
    std::array<char, CURL_ERROR_SIZE> curlErrors_{};
    std::atomic<bool> closed_{false};  // set by close() ahead of its lock

    // Receiving.
    FrameGuard guard_;
    std::string firstBytes_;
    std::string staged_;  // bytes passed by the guard, waiting for the codec
    size_t stagedBegin_ = 0, stagedEnd_ = 0;
    bool drained_ = false;  // curl said "again" and the socket has not been readable since
    size_t fedThisPump_ = 0;
    bool eof_ = false;
    std::optional<std::string> receiveError_;
    std::optional<FrameViolation> codecViolation_;  // found while decoding a whole message
    // Refilled only once empty, so it holds at most the message that ended a pump and the few
    // that the codec's 4 KiB look-ahead completed beside it.
    std::deque<WebSocketMessage> inbox_;
    std::optional<Error> failure_;  // ends reading: the peer's close, EOF, violation, socket error

    // Sending: whole frames in order; queuedBytes_ and sentBytes_ count since the start.
    std::string outbox_;
    size_t outboxHead_ = 0;
    uint64_t queuedBytes_ = 0, sentBytes_ = 0;
    uint64_t ownWritesEnd_ = 0;  // queuedBytes_ after the caller's last frame
    bool pollerActive_ = false;
    bool ownCloseSent_ = false;
    bool heldPongFlood_ = false;  // reading ended at the cap of unsent pongs  // after our close
                                  // frame nothing more goes out
    std::optional<Error> sendFailure_;
};

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> startWebSocketConnection(
    EstablishedConnection established) {
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return fail(ErrorKind::io, std::string("eventfd: ") + std::strerror(errno));
    auto connection = std::make_unique<CurlWebSocket>(std::move(established), wakeFd);
    PINGBOT_TRY(connection->startCodec());
    return std::unique_ptr<WebSocketConnection>(std::move(connection));
}

}  // namespace pingbot::websocket
