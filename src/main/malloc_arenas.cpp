#include "main/malloc_arenas.hpp"

#include <malloc.h>

#include <cstdlib>

namespace pingbot::app {

void limitMallocArenas() {
    // The bot's threads allocate little and seldom at once: contention on two arenas costs
    // nothing measurable.
    constexpr int arenas = 2;
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, arenas);
}

}  // namespace pingbot::app
