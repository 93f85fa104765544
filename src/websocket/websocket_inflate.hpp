#pragma once
// Inflating compressed messages with a bound on what they may grow to. Messages compressed under
// permessage-deflate without context takeover (RFC 7692) are each a raw DEFLATE stream of their
// own, sent without its closing empty block; the gateway's binary messages are each one zlib
// stream. Both run through the one bounded loop below.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pingbot::websocket {

// How one bounded inflate ended.
enum class InflateEnd {
    streamEnd,  // the stream's last block was read (bytes after it are ignored)
    inputUsed,  // all input was taken, the stream has not ended
    corrupt,    // zlib refused the data (zlibMessage says why, when it does)
    tooLong,    // the output would pass the bound
};

struct Inflated {
    InflateEnd end = InflateEnd::inputUsed;
    std::string bytes;        // the output so far
    std::string zlibMessage;  // for corrupt
};

// Runs `stream` (made by inflateInit or inflateInit2) over `input` and then `tail`, producing at
// most `maxBytes`; all output that zlib holds back is drained.
[[nodiscard]] Inflated inflateBounded(z_stream& stream, std::string_view input,
                                      std::string_view tail, uint64_t maxBytes);

// Errors: "invalid compressed message: " + zlib's reason, or "compressed message longer than N
// bytes" once the output passes `maxBytes`.
[[nodiscard]] Result<std::string> inflateMessage(std::string_view compressed, uint64_t maxBytes);

}  // namespace pingbot::websocket
