/*
 * Runs one registration attempt at a time from clock ticks, without blocking. submit() checks the
 * form, stores the record and arms the step timer; onTick() then polls the port for an answer and
 * sends the stored record to one server after another. The attempt ends when an answer decodes or
 * when a step finds no server left.
 */
#include "hall/registration.h"

#include <cstdio>

#include "core/gbk.h"
#include "core/text.h"
#include "hall/login.h"
#include "proto/hall.h"

namespace vel {

namespace {
// The due time counts as reached while the wrapped difference lies in the lower half of the 32-bit
// range, so the test holds across a tick counter wrap.
bool reached(uint32_t now, uint32_t due) { return tickDiff(now, due) < 0x80000000u; }
// Moves due to the first multiple of the period after now, dropping missed steps instead of
// catching up. With due 1000, now 5300 and period 2000 the difference 4300 gives 2 + 1 periods, so
// due becomes 7000. Call it only once due is reached.
void advance(uint32_t& due, uint32_t now, uint32_t period) { due += period * (tickDiff(now, due) / period + 1); }
} // namespace

RegistrationSession::RegistrationSession(CommandPort& port, Clock& clock, RegistrationView& view,
                                         std::vector<uint32_t> servers, std::string adapterAddress,
                                         std::string loginInfoPath)
    : port_(port), clock_(clock), view_(view), servers_(std::move(servers)),
      adapterAddress_(std::move(adapterAddress)), loginInfoPath_(std::move(loginInfoPath)) {
    nextQueue_ = clock_.tickMs() + kQueueIntervalMs;
}

// Blank checks use trimmed texts, but the two passwords are compared as typed, so "abc" and "abc "
// do not match. A refusal leaves the stored record and the timer alone.
bool RegistrationSession::submit(const RegistrationForm& f) {
    if (running_) return false;
    if (trimBlanks(f.nickname).empty() || trimBlanks(f.password).empty() || trimBlanks(f.passwordAgain).empty()) {
        view_.showMessage(registration_text::kIncomplete);
        return false;
    }
    if (f.password != f.passwordAgain) {
        view_.showMessage(registration_text::kMismatch);
        return false;
    }
    proto::RegistrationRecord r;
    r.nickname = utf8ToGbk(f.nickname);
    // The same digest the login sends for this password (trimmed), so the number opens.
    r.password = passwordDigest(f.password);
    r.headIndex = f.headIndex;
    r.sex = f.sex;
    r.age = f.age;
    r.country = utf8ToGbk(f.country);
    r.province = utf8ToGbk(f.province);
    r.telephone = utf8ToGbk(f.telephone);
    r.mobile = utf8ToGbk(f.mobile);
    r.email = utf8ToGbk(f.email);
    r.messenger = utf8ToGbk(f.messenger);
    r.note = utf8ToGbk(f.note);
    record_ = std::move(r);
    // Kept as typed because the record holds only the digest, and the view needs the password
    // itself once the number is granted.
    password_ = f.password;
    view_.setRegisterEnabled(false);
    running_ = true;
    count_ = 0;
    nextStep_ = clock_.tickMs() + kStepMs;
    return true;
}

void RegistrationSession::onTick() {
    const uint32_t now = clock_.tickMs();
    // The queue goes first: an answer that is already waiting clears running_, and no further
    // request goes out in the same tick.
    if (reached(now, nextQueue_)) {
        advance(nextQueue_, now, kQueueIntervalMs);
        onQueueTick();
    }
    if (running_ && reached(now, nextStep_)) {
        advance(nextStep_, now, kStepMs);
        onRegistrationTick();
    }
}

// count_ is the index of the next server. With two servers the requests go out at about 2000 and
// 4000 ms after submit(), and the failure is reported at 6000 ms, which leaves the last server one
// full step to answer.
void RegistrationSession::onRegistrationTick() {
    if (!running_) return;
    if (count_ < servers_.size()) {
        record_.adapterAddress = adapterAddress_;
        proto::RegistrationRequest req;
        req.record = record_;
        port_.send(servers_[count_], kPort, req.encode());
        ++count_;
        return;
    }
    running_ = false;
    view_.setRegisterEnabled(true);
    view_.showMessage(registration_text::kFailed);
}

void RegistrationSession::onQueueTick() {
    // Takes at most one packet per call, so a backlog drains over several queue intervals.
    if (auto packet = port_.takeOne()) dispatch(*packet);
}

void RegistrationSession::dispatch(const std::vector<uint8_t>& packet) {
    auto a = proto::RegistrationAnswer::decode(packet);
    // A packet that is no registration answer is dropped and the attempt goes on.
    if (!a) return;
    running_ = false;
    if (a->result == 0) {
        // The new ID is stored before the view is told, so it is already in the recent list when
        // the login window takes over.
        rememberUserId(loginInfoPath_, a->newUserId);
        // The UTF-8 text takes 20 bytes and an int32 at most 11, so 64 leaves room; a longer text
        // would be cut by snprintf.
        char text[64];
        std::snprintf(text, sizeof text, registration_text::kRemember, a->newUserId);
        view_.showMessage(text);
        view_.registered(a->newUserId, password_);
    } else {
        view_.showMessage(registrationRefusalText(a->result));
        view_.setRegisterEnabled(true);
    }
}

// Meant for refusals: 0 would also fall into the default and read as a failure.
const char* registrationRefusalText(int16_t result) {
    switch (result) {
    case registration_result::kHourlyLimit: return registration_text::kFailedHourlyLimit;
    case registration_result::kBadRecord: return registration_text::kFailedBadRecord;
    default: return registration_text::kFailed;
    }
}

} // namespace vel
