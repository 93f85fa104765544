#include "main/signal_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <csignal>

namespace pingbot::app {

namespace {
int queuePipe[2] = {-1, -1};
std::atomic<int> pendingSignals{0};  // 0 or 1: the queue's one slot

extern "C" void enqueueSignal(int number) {
    int saved = errno;
    int empty = 0;
    if (pendingSignals.compare_exchange_strong(empty, 1)) {
        unsigned char byte = static_cast<unsigned char>(number);
        (void)!::write(queuePipe[1], &byte, 1);
    }
    errno = saved;
}
}  // namespace

SignalQueue& SignalQueue::subscribe() {
    static SignalQueue* queue = [] {
        (void)!::pipe2(queuePipe, O_CLOEXEC);
        struct sigaction action {};
        action.sa_handler = enqueueSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        return new SignalQueue;
    }();
    return *queue;
}

int SignalQueue::take() {
    unsigned char byte = 0;
    for (;;) {
        ssize_t got = ::read(queuePipe[0], &byte, 1);
        if (got == 1) break;
        if (got < 0 && errno == EINTR) continue;
        // Without a working pipe (it could not be made), watch the queue's slot instead, so a
        // failure here never ends the bot as if a signal had come.
        while (pendingSignals.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        byte = 0;
        break;
    }
    pendingSignals.store(0);
    return byte;
}

}  // namespace pingbot::app
