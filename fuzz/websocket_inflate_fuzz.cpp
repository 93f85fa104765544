// Inflation of compressed messages, on garbage and on valid streams that the input then damages:
// permessage-deflate's raw DEFLATE messages and the gateway's zlib streams, each bounded. What
// comes out never passes the bound, and an undamaged stream gives back exactly what went in.
//
// Input: a mode byte; a bound byte for the modes with a small bound; for the modes that compress
// here also damage as a count byte with (offset, xor) byte pairs; then the bytes themselves.

#include <fmt/format.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "websocket/websocket_connection.hpp"
#include "websocket/websocket_inflate.hpp"

namespace {

using pingbot::fuzz::broken;
using pingbot::fuzz::FuzzInput;
using namespace pingbot::websocket;

// A compressor kept for the whole run: making one costs far more than a small message.
class Compressor {
  public:
    explicit Compressor(bool raw) : raw_(raw) {
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS,
                         8, Z_DEFAULT_STRATEGY) != Z_OK)
            broken("no deflate stream");
    }

    // `text` compressed as a sender does: raw DEFLATE flushed and without its empty closing
    // block (permessage-deflate), or one whole zlib stream (the gateway).
    std::string compressed(std::string_view text) {
        deflateReset(&stream_);
        std::string out(deflateBound(&stream_, text.size()) + 16, '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream_.avail_in = static_cast<uInt>(text.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&stream_, raw_ ? Z_SYNC_FLUSH : Z_FINISH) == Z_STREAM_ERROR)
            broken("deflate failed");
        out.resize(out.size() - stream_.avail_out);
        if (raw_ && out.ends_with(std::string_view("\0\0\xff\xff", 4))) out.resize(out.size() - 4);
        return out;
    }

  private:
    bool raw_;
    z_stream stream_{};
};

std::string compressed(std::string_view text, bool raw) {
    static Compressor rawCompressor(true);
    static Compressor zlibCompressor(false);
    return (raw ? rawCompressor : zlibCompressor).compressed(text);
}

// Applies (offset, xor) pairs from the input; true when any byte changed.
bool damage(std::string& bytes, FuzzInput& input) {
    bool changed = false;
    for (int count = input.byte() % 4; count > 0 && !bytes.empty(); --count) {
        const size_t offset = input.byte() * bytes.size() / 256;
        const uint8_t flip = input.byte();
        bytes[offset] = static_cast<char>(bytes[offset] ^ flip);
        changed = changed || flip != 0;
    }
    return changed;
}

Inflated inflateZlib(std::string_view bytes, std::string_view tail, uint64_t maxBytes) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) broken("no inflate stream");
    Inflated inflated = inflateBounded(stream, bytes, tail, maxBytes);
    inflateEnd(&stream);
    return inflated;
}

// With the connection's own bound of 16 MiB, or with a small one. Inputs of a few KiB inflate to
// a few MiB at most, so runs stay short: that the bound holds at 16 MiB itself is a unit test.
void garbageRaw(std::string_view bytes, uint64_t bound) {
    const auto inflated = inflateMessage(bytes, bound);
    if (inflated && inflated->size() > bound) broken("output over the bound");
    if (!inflated && !inflated.error().text.starts_with("invalid compressed message: ") &&
        inflated.error().text != fmt::format("compressed message longer than {} bytes", bound))
        broken("a refusal with another text");
}

void garbageZlib(FuzzInput& input) {
    const uint64_t bound = input.byte() * 64;
    const std::string_view bytes = input.rest();
    const size_t split = bytes.empty() ? 0 : input.byte() % bytes.size();
    const Inflated inflated = inflateZlib(bytes.substr(0, split), bytes.substr(split), bound);
    if (inflated.bytes.size() > bound) broken("output over the bound");
}

// A stream made here from the input's text, with a bound near the text's length.
void damagedStream(FuzzInput& input, bool raw) {
    const int boundChoice = input.byte() % 3;  // the length less one, the length, or roomy
    FuzzInput steering = input;                // the damage, read by damage() below
    (void)input.bytes(2 * (input.byte() % 4));
    const std::string text(input.rest());
    std::string stream = compressed(text, raw);
    const bool damaged = damage(stream, steering);
    const uint64_t bound = boundChoice == 0   ? (text.empty() ? 0 : text.size() - 1)
                           : boundChoice == 1 ? text.size()
                                              : maxIncomingMessageBytes;
    if (raw) {
        const auto inflated = inflateMessage(stream, bound);
        if (inflated && inflated->size() > bound) broken("output over the bound");
        if (!damaged && bound >= text.size() && (!inflated || *inflated != text))
            broken("an undamaged message does not inflate to its text");
        if (!damaged && bound < text.size() && inflated) broken("a message over the bound passed");
    } else {
        const Inflated inflated = inflateZlib(stream, {}, bound);
        if (inflated.bytes.size() > bound) broken("output over the bound");
        if (!damaged && bound >= text.size() &&
            (inflated.end != InflateEnd::streamEnd || inflated.bytes != text))
            broken("an undamaged stream does not inflate to its text");
        if (!damaged && bound < text.size() && inflated.end != InflateEnd::tooLong)
            broken("a stream over the bound was not stopped");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    switch (input.byte() % 5) {
        case 0:
            garbageRaw(input.rest(), maxIncomingMessageBytes);
            break;
        case 4: {
            const uint64_t bound = input.byte() * 256;
            garbageRaw(input.rest(), bound);
            break;
        }
        case 1:
            garbageZlib(input);
            break;
        case 2:
            damagedStream(input, true);
            break;
        case 3:
            damagedStream(input, false);
            break;
    }
    return 0;
}
