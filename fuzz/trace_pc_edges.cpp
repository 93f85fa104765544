// Coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc: every instrumented block calls
// __sanitizer_cov_trace_pc, and each call counts the edge from the previous block to this one
// (both known only by their return address, hashed) in a table of 8-bit counters that libFuzzer
// reads as inline counters. The table has no real program counters behind it, so libFuzzer's
// "cov" figure counts hashed edges, not blocks.
//
// This file is built without coverage hooks and sanitizers, or it would call itself.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr size_t edgeCount = size_t{1} << 16;  // a power of two: edges are masked into it
constexpr size_t edgeMask = edgeCount - 1;

uint8_t edgeCounters[edgeCount];
// libFuzzer wants one (pc, flags) pair per counter; a counter's "pc" is only its number.
uintptr_t edgeTable[2 * edgeCount];
// The previous block of this thread, already shifted so that A->B and B->A differ.
thread_local uintptr_t previousBlock = 0;

struct EdgeRegistration {
    EdgeRegistration() {
        for (size_t i = 0; i < edgeCount; ++i) {
            edgeTable[2 * i] = i + 1;
            edgeTable[2 * i + 1] = 0;
        }
        __sanitizer_cov_8bit_counters_init(edgeCounters, edgeCounters + edgeCount);
        __sanitizer_cov_pcs_init(edgeTable, edgeTable + 2 * edgeCount);
    }
};
EdgeRegistration registration;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    const uintptr_t hash = (pc ^ (pc >> 16)) * 0x9E3779B97F4A7C15ull;  // Fibonacci hashing
    const uintptr_t block = hash >> 40;
    ++edgeCounters[(block ^ previousBlock) & edgeMask];
    previousBlock = (block >> 1) & edgeMask;
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer has no hooks for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
