/*
 * Walks the incoming bytes through a state machine whose state survives between calls, so a frame
 * may be split at any byte. inspect gathers a header, has its first two bytes checked and then its
 * length, counts the payload down and lets finishFrame prepare for the next header. Since all of
 * this rests on stored state, the bytes must be given once each and in stream order. The first
 * violation or complete close frame ends the walk for good.
 */
#include "websocket/websocket_frame_guard.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace pingbot::websocket {

namespace {

constexpr int continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xa;

// Bit 3 of the opcode separates the two kinds: 0x8, 0x9 and 0xa have it, 0x0 to 0x2 do not.
bool isControl(int opcode) { return (opcode & 0x8) != 0; }

bool knownOpcode(int opcode) {
    return opcode == continuation || opcode == text || opcode == binary || opcode == close ||
           opcode == ping || opcode == pong;
}

// The codes a peer may put on the wire: RFC 6455's and the registered 1012 to 1014, and the
// ranges for libraries and applications. 1004, 1005, 1006 and 1015 never travel.
bool validCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

// Runs as soon as two bytes are in, before any extended length arrives. Byte 0xc1, for example,
// gives fin set, reserved 4 and opcode 1: the start and end of a compressed text message, accepted
// only if compression was agreed. The first rule broken names the violation.
bool FrameGuard::checkFirstTwoBytes() {
    const bool fin = (header_[0] & 0x80) != 0;
    const int reserved = (header_[0] >> 4) & 0x7;
    opcode_ = header_[0] & 0x0f;
    const bool masked = (header_[1] & 0x80) != 0;
    const int shortLength = header_[1] & 0x7f;
    std::string wrong;
    if (!knownOpcode(opcode_)) {
        wrong = fmt::format("unknown opcode {}", opcode_);
    } else if (reserved != 0 &&
               !(compressedAllowed_ && reserved == 0x4 && (opcode_ == text || opcode_ == binary))) {
        wrong = fmt::format("reserved bits set in a frame header (RSV {:03b})", reserved);
    } else if (masked) {
        wrong = "masked frame from the server";
    } else if (isControl(opcode_) && !fin) {
        wrong = "fragmented control frame";
    } else if (isControl(opcode_) && shortLength > 125) {
        wrong = "control frame longer than 125 bytes";
    } else if (opcode_ == continuation && !messageOpen_) {
        wrong = "continuation frame without a message to continue";
    } else if ((opcode_ == text || opcode_ == binary) && messageOpen_) {
        wrong = "new data frame before the final frame of the previous message";
    }
    if (!wrong.empty()) {
        violation_ = FrameViolation{std::move(wrong), 1002};
        return false;
    }
    // Lengths up to 125 sit in the second byte; 126 announces two more length bytes and 127 eight
    // more. Masked frames were refused above, so no mask key follows.
    headerNeeded_ = shortLength == 126 ? 4 : shortLength == 127 ? 10 : 2;
    return true;
}

bool FrameGuard::checkLength() {
    uint64_t length = header_[1] & 0x7f;
    if (headerNeeded_ > 2) {
        length = 0;
        // Big-endian: the header 82 7e 01 00 gives (1 << 8) | 0 = 256.
        for (size_t i = 2; i < headerNeeded_; ++i) length = (length << 8) | header_[i];
        if ((headerNeeded_ == 4 && length < 126) || (headerNeeded_ == 10 && length <= 0xffff)) {
            violation_ = FrameViolation{"frame length not in its shortest form", 1002};
            return false;
        }
        if (headerNeeded_ == 10 && (length >> 63) != 0) {
            violation_ = FrameViolation{"frame length beyond 2^63 - 1", 1002};
            return false;
        }
    }
    // Control frames may arrive between the fragments of a message, so they must not count towards
    // its size.
    if (!isControl(opcode_)) {
        // Compares with the room left instead of adding first, because messageBytes_ + length
        // could wrap around for a huge declared length.
        if (length > maxMessageBytes_ - std::min(messageBytes_, maxMessageBytes_)) {
            violation_ =
                FrameViolation{fmt::format("message longer than {} bytes", maxMessageBytes_), 1009};
            return false;
        }
        messageBytes_ += length;
    }
    payloadLeft_ = length;
    return true;
}

// Closes the books on one frame. header_ still holds that frame's first byte here, which is where
// the fin bit is read from.
void FrameGuard::finishFrame() {
    if (opcode_ == close) {
        if (closePayload_.empty()) {
            peerClose_ = PeerClose{};
        } else if (closePayload_.size() == 1) {
            violation_ = FrameViolation{"close frame with a 1-byte payload", 1002};
        } else {
            // Bytes 03 e8 give 3 * 256 + 232 = 1000. The casts matter where char is signed: e8
            // would otherwise turn negative and spoil the code.
            int code = (static_cast<unsigned char>(closePayload_[0]) << 8) |
                       static_cast<unsigned char>(closePayload_[1]);
            std::string_view reason = std::string_view(closePayload_).substr(2);
            if (!validCloseCode(code)) {
                violation_ = FrameViolation{fmt::format("invalid close code {}", code), 1002};
            } else if (!base::isValidUtf8(reason)) {
                violation_ = FrameViolation{"invalid UTF-8 in the close reason", 1007};
            } else {
                peerClose_ = PeerClose{code, std::string(reason)};
            }
        }
        closePayload_.clear();
    } else if (!isControl(opcode_)) {
        // Without fin the message stays open and its byte count carries over to the continuation
        // frames; the final frame resets the count.
        messageOpen_ = (header_[0] & 0x80) == 0;
        if (!messageOpen_) messageBytes_ = 0;
    }
    headerSize_ = 0;
    headerNeeded_ = 2;
    inPayload_ = false;
}

size_t FrameGuard::inspect(std::string_view bytes) {
    if (finished()) return 0;
    // Starts from "everything passes" and is lowered once a close frame begins; if one began in an
    // earlier call, nothing of this piece passes.
    size_t passed = holding_ ? 0 : bytes.size();
    size_t i = 0;
    while (i < bytes.size() && !finished()) {
        if (!inPayload_) {
            // Decided on the first header byte alone, since the second may only come with the next
            // call and the first would by then have gone to the codec.
            if (headerSize_ == 0 && (bytes[i] & 0x0f) == close && !holding_) {
                holding_ = true;
                passed = i;
            }
            header_[headerSize_++] = static_cast<unsigned char>(bytes[i]);
            // The byte at i revealed the violation, so at most the bytes before it pass, and fewer
            // if a close frame began earlier.
            if (headerSize_ == 2 && !checkFirstTwoBytes()) return std::min(passed, i);
            if (headerSize_ >= 2 && headerSize_ == headerNeeded_) {
                if (!checkLength()) return std::min(passed, i);
                inPayload_ = true;
            }
            ++i;
            // A frame without payload has to end here: the payload branch below needs at least one
            // more byte and might not get it in this call.
            if (inPayload_ && payloadLeft_ == 0) finishFrame();
            continue;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, bytes.size() - i));
        if (opcode_ == close) closePayload_.append(bytes.substr(i, take));
        payloadLeft_ -= take;
        i += take;
        if (payloadLeft_ == 0) finishFrame();
    }
    return passed;
}

}  // namespace pingbot::websocket
