/*
 * Turns the word form of a rights record into the record itself and joins two such records.
 * parseRights starts from noRights, splits the text at blanks and lets each word change one field,
 * with parseKinds filling the kind sets. One bad word loses the whole text, so a caller gets a
 * full record or nothing. A kind set is a bitmap in which kind k is bit k % 8 of byte k / 8. The
 * eleven sets are named one by one in noRights, parseRights and mergeRights, so a new one has to
 * be added to all three.
 */
#include "server/rights_text.h"

#include <charconv>
#include <string>

#include "core/text.h"

namespace vel::server {
namespace {

proto::KindSet zeroOnly() {
    proto::KindSet s{};
    s[0] = 1;
    return s;
}

// Clears the set before reading, so a repeated word replaces the earlier list instead of adding to
// it. On false the set may be half filled; parseRights then drops the whole record.
bool parseKinds(std::string_view list, proto::KindSet& set) {
    set = {};
    if (list == "*") {
        set.fill(0xFF);
        return true;
    }
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        // The last item has no comma, and emptying the list here is what ends the loop.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        size_t dash = item.find('-');
        long lo = 0, hi = 0;
        if (dash == std::string_view::npos) {
            if (!parseDecimal(item, lo)) return false;
            hi = lo;
        } else if (!parseDecimal(item.substr(0, dash), lo) || !parseDecimal(item.substr(dash + 1), hi)) {
            return false;
        }
        // Keeps the byte index below at 31 or less and refuses a backward range such as 9-3.
        if (lo < 0 || hi > 255 || lo > hi) return false;
        // 15-16 sets bit 7 of byte 1, then bit 0 of byte 2.
        for (long k = lo; k <= hi; ++k) set[size_t(k) / 8] |= uint8_t(1u << (k % 8));
    }
    return true;
}

} // namespace

proto::RightsRecord noRights() {
    proto::RightsRecord r;
    // A zeroed set would be the empty set, which holds the right, so each one needs its bit 0 put
    // in.
    for (proto::KindSet* s : {&r.manageAdmins, &r.manageTempAdmins, &r.blacklist, &r.blockIp, &r.kick,
                              &r.set162, &r.inviteMic, &r.set226, &r.mute, &r.seeHidden, &r.lookUpIp})
        *s = zeroOnly();
    return r;
}

std::optional<proto::RightsRecord> parseRights(std::string_view text) {
    proto::RightsRecord r = noRights();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        std::string_view word = text.substr(i, j - i);
        i = j;
        if (word.empty()) continue;
        size_t eq = word.find('=');
        std::string_view name = word.substr(0, eq);
        // Flags stand alone and the other words need a value: both settings=1 and a bare mics are
        // refused.
        if (eq == std::string_view::npos) {
            if (name == "settings") r.editSettings = 1;
            else if (name == "notice") r.publishNotice = 1;
            else if (name == "queue") r.arrangeQueue = 1;
            else if (name == "mictime") r.addMicTime = 1;
            else if (name == "exchange") r.exchangeGifts = 1;
            else if (name == "video") r.oneToOneVideo = 1;
            else if (name == "flag292") r.flag292 = 1;
            else return std::nullopt;
            continue;
        }
        std::string_view value = word.substr(eq + 1);
        long n = 0;
        if (name == "mics") {
            // The range is checked while the number is still a long; after the cast 256 would pass
            // as 0.
            if (!parseDecimal(value, n) || n < 0 || n > 255) return std::nullopt;
            r.micKinds = uint8_t(n);
            continue;
        }
        if (name == "value357") {
            if (!parseDecimal(value, n) || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
            r.value357 = int32_t(n);
            continue;
        }
        proto::KindSet* set = nullptr;
        if (name == "admins") set = &r.manageAdmins;
        else if (name == "tempadmins") set = &r.manageTempAdmins;
        else if (name == "blacklist") set = &r.blacklist;
        else if (name == "blockip") set = &r.blockIp;
        else if (name == "kick") set = &r.kick;
        else if (name == "set162") set = &r.set162;
        else if (name == "invite") set = &r.inviteMic;
        else if (name == "set226") set = &r.set226;
        else if (name == "mute") set = &r.mute;
        else if (name == "hidden") set = &r.seeHidden;
        else if (name == "lookip") set = &r.lookUpIp;
        else return std::nullopt;
        if (!parseKinds(value, *set)) return std::nullopt;
    }
    return r;
}

proto::RightsRecord mergeRights(const proto::RightsRecord& a, const proto::RightsRecord& b) {
    proto::RightsRecord r = a;
    auto join = [](proto::KindSet& x, const proto::KindSet& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] |= y[i];
    };
    r.editSettings |= b.editSettings;
    r.publishNotice |= b.publishNotice;
    join(r.manageAdmins, b.manageAdmins);
    join(r.manageTempAdmins, b.manageTempAdmins);
    join(r.blacklist, b.blacklist);
    join(r.blockIp, b.blockIp);
    join(r.kick, b.kick);
    join(r.set162, b.set162);
    join(r.inviteMic, b.inviteMic);
    join(r.set226, b.set226);
    r.arrangeQueue |= b.arrangeQueue;
    r.addMicTime |= b.addMicTime;
    join(r.mute, b.mute);
    r.flag292 |= b.flag292;
    join(r.seeHidden, b.seeHidden);
    join(r.lookUpIp, b.lookUpIp);
    r.value357 = std::max(r.value357, b.value357);
    // Joined bit by bit, unlike value357: mics=1 and mics=4 give 5.
    r.micKinds |= b.micKinds;
    r.exchangeGifts |= b.exchangeGifts;
    r.oneToOneVideo |= b.oneToOneVideo;
    for (size_t i = 0; i < r.flags364.size(); ++i) r.flags364[i] |= b.flags364[i];
    return r;
}

} // namespace vel::server
