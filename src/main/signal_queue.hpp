#pragma once
// A queue of SIGINT and SIGTERM that holds at most one pending signal. Whichever thread the
// kernel picks to run the handler, the signal reaches the waiting thread.

namespace pingbot::app {

class SignalQueue {
public:
    // Subscribes SIGINT and SIGTERM; from then on they no longer have their default effect.
    // The subscription stays until the process ends.
    static SignalQueue& subscribe();

    // Blocks until a signal is pending, takes it out and returns its number. A signal that
    // arrives afterwards lands in the emptied queue; one more than that is dropped.
    int take();

private:
    SignalQueue() = default;
};

}  // namespace pingbot::app
