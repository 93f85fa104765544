/*
 * Inflates compressed data under a limit on the output, so a small input cannot grow without bound
 * in memory. inflateBounded does the work on a stream its caller has set up and reports how it
 * ended; inflateMessage wraps it for one WebSocket message, with a new stream each time, and turns
 * the bad endings into errors.
 */
#include "websocket/websocket_inflate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>

namespace pingbot::websocket {

// The stream must be initialised and still belongs to the caller, who has to end it. On a corrupt
// or too long input the result keeps what was inflated before that point.
Inflated inflateBounded(z_stream& stream, std::string_view input, std::string_view tail,
                        uint64_t maxBytes) {
    Inflated result;
    std::array<char, 16384> chunk{};
    // Feeds one piece, and drains what it gives: false once the inflate has ended either way.
    auto run = [&](std::string_view piece) {
        // zlib's input pointer is not const in its default build, though inflate only reads
        // through it.
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
        for (;;) {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            const int status = inflate(&stream, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible this time, so it is not treated
            // as corruption.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                result.end = InflateEnd::corrupt;
                result.zlibMessage = stream.msg != nullptr ? stream.msg : "";
                return false;
            }
            const size_t produced = chunk.size() - stream.avail_out;
            // Checked before appending, so the result stays within the limit. With maxBytes 20000,
            // a first full chunk of 16384 is kept and a second one would make 32768, which ends as
            // tooLong.
            if (result.bytes.size() + produced > maxBytes) {
                result.end = InflateEnd::tooLong;
                return false;
            }
            result.bytes.append(chunk.data(), produced);
            if (status == Z_STREAM_END) {
                result.end = InflateEnd::streamEnd;
                return false;
            }
            // A full chunk may leave output behind even with no input left: go on until not.
            if (stream.avail_in == 0 && stream.avail_out > 0) return true;
            // Nothing was consumed or produced, so another round would only repeat this one
            // forever.
            if (status == Z_BUF_ERROR && produced == 0) return true;
        }
    };
    // In pieces that fit zlib's 32-bit counters.
    for (size_t offset = 0; offset < input.size();) {
        const size_t piece = std::min<size_t>(input.size() - offset, size_t{1} << 30);
        if (!run(input.substr(offset, piece))) return result;
        offset += piece;
    }
    // The tail completes the input, so it comes after the last piece, and it is the only thing fed
    // when the input is empty.
    if (!tail.empty() && !run(tail)) return result;
    result.end = InflateEnd::inputUsed;
    return result;
}

Result<std::string> inflateMessage(std::string_view compressed, uint64_t maxBytes) {
    z_stream stream{};
    // Negative window bits select raw deflate, without zlib header or checksum, as WebSocket
    // messages carry it. The largest window also accepts data made with a smaller one.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return fail(ErrorKind::parse, "invalid compressed message: no memory");
    // Set up only after a successful init; from here each return path frees the stream's memory.
    std::unique_ptr<z_stream, decltype(&inflateEnd)> owner(&stream, &inflateEnd);
    // The sender removed this empty stored block from the end of the message.
    static constexpr char tail[] = {0x00, 0x00, static_cast<char>(0xff), static_cast<char>(0xff)};
    // The size is passed explicitly because the tail starts with a zero byte: measured as a C
    // string it would be empty.
    Inflated inflated =
        inflateBounded(stream, compressed, std::string_view(tail, sizeof tail), maxBytes);
    switch (inflated.end) {
        case InflateEnd::corrupt:
            return fail(ErrorKind::parse,
                        fmt::format("invalid compressed message: {}", inflated.zlibMessage.empty()
                                                                          ? "inflate failed"
                                                                          : inflated.zlibMessage));
        case InflateEnd::tooLong:
            return fail(ErrorKind::parse,
                        fmt::format("compressed message longer than {} bytes", maxBytes));
        // A message whose last block is marked final ends the stream before the tail is used up,
        // which is as good as running out of input.
        case InflateEnd::streamEnd:
        case InflateEnd::inputUsed:
            break;
    }
    return std::move(inflated.bytes);
}

}  // namespace pingbot::websocket
