/*
 * Builds the hall's HTML page and the JSON of room counts from the live room table. hallPageHtml
 * first checks the optional member credentials, then sorts rooms into groups of cards, and last
 * writes the text, with groupHtml, cardHtml and roomPicture nested inside one another. Room names
 * become UTF-8 when a Card is made and are escaped only when written out; doing either twice would
 * garble them. Cards point into the room table, so it must not change while a page is being built.
 */
#include "server/hall_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "core/gbk.h"
#include "server/community.h"

namespace vel::server {
namespace {

// Both kinds of quote are replaced as well, because the result also goes into attribute values
// such as title and data-search.
std::string escapeHtml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

const char* roomTypeName(int16_t type) {
    switch (type) {
    case kMemberRoom: return "会员房间";
    case kAdminRoom: return "管理员房间";
    case kPayingRoom: return "消费房间";
    default: return "普通房间";
    }
}

// "#rrggbb" of a colour given as hue (degrees), saturation and lightness (0..1).
std::string hslHex(double h, double s, double l) {
    // The spread between the strongest and weakest channel: largest at lightness 0.5, zero at
    // black and white.
    const double c = (1 - std::fabs(2 * l - 1)) * s;
    // Picks one of six sectors of 60 degrees. The fmod is needed because roomPicture passes hue +
    // 40, up to 399: 390 wraps to 30 and gives 0.5.
    const double hp = std::fmod(h, 360.0) / 60.0;
    const double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
    double r = 0, g = 0, b = 0;
    if (hp < 1) r = c, g = x;
    else if (hp < 2) r = x, g = c;
    else if (hp < 3) g = c, b = x;
    else if (hp < 4) g = x, b = c;
    else if (hp < 5) r = x, b = c;
    else r = c, b = x;
    // Lifts all channels to the wanted lightness. Hue 0, saturation 0.62 and lightness 0.58 give c
    // = 0.5208, x = 0 and m = 0.3196, so red is 214, green and blue are 81: "#d65151".
    const double m = l - c / 2;
    // Room for "#", six digits and the closing zero, which holds while saturation and lightness
    // stay within 0..1.
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", int(std::lround((r + m) * 255)), int(std::lround((g + m) * 255)),
                  int(std::lround((b + m) * 255)));
    return buf;
}

// The first character of a UTF-8 text (whole, never a part of one), or "#".
std::string firstCharacter(const std::string& s) {
    if (s.empty()) return "#";
    const auto lead = uint8_t(s[0]);
    // The lead byte's high bits give the length: 0xE6 >> 4 is 14, so three bytes. A continuation
    // byte or an invalid lead gives 0.
    const size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    // A character cut off at the end of the text also becomes "#".
    if (n == 0 || n > s.size()) return "#";
    return s.substr(0, n);
}

// The room's picture: a gradient in colours taken from its ID with the first character of
// its name, drawn inline (no file, nothing fetched).
std::string roomPicture(int32_t id, const std::string& name, int serial) {
    // Unsigned arithmetic keeps the hue in 0..359 even for a negative ID. Neighbouring IDs lie 47
    // degrees apart; 1001 gives 47047 % 360 = 247.
    const double hue = double((uint32_t(id) * 47u) % 360u);
    // Gradient ids must be unique in the whole page. The room ID would not do, as a room can
    // appear in the member's group and again in its category.
    std::string gid = "g";
    gid += std::to_string(serial);
    std::string svg = "<svg class=\"pic\" viewBox=\"0 0 160 72\" aria-hidden=\"true\"><defs><linearGradient id=\"";
    svg += gid;
    svg += "\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"";
    svg += hslHex(hue, 0.62, 0.58);
    svg += "\"/><stop offset=\"1\" stop-color=\"";
    svg += hslHex(hue + 40, 0.60, 0.36);
    svg += "\"/></linearGradient></defs><rect width=\"160\" height=\"72\" fill=\"url(#";
    svg += gid;
    svg += ")\"/><circle cx=\"132\" cy=\"14\" r=\"30\" fill=\"#ffffff\" fill-opacity=\"0.12\"/>"
           "<text x=\"80\" y=\"50\" text-anchor=\"middle\" font-size=\"38\" fill=\"#ffffff\">";
    svg += escapeHtml(firstCharacter(name));
    svg += "</text></svg>";
    return svg;
}

struct Card {
    int32_t id = 0;
    std::string name; // UTF-8, not escaped
    // Borrowed from the room table and must be set: cardHtml reads it without a test.
    const Room* room = nullptr;
    std::string mineTag; // "房主", "管理" or "收藏" in the member's group
};

std::string cardHtml(const Card& c, int serial) {
    const std::string id = std::to_string(c.id);
    // For the markup only. roomPicture gets the raw name, since the first character of an escaped
    // "<" would be "&".
    const std::string name = escapeHtml(c.name);
    std::string html = "<a class=\"room\" href=\"velroomid:" + id + ",0\" data-room=\"" + id + "\" data-search=\"" +
                       name + " " + id + "\" title=\"" + name + " (" + id + ")\">" + roomPicture(c.id, c.name, serial) +
                       "<span class=\"name\">" + name + "</span><span class=\"meta\"><span class=\"id\">" + id +
                       "</span>";
    if (!c.mineTag.empty()) html += "<span class=\"tag mine\">" + c.mineTag + "</span>";
    const int16_t type = c.room->info.roomType;
    if (type != kNormalRoom) html += std::string("<span class=\"tag\">") + roomTypeName(type) + "</span>";
    if (!c.room->passwordHash.empty()) html += "<span class=\"tag\">密码房间</span>";
    html += "</span><span class=\"online\">在线 <b data-online=\"" + id + "\">" +
            std::to_string(c.room->members.size()) + "</b>";
    if (c.room->info.maxUsers > 0) html += " / " + std::to_string(c.room->info.maxUsers);
    html += " 人</span></a>\n";
    return html;
}

// serial is taken by reference and goes on counting from one group to the next.
std::string groupHtml(const std::string& title, const std::vector<Card>& cards, int& serial, bool mine = false) {
    std::string html = std::string("<section class=\"group") + (mine ? " mine" : "") + "\"><h2>" + escapeHtml(title) +
                       "<span class=\"count\">" + std::to_string(cards.size()) + " 个房间</span></h2>\n<div class=\"cards\">\n";
    for (const Card& c : cards) html += cardHtml(c, serial++);
    return html + "</div></section>\n";
}

} // namespace

