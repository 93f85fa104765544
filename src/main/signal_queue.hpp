#pragma once
// A queue of SIGINT and SIGTERM that holds at most one pending signal. Whichever thread the
// kernel picks to run the handler, the signal reaches the waiting thread. Threads of the program
// may put an end of their own into the same slot, so the main thread waits on one thing.

namespace pingbot::app {

class SignalQueue {
  public:
    // What post() puts into the queue: the gateway has refused the bot for good.
    static constexpr int gatewayRefused = 0;

    // The process's queue; it subscribes nothing yet, so signals keep their default effect.
    static SignalQueue& instance();

    // Subscribes SIGINT and SIGTERM; from then on they no longer have their default effect.
    // The subscription stays until the process ends.
    void subscribe();

    // Puts `value` into the queue from any thread (not from a signal handler), unless something
    // is pending already.
    void post(int value);

    // Blocks until a signal or a posted value is pending, takes it out and returns it. A signal
    // that arrives afterwards lands in the emptied queue; one more than that is dropped.
    int take();

  private:
    SignalQueue() = default;
};

}  // namespace pingbot::app
