#pragma once
// TEventOverTime: the room's pending requests. A request still unanswered after 10 s is
// dropped and reported once with a text naming it; nothing is resent.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace vel {

class TEventOverTime {
public:
    using Report = std::function<void(const std::string& textUtf8)>;

    explicit TEventOverTime(const Clock& clock) : clock_(clock) {}

    // Index of the entry (code, key); an existing entry keeps its first time.
    int Register(int32_t code, int32_t key);
    void Cancel(int32_t code, int32_t key);
    // Drops every entry older than 9999 ms, newest first, reporting each.
    void Step();
    void Clear() { entries_.clear(); }
    void SetCallback(Report report) { report_ = std::move(report); }

    int Count() const { return int(entries_.size()); }
    bool Pending(int32_t code, int32_t key) const;

    // "网络超时!" + the request's own text + "请稍候再试!".
    static std::string TimeoutText(int32_t code, int32_t key);

private:
    struct Entry {
        int32_t code;
        int32_t key;
        uint32_t tick;
    };
    const Clock& clock_;
    std::vector<Entry> entries_;
    Report report_;
};

} // namespace vel
