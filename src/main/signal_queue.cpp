#include "main/signal_queue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace pingbot::app {

namespace {
int queuePipe[2] = {-1, -1};
std::atomic<int> pendingSignals{0};  // the queue's one slot: 0 when empty, else the value + 1

// Async-signal-safe: one atomic exchange and one write.
void enqueue(int number) {
    int saved = errno;
    int empty = 0;
    if (pendingSignals.compare_exchange_strong(empty, number + 1)) {
        unsigned char byte = static_cast<unsigned char>(number);
        (void)!::write(queuePipe[1], &byte, 1);
    }
    errno = saved;
}

extern "C" void enqueueSignal(int number) { enqueue(number); }
}  // namespace

SignalQueue& SignalQueue::instance() {
    static SignalQueue* queue = [] {
        (void)!::pipe2(queuePipe, O_CLOEXEC);
        return new SignalQueue;
    }();
    return *queue;
}

void SignalQueue::subscribe() {
    static const bool subscribed = [] {
        struct sigaction action {};
        action.sa_handler = enqueueSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        return true;
    }();
    (void)subscribed;
}

void SignalQueue::post(int value) { enqueue(value); }

int SignalQueue::take() {
    unsigned char byte = 0;
    for (;;) {
        // Wait in poll(), not in read(): a signal that interrupts poll() is never restarted, so
        // a handler that a runtime defers to the end of the call (as ThreadSanitizer's does)
        // still runs, while a read() restarted under SA_RESTART would sleep through it.
        pollfd readable{queuePipe[0], POLLIN, 0};
        if (queuePipe[0] >= 0 && ::poll(&readable, 1, -1) < 0 && errno == EINTR) continue;
        ssize_t got = ::read(queuePipe[0], &byte, 1);
        if (got == 1) break;
        if (got < 0 && errno == EINTR) continue;
        // Without a working pipe (it could not be made), watch the queue's slot instead, so a
        // failure here never ends the bot as if a signal had come.
        while (pendingSignals.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        byte = static_cast<unsigned char>(pendingSignals.load() - 1);
        break;
    }
    pendingSignals.store(0);
    return byte;
}

}  // namespace pingbot::app
