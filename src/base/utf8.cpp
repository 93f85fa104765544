#include "base/utf8.hpp"

#include <cstdint>

namespace pingbot::base {

bool isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        size_t extra = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1, point = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2, point = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3, point = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= bytes.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and points beyond U+10FFFF.
        if ((extra == 2 && point < 0x800) ||
            (extra == 3 && (point < 0x10000 || point > 0x10ffff)) ||
            (point >= 0xd800 && point <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace pingbot::base
