#pragma once
// The markup of one chat-view line and the small pieces it is made of: the div/span frame of
// BuildLine, internal links ("link[" + prefix + number + "]"), user labels, picture tags,
// time texts and colours; the reading of a clicked link target; and the line-limit model of
// an append-only chat view. All texts are UTF-8; the view converts.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "core/datetime.h"

namespace vel {

// Line kinds (the class of a line's div).
namespace linekind {
inline constexpr const char* kSystemMsg = "SystemMsg"; // followed by the decimal sub-kind
inline constexpr const char* kPublicMsg = "PublicMsg";
inline constexpr const char* kWhisperMsg = "WhisperMsg";
inline constexpr const char* kOutRoomMsg = "OutRoomMsg";
inline constexpr const char* kInterestMsg = "InterestMsg";
inline constexpr const char* kLabaMsg = "LabaMsg";
inline constexpr const char* kGiveMsg = "GiveMsg";
inline constexpr const char* kAllGiftMsg = "AllGiftMsg";
inline constexpr const char* kGiveLuckMsg = "GiveLuckMsg";
inline constexpr const char* kGiveLuckLabaMsg = "GiveLuckLabaMsg";
inline constexpr const char* kGiveFireworks = "GiveFireworks";
inline constexpr const char* kSealAdd = "SealAdd";
inline constexpr const char* kSealDel = "SealDel";
inline constexpr const char* kKingInRoom = "KingInRoom";
inline constexpr const char* kQueenInRoom = "QueenInRoom";
inline constexpr const char* kAtfdAtfd = "AtfdAtfd";
inline constexpr const char* kAtfdDefense = "AtfdDefense";
inline constexpr const char* kAtfdTimeOut = "AtfdTimeOut";
inline constexpr const char* kWeekStar = "WeekStar";
inline constexpr const char* kReqVideoMsg = "ReqVideoMsg";
inline constexpr const char* kHoldMicMsg = "HoldMicMsg";
} // namespace linekind

// Link kinds, numbered as the link table.
enum class LinkKind { UserInfo = 0, PlayFlash = 1, RoomID = 2, Pay = 3, PriMic = 4, Welcome = 5, None = 6 };

// "UserInfo:", "PlayFlash:", "RoomID:", "Pay:", "PriMic:", "Welcome:", "" (None).
std::string_view linkPrefix(LinkKind kind);
// A link value: prefix + decimal number, e.g. "UserInfo:10023".
std::string linkValue(LinkKind kind, int64_t number);
// The anchor target of a link value: "link[" + value + "]".
std::string linkTarget(std::string_view value);

// The parts of a line. Parts are HTML and go in unchanged; link2 and link4 are link values
// (without "link[...]"); a link that is blank after trimming gives its part no anchor.
struct LineParts {
    std::string part1, part2, part3, part4, part5, part6, part7;
    std::string link2, link4;
};

// <div class="kind"> + one span per non-empty part (classes part1..part7) + </div>.
std::string BuildLine(std::string_view kind, const LineParts& parts);
// The same with <BR> after the last span (horn lines).
std::string BuildLineWithBreak(std::string_view kind, const LineParts& parts);

// Plain text (nickname, room, gift, seal or game name) made safe for a part: every '<' and
// '>' removed, cut at the first CR LF, and '&' and '"' written as entities so the text shows
// exactly as typed.
std::string plainText(std::string_view text);
// Text for a double-quoted attribute value: '&', '"', '<' and '>' as entities.
std::string attrText(std::string_view text);
// User label "%s(%d)" of a plain-text nickname.
std::string userLabel(std::string_view nick, int32_t id);
// <a href="link[RoomID:N]">【N房间】</a>
std::string roomLink(int32_t room);
// <img src="path">
std::string pictureTag(std::string_view path);
// The castle form: <img src = "path">
std::string castlePictureTag(std::string_view path);

// "(H:mm:ss)" and the seal form "(hh:mm:ss)" of a local date-time.
std::string timeText(DelphiTime localTime);
std::string sealTimeText(DelphiTime localTime);

// ---- Clicks on links ----

struct LinkClick {
    enum class Action {
        Proceed,      // about:blank: let the navigation go ahead
        Ignore,       // an ordinary link (no "link["): not cancelled, nothing raised
        None,         // an internal link that raises nothing (cancelled)
        SelectUser,   // OnSelectUser(id, nick), then OperatePop(id) when operatePop
        ClickInRoom,  // OnClickInRoom(id)
        ReqVideo,     // OnReqVideo(id)
        ClickWelcome, // OnClickWelcome(id)
    };
    Action action = Action::Ignore;
    bool cancel = false;      // cancel the navigation
    LinkKind kind = LinkKind::None;
    int32_t id = 0;
    std::string nick;         // SelectUser only
    bool operatePop = false;  // SelectUser only
};

// Reads a navigation target of a chat view. nickOf looks a nickname up (OnGetUserNick); it
// is not called for ID 0, whose nickname is "大家".
LinkClick parseLinkClick(std::string_view url, int32_t localUserId,
                         const std::function<std::string(int32_t)>& nickOf = {});

// ---- The line limit of an append-only view ----

// The lines a view holds under its line limit: once maxRow lines have been appended since
// the last overflow, the next line empties the view and becomes its first line. maxRow 0
// means no limit. An empty line (a line the view drops) is not appended and not counted.
class ChatLog {
public:
    explicit ChatLog(uint16_t maxRow = 150) : maxRow_(maxRow) {}

    // Returns true when the view was emptied before this line.
    bool AddHtml(std::string html);
    // Empties the view; the counter is left as it is.
    void ClearView() { lines_.clear(); }

    uint16_t maxRow() const { return maxRow_; }
    void setMaxRow(uint16_t m) { maxRow_ = m; }
    uint16_t counter() const { return counter_; }
    const std::deque<std::string>& lines() const { return lines_; }

private:
    uint16_t maxRow_;
    uint16_t counter_ = 0;
    std::deque<std::string> lines_;
};

} // namespace vel
