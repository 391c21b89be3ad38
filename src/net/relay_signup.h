#pragma once
// Sign-up with a media relay, the part the sending and the receiving clients share: the
// state (0 idle, 1 registering, 2 registered, 3 refused, 4 no answer) and the schedule.
// The registration goes out at begin() and on every 2000 ms step up to 10 more times; the
// 11th step without an answer gives up. An accepted client may keep a refresh period (the
// receiver repeats its subscription). The owner calls everything under its own lock;
// state() and registered() may be read from any thread.
#include <atomic>
#include <cstdint>

namespace vel {

class RelaySignup {
public:
    enum State : int { kIdle = 0, kRegistering = 1, kRegistered = 2, kRefused = 3, kNoAnswer = 4 };
    static constexpr uint32_t kRegisterIntervalMs = 2000;
    static constexpr int kMaxRetries = 10;

    // What a timer step asks the owner to do.
    enum class Step { Wait, Resend, GiveUp, Refresh };

    // Registering from now on; the owner sends the first registration.
    void begin(uint32_t now);
    // No answer: the timer stops (also when the socket could not be opened).
    void giveUp();
    // Back to idle, not registered, no timer.
    void stop();
    // The owner's timer step at tick now.
    Step step(uint32_t now);
    // Accepted: registered; the timer then runs every refreshMs, or stops when 0.
    void accept(uint32_t now, uint32_t refreshMs = 0);
    // Refused: true (the owner closes its socket) unless already registered, which a
    // later refusal does not undo.
    bool refuse();

    int state() const { return state_; }
    bool registered() const { return registered_; }
    int tries() const { return tries_; }

private:
    std::atomic<int> state_{kIdle};
    std::atomic<bool> registered_{false};
    bool timerOn_ = false;
    uint32_t interval_ = kRegisterIntervalMs;
    uint32_t timerStart_ = 0;
    int tries_ = 0;
};

} // namespace vel
