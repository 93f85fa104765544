#include "websocket/websocket_inflate.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace pingbot::websocket {

Result<std::string> inflateMessage(std::string_view compressed, uint64_t maxBytes) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return fail(ErrorKind::parse, "invalid compressed message: no memory");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> owner(&stream, &inflateEnd);
    // The sender removed this empty stored block from the end of the message.
    static constexpr std::array<unsigned char, 4> tail = {0x00, 0x00, 0xff, 0xff};
    std::string out;
    std::array<char, 16384> chunk{};
    auto run = [&](const unsigned char* input, size_t size) -> Result<> {
        stream.next_in = const_cast<unsigned char*>(input);
        stream.avail_in = static_cast<uInt>(size);
        while (stream.avail_in > 0) {
            stream.next_out = reinterpret_cast<unsigned char*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            int status = inflate(&stream, Z_SYNC_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                return fail(ErrorKind::parse,
                            fmt::format("invalid compressed message: {}",
                                        stream.msg != nullptr ? stream.msg : "inflate failed"));
            }
            size_t produced = chunk.size() - stream.avail_out;
            if (out.size() + produced > maxBytes) {
                return fail(ErrorKind::parse,
                            fmt::format("compressed message longer than {} bytes", maxBytes));
            }
            out.append(chunk.data(), produced);
            if (status == Z_STREAM_END) break;
            if (status == Z_BUF_ERROR && produced == 0) break;
        }
        return {};
    };
    // Feed in pieces that fit zlib's 32-bit counters.
    const auto* bytes = reinterpret_cast<const unsigned char*>(compressed.data());
    for (size_t offset = 0; offset < compressed.size();) {
        size_t piece = std::min<size_t>(compressed.size() - offset, 1u << 30);
        PINGBOT_TRY(run(bytes + offset, piece));
        offset += piece;
    }
    PINGBOT_TRY(run(tail.data(), tail.size()));
    return out;
}

}  // namespace pingbot::websocket
