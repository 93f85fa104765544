#pragma once
// Checks the frame headers of the byte stream a server sends, ahead of the frame codec, so that
// a framing violation is caught at its first byte and named precisely: bytes pass only up to
// the violation, so the codec never acts on a bad frame. Close frames stop here too: the guard
// reads and checks them itself, so the codec never sees one and never queues an echo.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace pingbot::websocket {

struct PeerClose {
    int code = 1005;  // 1005 when the frame had no payload
    std::string reason;
};

struct FrameViolation {
    std::string text;      // what was wrong, e.g. "unknown opcode 3"
    int closeCode = 1002;  // the close code we answer with
};

class FrameGuard {
  public:
    // `compressedAllowed`: permessage-deflate was negotiated, so RSV1 may mark a message.
    FrameGuard(bool compressedAllowed, uint64_t maxMessageBytes)
        : compressedAllowed_(compressedAllowed), maxMessageBytes_(maxMessageBytes) {}

    // Looks at the next bytes of the stream and returns how many of them may go on to the codec:
    // all, or those before a close frame or before the byte that revealed a violation. Once a
    // close frame has begun, nothing more passes.
    size_t inspect(std::string_view bytes);

    [[nodiscard]] const std::optional<FrameViolation>& violation() const { return violation_; }
    // The peer's close frame, once it has arrived whole and well-formed.
    [[nodiscard]] const std::optional<PeerClose>& peerClose() const { return peerClose_; }
    // A violation or a whole close frame: the stream has ended for the codec.
    [[nodiscard]] bool finished() const { return violation_ || peerClose_; }

  private:
    bool checkFirstTwoBytes();
    bool checkLength();
    void finishFrame();

    bool compressedAllowed_;
    uint64_t maxMessageBytes_;
    std::optional<FrameViolation> violation_;
    std::optional<PeerClose> peerClose_;
    bool holding_ = false;  // a close frame has begun: its bytes stay here

    std::array<unsigned char, 14> header_{};
    size_t headerSize_ = 0;
    size_t headerNeeded_ = 2;
    bool inPayload_ = false;
    uint64_t payloadLeft_ = 0;
    int opcode_ = 0;
    std::string closePayload_;  // a close frame's payload, checked once whole (at most 125 bytes)
    bool messageOpen_ = false;  // a fragmented data message awaits its final frame
    uint64_t messageBytes_ = 0;
};

}  // namespace pingbot::websocket
