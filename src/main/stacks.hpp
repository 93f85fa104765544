#pragma once
// The stacks the bot's threads run on, whatever the process's stack limit ("ulimit -s"): every
// thread started gets a stack of the size the bot's deepest path needs, and the main thread,
// whose stack the limit bounds, gets its limit raised to what it needs.

#include <cstddef>

#include "base/result.hpp"

namespace pingbot::app {

// The stack of each thread the process starts (std::thread, and the libraries' own threads).
[[nodiscard]] size_t threadStackBytes();
// What the main thread's stack limit must allow.
[[nodiscard]] size_t mainStackBytes();

// Sets the stack size of every thread started from now on, and raises the soft stack limit to
// mainStackBytes() if it is lower. Fails when the hard limit forbids that: the main thread would
// run out of stack once it connects.
[[nodiscard]] Result<> prepareStacks();

}  // namespace pingbot::app
