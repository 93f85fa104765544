#pragma once
// Random bytes for the WebSocket's keys and masks, straight from the kernel: no generator of our
// own to seed, which spares the start-up the cost of starting one.

#include <cstddef>

namespace pingbot::websocket {

// Fills `length` bytes at `buffer`. False when the kernel gave none (the bytes are then left as
// they were, at least in part).
[[nodiscard]] bool fillRandomBytes(unsigned char* buffer, size_t length);

}  // namespace pingbot::websocket
