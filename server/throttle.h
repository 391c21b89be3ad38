#pragma once
// Throttling of failed password checks (hall sign-in and the hall page's check), by
// source address, by account and address, and by account. A key that failed more often
// than it may waits before its next check, the wait doubling with each further failure
// up to a ceiling; attempts during the wait are refused without a check. An account
// attacked from many addresses holds back only addresses that never signed in to it,
// so the owner keeps signing in from his own address during a flood.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace vel::server {

struct ThrottleSettings {
    // Failures after which every further check waits:
    uint32_t freePerAddress = 20;      // from one address (any account)
    uint32_t freePerPair = 5;          // of one account from one address
    uint32_t freePerAccount = 50;      // of one account from every address
    uint32_t firstWaitMs = 1000;       // then 2, 4, 8 ... seconds
    uint32_t longestWaitMs = 300000;
    uint32_t forgetMs = 3600000;       // a key quiet this long starts afresh
    uint32_t refusalSpacingMs = 1000;  // at most one refusal text per address this often
    size_t maxKeys = 100000;           // memory bound; the stalest keys go first
};

class SignInThrottle {
public:
    explicit SignInThrottle(ThrottleSettings s = {}) : s_(s) {}

    // How long this attempt must still wait (0: check the password).
    uint32_t waitMs(int32_t account, uint32_t addr, uint32_t now) const;
    void failed(int32_t account, uint32_t addr, uint32_t now);
    void succeeded(int32_t account, uint32_t addr, uint32_t now);
    // Whether a refused attempt from addr may be told so now (refusals are spaced so a
    // forged address cannot draw a stream of them); notes the refusal when it may.
    bool mayTellRefusal(uint32_t addr, uint32_t now);
    size_t keys() const { return entries_.size(); }

private:
    struct Entry {
        uint32_t failures = 0;
        uint32_t last = 0;       // last failure (or refusal told)
        uint32_t until = 0;      // no check before this tick
        bool waiting = false;
        uint32_t lastRefusal = 0;
        bool refused = false;
    };
    // Kind 0: address; 1: account and address; 2: account.
    using Key = std::pair<uint8_t, uint64_t>;
    static Key addressKey(uint32_t addr) { return {0, addr}; }
    static Key pairKey(int32_t account, uint32_t addr) { return {1, uint64_t(uint32_t(account)) << 32 | addr}; }
    static Key accountKey(int32_t account) { return {2, uint32_t(account)}; }

    uint32_t wait(const Key& k, uint32_t now) const;
    void fail(const Key& k, uint32_t freeFailures, uint32_t now);
    void prune(uint32_t now);

    ThrottleSettings s_;
    std::map<Key, Entry> entries_;
    std::set<std::pair<int32_t, uint32_t>> known_; // (account, address) that signed in
};

} // namespace vel::server
