/*
 * Builds the HTML of chat-view lines, reads clicks on the internal links in them, and models a
 * view that empties itself at its line limit. A line is assembled from up to seven parts that
 * enter as ready HTML, so plain text has to pass through plainText or attrText first; build
 * escapes only the line kind and the link targets. Links make a round trip: linkValue and
 * linkTarget put a prefix and a number into an anchor, and parseLinkClick takes them apart again
 * using the same prefix table.
 */
#include "chat/chat_html.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <cstdio>

namespace vel {

// The views point at string literals, so they stay valid. parseLinkClick compares with these same
// texts, colon included, so changing one also changes which clicks are recognised.
std::string_view linkPrefix(LinkKind kind) {
    switch (kind) {
    case LinkKind::UserInfo: return "UserInfo:";
    case LinkKind::PlayFlash: return "PlayFlash:";
    case LinkKind::RoomID: return "RoomID:";
    case LinkKind::Pay: return "Pay:";
    case LinkKind::PriMic: return "PriMic:";
    case LinkKind::Welcome: return "Welcome:";
    case LinkKind::None: break;
    }
    return "";
}

std::string linkValue(LinkKind kind, int64_t number) {
    return std::string(linkPrefix(kind)) + std::to_string(number);
}

std::string linkTarget(std::string_view value) { return "link[" + std::string(value) + "]"; }

namespace {

void span(std::string& out, int n, std::string_view text, std::string_view link) {
    // An empty part leaves no span, and its link is dropped with it.
    if (text.empty()) return;
    out += "<span class=\"part";
    out += static_cast<char>('0' + n);
    out += "\">";
    if (!link.empty()) {
        // Link values are ours or come from a horn record; quote them so a stray quote cannot
        // leave the attribute.
        out += "<a href=\"" + attrText(linkTarget(link)) + "\">";
        out += text;
        out += "</a>";
    } else {
        out += text;
    }
    out += "</span>";
}

std::string build(std::string_view kind, const LineParts& p, bool withBreak) {
    const std::string_view l2 = trimBlanks(p.link2);
    const std::string_view l4 = trimBlanks(p.link4);
    std::string out = "<div class=\"" + attrText(kind) + "\">";
    span(out, 1, p.part1, {});
    span(out, 2, p.part2, l2);
    span(out, 3, p.part3, {});
    span(out, 4, p.part4, l4);
    span(out, 5, p.part5, {});
    span(out, 6, p.part6, {});
    span(out, 7, p.part7, {});
    if (withBreak) out += "<BR>";
    out += "</div>";
    return out;
}

// Days-since-1899 fraction to hours, minutes and seconds of the day.
void timeOfDay(DelphiTime t, int& h, int& m, int& s) {
    // Dropping the sign after the whole days are removed lets dates before the epoch work: -1.25
    // leaves 0.25, which is 6:00:00. NaN and infinity become midnight.
    double frac = std::fabs(t - std::trunc(t));
    if (!std::isfinite(frac)) frac = 0;
    long long ms = std::llround(frac * 86400000.0);
    // Rounding to milliseconds can reach a full day when the fraction is just below 1; the clamp
    // then gives 23:59:59 instead of 24:00:00.
    if (ms >= 86400000LL) ms = 86400000LL - 1;
    long long secs = ms / 1000;
    h = static_cast<int>(secs / 3600);
    m = static_cast<int>(secs / 60 % 60);
    s = static_cast<int>(secs % 60);
}

std::optional<int32_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int32_t v = 0;
    const char* b = s.data();
    const char* e = b + s.size();
    // from_chars accepts a minus sign but no plus sign, so a leading plus is stepped over here.
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v, 10);
    // The whole text must be one number in the int32 range: "12a", "+" and "3000000000" all give
    // nullopt.
    if (r.ec != std::errc() || r.ptr != e || b == e) return std::nullopt;
    return v;
}

} // namespace

std::string BuildLine(std::string_view kind, const LineParts& parts) { return build(kind, parts, false); }
std::string BuildLineWithBreak(std::string_view kind, const LineParts& parts) { return build(kind, parts, true); }

