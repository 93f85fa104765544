/*
 * Compresses the text in one call into a buffer sized for the worst case, then cuts it to the
 * length used.
 */
#include "zlib_message.hpp"

#include <zlib.h>

namespace pingbot::sandbox {

std::string zlibMessage(std::string_view text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        // Even empty text compresses to some bytes, so an empty result means failure.
        return {};
    }
    out.resize(size);
    return out;
}

}  // namespace pingbot::sandbox
