#pragma once
// How many malloc arenas the process may have. Every gateway connection starts threads of its
// own and every handler call runs on a new thread; glibc lets threads open up to eight arenas
// per core, and what was freed in an arena stays with it, so without a bound the bot's own
// (anonymous) memory creeps up with each reconnection until every arena exists.

namespace pingbot::app {

// Caps the arenas at two (the main one and one for the other threads), unless the operator set
// MALLOC_ARENA_MAX. Called first in main, before any thread exists.
void limitMallocArenas();

}  // namespace pingbot::app
