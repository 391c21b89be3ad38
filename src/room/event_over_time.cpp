/*
 * Keeps a list of (code, key) requests with the tick of their registration, until Cancel removes
 * one or Step finds it too old. Register returns the entry already there instead of adding a
 * second, so Cancel can stop at its first match. Expiry is noticed only when Step runs;
 * TimeoutText then builds the message for the callback, if one is set.
 */
#include "room/event_over_time.h"

namespace vel {

int TEventOverTime::Register(int32_t code, int32_t key) {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].code == code && entries_[i].key == key) return int(i);
    entries_.push_back({code, key, clock_.tickMs()});
    return int(entries_.size()) - 1;
}

void TEventOverTime::Cancel(int32_t code, int32_t key) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].code == code && entries_[i].key == key) {
            entries_.erase(entries_.begin() + long(i));
            return;
        }
    }
}

bool TEventOverTime::Pending(int32_t code, int32_t key) const {
    for (const auto& e : entries_)
        if (e.code == code && e.key == key) return true;
    return false;
}

void TEventOverTime::Step() {
    const uint32_t now = clock_.tickMs();
    for (size_t i = entries_.size(); i-- > 0;) {
        if (tickDiff(now, entries_[i].tick) <= 9999) continue;
        // Copied and erased before the report, so a callback that registers the same pair again
        // gets a fresh entry with a new time.
        Entry e = entries_[i];
        entries_.erase(entries_.begin() + long(i));
        if (report_) report_(TimeoutText(e.code, e.key));
    }
}

std::string TEventOverTime::TimeoutText(int32_t code, int32_t key) {
    const std::string id = std::to_string(key);
    std::string middle;
    switch (code) {
    case 19001: middle = "查看用户(" + id + ")信息失败!"; break;
    case 19003: middle = "踢用户(" + id + ")出房间时失败!"; break;
    case 19009: middle = "查看用户(" + id + ")IP失败！"; break;
    case 20020: middle = "给用户(" + id + ")送礼失败!"; break;
    case 20030: middle = "兑换礼品不成功!"; break;
    case 20091: middle = "打开用户(" + id + ")私麦失败!"; break;
    case 30001: middle = "请求上麦无应答!"; break;
    default: break; // 19111, 20022 and any other code: the fixed parts alone
    }
    return "网络超时!" + middle + "请稍候再试!";
}

} // namespace vel
