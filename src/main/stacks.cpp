#include "main/stacks.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pingbot::app {

namespace {
constexpr size_t kibibyte = 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' frames take more, and ThreadSanitizer keeps some 800 KiB of each thread's state
// in its static TLS, at the top of the thread's stack.
constexpr size_t sanitizerFactor = 4;
#else
constexpr size_t sanitizerFactor = 1;
#endif
}  // namespace

// The deepest paths measured (TLS, compressed messages, a proxy, reconnections, the debug level)
// reach 40 KiB of a thread's stack; the rest is room for what no test reaches, such as the
// resolver's buffers, which grow with the stack up to 64 KiB.
size_t threadStackBytes() { return 512 * kibibyte * sanitizerFactor; }

// The first connection runs on the main thread: 80 KiB measured, arguments and environment
// included, of which the reading of the .env file takes 64 KiB.
size_t mainStackBytes() { return 1024 * kibibyte * sanitizerFactor; }

Result<> prepareStacks() {
    pthread_attr_t defaults;
    if (int failed = pthread_attr_init(&defaults); failed != 0)
        return fail(ErrorKind::plain,
                    std::string("cannot set the threads' stack size, ") + std::strerror(failed));
    int failed = pthread_attr_setstacksize(&defaults, threadStackBytes());
    if (failed == 0) failed = pthread_setattr_default_np(&defaults);
    (void)pthread_attr_destroy(&defaults);
    if (failed != 0)
        return fail(ErrorKind::plain,
                    std::string("cannot set the threads' stack size, ") + std::strerror(failed));

    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) != 0) return {};  // nothing known, nothing to raise
    const rlim_t needed = mainStackBytes();
    if (stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur >= needed) return {};
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < needed) {
        return fail(ErrorKind::plain, "the stack limit (ulimit -s) of " +
                                          std::to_string(stack.rlim_max / kibibyte) +
                                          " KiB is below the " + std::to_string(needed / kibibyte) +
                                          " KiB the bot needs");
    }
    stack.rlim_cur = needed;
    if (setrlimit(RLIMIT_STACK, &stack) != 0)
        return fail(ErrorKind::io,
                    std::string("cannot raise the stack limit, ") + std::strerror(errno));
    return {};
}

}  // namespace pingbot::app
