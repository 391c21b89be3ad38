/*
 * Keeps the sign-up state and one timer, sends nothing itself, and tells the owner through the
 * results of step() and refuse() what to do.
 */
#include "net/relay_signup.h"

#include "core/clock.h"

namespace vel {

void RelaySignup::begin(uint32_t now) {
    state_ = kRegistering;
    timerOn_ = true;
    interval_ = kRegisterIntervalMs;
    timerStart_ = now;
    tries_ = 0;
}

void RelaySignup::giveUp() {
    timerOn_ = false;
    state_ = kNoAnswer;
}

void RelaySignup::stop() {
    timerOn_ = false;
    state_ = kIdle;
    registered_ = false;
}

RelaySignup::Step RelaySignup::step(uint32_t now) {
    if (!timerOn_ || tickDiff(now, timerStart_) < interval_) return Step::Wait;
    timerStart_ = now;
    if (state_ != kRegistering) return Step::Refresh;
    // With a step every 2000 ms, tries_ reaches 10 at 20000 ms, the last resend; 11 at 22000 ms
    // gives up.
    if (++tries_ <= kMaxRetries) return Step::Resend;
    giveUp();
    return Step::GiveUp;
}

void RelaySignup::accept(uint32_t now, uint32_t refreshMs) {
    state_ = kRegistered;
    registered_ = true;
    timerOn_ = refreshMs != 0;
    interval_ = refreshMs;
    timerStart_ = now;
}

bool RelaySignup::refuse() {
    if (registered_) return false;
    timerOn_ = false;
    state_ = kRefused;
    return true;
}

} // namespace vel