std::string hallPageHtml(Community& community, const std::map<std::string, std::string>& query,
                         uint32_t fromAddr) {
    auto get = [&](const char* key) {
        auto it = query.find(key);
        return it == query.end() ? std::string() : it->second;
    };
    // A missing or non-numeric UserID becomes 0, which fails the range test below and leaves the
    // visitor's view.
    long userId = std::atol(get("UserID").c_str());
    std::string digest = get("password");
    Context& ctx = community.context();

    // Who asks: only a member whose password checks gets his own rooms first.
    std::string state = "未登录（游客浏览）";
    int32_t member = 0;
    // The upper bound keeps the casts to int32_t exact. A digest of another length is neither
    // checked nor counted as a failure.
    if (userId > 0 && userId <= INT32_MAX && digest.size() == 32) {
        const uint32_t now = ctx.now();
        // Asked before the store, so no password is checked during a wait.
        if (ctx.signIns.waitMs(int32_t(userId), fromAddr, now)) {
            state = "密码错误次数过多，请稍后再试";
        } else if (auto account = ctx.store.account(int32_t(userId));
                   account && ctx.store.checkPassword(account->id, digest)) {
            ctx.signIns.succeeded(account->id, fromAddr, now);
            // The password alone opens the member's group; the header names him only if he also
            // has a hall session.
            member = account->id;
            if (community.hall().isSignedIn(account->id))
                state = "已登录：" + escapeHtml(account->nickname) + "(" + std::to_string(account->id) + ")";
        } else {
            // An unknown ID counts as a failure just like a wrong password, and the header text is
            // the same for both.
            ctx.signIns.failed(int32_t(userId), fromAddr, now);
        }
    }

    const auto& rooms = community.rooms().rooms();
    const auto categories = ctx.store.roomCategories();

    // The member's group: rooms he owns or helps to run, then his favourites.
    std::vector<Card> mine;
    // Keeps a favourite that is already listed under the member's own rooms from getting a second
    // card there.
    std::set<int32_t> inMine;
    if (member != 0) {
        for (const auto& [id, room] : rooms) {
            const uint8_t role = community.rooms().roleIn(room, member);
            const bool deputy = std::find(room.info.deputyIds.begin(), room.info.deputyIds.end(), member) !=
                                room.info.deputyIds.end();
            // A deputy named in the room record belongs here even when roleIn gives 0; he gets the
            // same tag as the roles other than 5.
            if (role == 0 && !deputy) continue;
            mine.push_back({id, gbkToUtf8(room.info.name), &room, role == 5 ? "房主" : "管理"});
            inMine.insert(id);
        }
        for (int32_t id : ctx.store.favourites(member)) {
            auto it = rooms.find(id);
            // Favourites whose room is gone are passed over; a failed insert means the card is
            // already there.
            if (it == rooms.end() || !inMine.insert(id).second) continue;
            mine.push_back({id, gbkToUtf8(it->second.info.name), &it->second, "收藏"});
        }
    }

    // Every room in its category (or under its room type), categories in their order.
    struct Group {
        int sort;
        std::string name;
        std::vector<Card> cards;
    };
    std::vector<Group> groups;
    for (const auto& [id, room] : rooms) {
        auto cat = categories.find(id);
        const std::string name = cat != categories.end() ? cat->second.name : roomTypeName(room.info.roomType);
        // Rooms without a category sort by 1000 plus their type, after the categories with smaller
        // sort values.
        const int sort = cat != categories.end() ? cat->second.sort : 1000 + room.info.roomType;
        // Groups are matched by name, so a category named like a room type shares its group, and
        // the first room met sets the sort value.
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name == name; });
        if (g == groups.end()) g = groups.insert(groups.end(), Group{sort, name, {}});
        g->cards.push_back({id, gbkToUtf8(room.info.name), &room, {}});
    }
    // Stable, so groups with equal sort values stay in the order their first rooms were met.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.sort < b.sort; });

    const std::string site = escapeHtml(ctx.store.setting("site_name", "音乐社区"));
    // state goes in as it is: its one outside text, the nickname, was escaped when it was set.
    std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + site +
                       "</title>\n<link rel=\"stylesheet\" href=\"/hall/hall.css\">\n"
                       "<script src=\"/hall/hall.js\" defer></script></head>\n<body data-refresh-seconds=\"5\">\n"
                       "<header class=\"top\"><h1>" + site + "</h1><p class=\"state\">" + state +
                       "</p><input id=\"search\" type=\"search\" placeholder=\"搜索房间名称或号码\" autocomplete=\"off\">"
                       "</header>\n<p id=\"nomatch\" hidden>没有找到符合条件的房间。</p>\n";
    int serial = 0;
    if (!mine.empty()) html += groupHtml("我的房间与收藏", mine, serial, true);
    for (const Group& g : groups) html += groupHtml(g.name, g.cards, serial);
    if (rooms.empty()) html += "<p class=\"empty\">暂时没有房间。</p>\n";
    html += "</body></html>\n";
    return html;
}

std::string hallRoomsJson(Community& community) {
    std::string json = "{\"rooms\":[";
    bool first = true;
    for (const auto& [id, room] : community.rooms().rooms()) {
        if (!first) json += ',';
        first = false;
        json += "{\"id\":" + std::to_string(id) + ",\"online\":" + std::to_string(room.members.size()) +
                ",\"max\":" + std::to_string(room.info.maxUsers) + "}";
    }
    return json + "]}\n";
}

} // namespace vel::server
