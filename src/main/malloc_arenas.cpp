#include "main/malloc_arenas.hpp"

#include <malloc.h>

#include <cstdlib>

namespace pingbot::app {

void limitMallocArenas() {
    // The bot's threads allocate little and seldom at once: contention on two arenas costs
    // nothing measurable.
    constexpr int arenas = 2;
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, arenas);
    // Blocks of 256 KiB and more (a big message, a flood's buffers) go straight back to the system
    // when freed. Left to itself glibc raises this threshold after each such free, and the heap
    // then keeps tens of MiB after a run of big messages.
    constexpr int mappedFrom = 256 << 10;
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr)
        (void)mallopt(M_MMAP_THRESHOLD, mappedFrom);
}

}  // namespace pingbot::app