std::string plainText(std::string_view text) {
    const std::string stripped = stripTags(text);
    std::string out;
    out.reserve(stripped.size());
    for (char c : stripped) {
        if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    return out;
}

std::string attrText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string userLabel(std::string_view nick, int32_t id) { return plainText(nick) + "(" + std::to_string(id) + ")"; }

std::string roomLink(int32_t room) {
    return "<a href=\"" + linkTarget(linkValue(LinkKind::RoomID, room)) + "\">【" + std::to_string(room) + "房间】</a>";
}

std::string pictureTag(std::string_view path) { return "<img src=\"" + attrText(path) + "\">"; }

std::string castlePictureTag(std::string_view path) { return "<img src = \"" + attrText(path) + "\">"; }

std::string timeText(DelphiTime t) {
    int h, m, s;
    timeOfDay(t, h, m, s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%d:%02d:%02d)", h, m, s);
    return buf;
}

std::string sealTimeText(DelphiTime t) {
    int h, m, s;
    timeOfDay(t, h, m, s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%02d:%02d:%02d)", h, m, s);
    return buf;
}

LinkClick parseLinkClick(std::string_view url, int32_t localUserId,
                         const std::function<std::string(int32_t)>& nickOf) {
    LinkClick c;
    if (trimBlanks(url) == "about:blank") {
        c.action = LinkClick::Action::Proceed;
        return c;
    }
    const std::string u = replaceAll(url, "about:", "");
    const size_t at = u.find("link[");
    std::string token;
    if (at != std::string::npos) {
        const size_t start = at + 5;
        const size_t close = u.find(']', start);
        // Without a closing bracket the rest of the address is the token.
        token = u.substr(start, close == std::string::npos ? std::string::npos : close - start);
    }
    if (token.empty()) return c; // ordinary link: not ours to handle
    c.cancel = true;
    c.action = LinkClick::Action::None;

    std::string_view prefix, value = token;
    const size_t colon = token.find(':');
    if (colon != std::string::npos) {
        // The colon stays in the prefix because the texts of linkPrefix end in one.
        prefix = trimBlanks(std::string_view(token).substr(0, colon + 1));
        value = std::string_view(token).substr(colon + 1);
    }
    value = trimBlanks(value);
    c.kind = LinkKind::None;
    // The bound leaves out None. A missing or unknown prefix keeps kind None, which is handled
    // like UserInfo below, so "link[10023]" selects user 10023.
    for (int k = 0; k < 6; ++k)
        if (!prefix.empty() && prefix == linkPrefix(static_cast<LinkKind>(k))) c.kind = static_cast<LinkKind>(k);

    const auto id = decimal(value);
    if (!id) return c; // not a number: nothing is raised
    c.id = *id;
    switch (c.kind) {
    case LinkKind::UserInfo:
    case LinkKind::None:
        // The local user and ID -1 cannot be selected; the navigation is still cancelled.
        if (c.id == -1 || c.id == localUserId) return c;
        c.nick = c.id == 0 ? std::string("大家") : (nickOf ? nickOf(c.id) : std::string());
        c.nick = replaceAll(c.nick, "%20", " ");
        c.action = LinkClick::Action::SelectUser;
        c.operatePop = c.id != 0;
        break;
    case LinkKind::RoomID: c.action = LinkClick::Action::ClickInRoom; break;
    case LinkKind::PriMic:
        if (c.id != -1 && c.id != localUserId) c.action = LinkClick::Action::ReqVideo;
        break;
    case LinkKind::Welcome: c.action = LinkClick::Action::ClickWelcome; break;
    case LinkKind::PlayFlash:
    case LinkKind::Pay: break;
    }
    return c;
}

bool ChatLog::AddHtml(std::string html) {
    if (html.empty()) return false;
    bool cleared = false;
    if (maxRow_ > 0 && counter_ >= maxRow_) {
        lines_.clear();
        counter_ = 0;
        cleared = true;
    }
    lines_.push_back(std::move(html));
    // The counter stops at 65535 instead of wrapping to 0, which matters when no limit is set.
    if (counter_ < UINT16_MAX) ++counter_;
    return cleared;
}

} // namespace vel
