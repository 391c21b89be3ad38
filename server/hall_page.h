#pragma once
// The hall page that the client embeds: room cards grouped by category, the member's own
// rooms and favourites first, a search box and online counts that the page refreshes from
// a small JSON answer without reloading. Plain functions, so tests need no HTTP.
//
// Every room card is one anchor with the client's room link:
//     <a class="room" href="velroomid:ROOMID,0" data-room="ROOMID" ...>
// i.e. the scheme "velroomid:", the decimal room ID, a comma and the entry mode (always 0).
// Room names and every other text from the database are escaped; the page's script and
// style are separate files under /hall/ so the page can forbid inline script.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vel::server {

class Community;

// UTF-8 HTML of the hall page for these query parameters (UserID, password, IsHide),
// asked from fromAddr (network order; the password check is throttled per address). The
// member's own rooms and favourites are listed first only when his password checks.
std::string hallPageHtml(Community& community, const std::map<std::string, std::string>& query,
                         uint32_t fromAddr = 0);
// {"rooms":[{"id":1001,"online":3,"max":100},...]}: numbers only.
std::string hallRoomsJson(Community& community);
// The page's style sheet and script (served as /hall/hall.css and /hall/hall.js).
std::string_view hallStyleSheet();
std::string_view hallScript();
// The page's Content-Security-Policy: scripts, styles and data from the site only.
inline constexpr const char* kHallPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

} // namespace vel::server
