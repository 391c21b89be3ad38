/*
 * Counts failed sign-ins per key and turns a count that reaches its allowance into a wait. The
 * caller asks waitMs before checking a password, then reports the result through failed or
 * succeeded. Nothing here locks, so calls from several threads need a lock outside.
 */
#include "server/throttle.h"

#include <algorithm>
#include <vector>

#include "core/clock.h"

namespace vel::server {

uint32_t SignInThrottle::wait(const Key& k, uint32_t now) const {
    auto it = entries_.find(k);
    if (it == entries_.end() || !it->second.waiting) return 0;
    const uint32_t left = tickDiff(it->second.until, now);
    // Ticks wrap, so a difference in the upper half of the range means the wait is over: until
    // 5000 at now 6000 gives 4294966296, hence 0.
    return left < 0x80000000u ? left : 0;
}

uint32_t SignInThrottle::waitMs(int32_t account, uint32_t addr, uint32_t now) const {
    uint32_t w = std::max(wait(addressKey(addr), now), wait(pairKey(account, addr), now));
    if (!known_.count({account, addr})) w = std::max(w, wait(accountKey(account), now));
    return w;
}

void SignInThrottle::fail(const Key& k, uint32_t freeFailures, uint32_t now) {
    Entry& e = entries_[k];
    if (e.failures && tickDiff(now, e.last) > s_.forgetMs) e = Entry{};
    ++e.failures;
    e.last = now;
    if (e.failures < freeFailures) return;
    // With 5 free failures and a first wait of 1000 ms, the 5th failure waits 1000, the 6th 2000
    // and the 14th 300000 instead of 512000. The limit of 20 keeps the shift within 64 bits.
    const uint32_t over = std::min<uint32_t>(e.failures - freeFailures, 20);
    const uint64_t w = std::min<uint64_t>(uint64_t(s_.firstWaitMs) << over, s_.longestWaitMs);
    e.until = now + uint32_t(w);
    e.waiting = true;
}

void SignInThrottle::failed(int32_t account, uint32_t addr, uint32_t now) {
    fail(addressKey(addr), s_.freePerAddress, now);
    fail(pairKey(account, addr), s_.freePerPair, now);
    // Failures from an address the account is known at are the owner's typing, not an attack.
    if (!known_.count({account, addr})) fail(accountKey(account), s_.freePerAccount, now);
    if (entries_.size() > s_.maxKeys) prune(now);
}

void SignInThrottle::succeeded(int32_t account, uint32_t addr, uint32_t) {
    // The address and account counts stay, so signing in to one account does not clear failures
    // against others.
    entries_.erase(pairKey(account, addr));
    if (known_.size() >= s_.maxKeys) known_.erase(known_.begin());
    known_.insert({account, addr});
}

bool SignInThrottle::mayTellRefusal(uint32_t addr, uint32_t now) {
    Entry& e = entries_[addressKey(addr)];
    if (e.refused && tickDiff(now, e.lastRefusal) < s_.refusalSpacingMs) return false;
    e.refused = true;
    e.lastRefusal = now;
    return true;
}

// Drops keys quiet past forgetMs, then the stalest half if still too many.
void SignInThrottle::prune(uint32_t now) {
    std::erase_if(entries_, [&](const auto& kv) { return tickDiff(now, kv.second.last) > s_.forgetMs; });
    if (entries_.size() <= s_.maxKeys / 2) return;
    std::vector<uint32_t> ages;
    ages.reserve(entries_.size());
    for (const auto& [k, e] : entries_) ages.push_back(tickDiff(now, e.last));
    auto mid = ages.begin() + ptrdiff_t(ages.size() / 2);
    std::nth_element(ages.begin(), mid, ages.end());
    // Ages 10, 20, 30, 40 give a cut of 30 and leave two keys; ties with the cut go too.
    const uint32_t cut = *mid;
    std::erase_if(entries_, [&](const auto& kv) { return tickDiff(now, kv.second.last) >= cut; });
}

} // namespace vel::server
