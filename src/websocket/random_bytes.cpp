/*
 * Calls getrandom until the buffer is full, since one call may give fewer bytes than asked.
 */
#include "websocket/random_bytes.hpp"

#include <sys/random.h>

#include <cerrno>

namespace pingbot::websocket {

bool fillRandomBytes(unsigned char* buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = ::getrandom(buffer + filled, length - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before any byte came.
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace pingbot::websocket
