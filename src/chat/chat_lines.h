#pragma once
// Every kind of chat-view line as HTML text (UTF-8), built from the event's fields. The chat
// panel appends what these return to its views (an empty result means the view drops the
// line). Nicknames, room, gift, seal and castle names are plain texts and are cleaned here;
// message texts go through the message pipeline; icon and picture paths become picture tags
// only when the file exists.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "chat/chat_html.h"
#include "chat/chat_message.h"
#include "core/datetime.h"
#include "chat/chat_views.h"

namespace vel {

class TEmotion;

// The gift catalogue fields a line needs (the record's names and picture file name).
struct GiftFields {
    std::string name;
    std::string unit;
    std::string picture;   // file name in the gift picture folder
    int32_t audience = 0;  // 4: administrators
    bool coins = false;    // currency: coins, else points
};

// A gift given (the announcement's fields).
struct GiftEvent {
    int32_t giverId = 0;
    std::string giverName;
    int32_t receiverId = 0;
    std::string receiverName;
    bool anonymous = false;
    int32_t count = 0;
    std::optional<GiftFields> gift;  // nullopt: not in the catalogue
    DelphiTime time = 0;             // local date-time
    int32_t roomId = 0;              // the room it was given in
};

enum class GiveVariant {
    WithTotal,    // A: public queue line with pictures and running total
    WithTime,     // B
    WithPicture,  // C
    OtherRoom,    // D: with the room link
};

// Fonts of the welcome notice (role template) of a member entering.
struct EnterRoomFields {
    std::string templ;           // role template ("" → the default one)
    std::string rolePicture;     // full path of the role picture, checked for existence
    std::string roleName;
    bool hidden = false;
    int32_t userId = 0;
    std::string nickname;
};

class ChatLineBuilder {
public:
    ChatLineBuilder() = default;

    // Owner settings (the view's properties).
    int32_t UserID = 0;
    const TEmotion* emotions = nullptr;
    std::string giftFolder;            // gift picture folder, ending with a separator
    // The application folder (ending with a separator): pictures in member text must lie in
    // its Picture folder; empty: member text keeps no picture.
    std::string appFolder;
    FileExists exists = fileExistsOnDisk;
    bool DisReceChat = false;
    bool DisReceComeAndOut = false;
    void setFilter(std::string_view pattern) { filter_ = WordFilter(pattern); }
    const WordFilter& filter() const { return filter_; }

    // Chat lines (AddChatMsg): "PublicMsg" or "WhisperMsg"; icons are full paths or empty.
    // A message that cleans to nothing visible gives no line.
    std::string BuildChatMsg(const ChatLineView& line, const std::string& senderIcon = {},
                             const std::string& receiverIcon = {}) const;
    // "SystemMsg" + kind (AddSystemMsg); text is system HTML. Kind 4 carries the extra text
    // linked "Pay:" + payNumber when given.
    std::string BuildSystemMsg(int kind, const std::string& title, const std::string& text,
                               const std::string& payText = {}, int32_t payNumber = 0) const;
    // A room notice ("SystemMsg4"): the client's picture tag and credit text around the
    // member-written notice, which is cleaned on its own (and held in its own element), so
    // markup it leaves open cannot take the credit with it.
    std::string BuildNoticeMsg(const std::string& picture, const std::string& memberHtml,
                               const std::string& credit) const;
    // "OutRoomMsg" (AddOutRoomMsg).
    std::string BuildOutRoomMsg(int32_t userId, const std::string& nickname) const;
    // "InterestMsg" (AddInterestMsg); phrases from LanguageRes::GetInterestingStrs.
    std::string BuildInterestMsg(int32_t actorId, const std::string& actorName, int32_t targetId,
                                 const std::string& targetName, const std::array<std::string, 2>& phrases) const;
    // "LabaMsg" (AddLabaMsg): horn picture, message colour (0x00BBGGRR), link value and text,
    // the member's message and the sender prefix composed by the horn panel (HTML). The
    // horn's background goes to the view's body, not into the line.
    std::string BuildLabaMsg(const std::string& hornPicture, uint32_t colour, const std::string& linkValue,
                             const std::string& linkText, const std::string& message,
                             const std::string& senderPrefix) const;
    // "GiveMsg" (AddGiveMsg): pictures and total are used by variant A only.
    std::string BuildGiveMsg(GiveVariant variant, const GiftEvent& e, int32_t pictures = 0,
                             int32_t total = 0) const;
    // "AllGiftMsg" variant A (gift in another room) and B (picture and a text).
    std::string BuildAllGiftMsg(const std::string& picture, const GiftEvent& e) const;
    std::string BuildAllGiftMsg(const std::string& picture, const std::string& text) const;
    // "GiveLuckMsg": image is the full path of the given picture.
    std::string BuildGiveLuckMsg(int32_t giverId, const std::string& giverName, bool anonymous,
                                 const std::string& giftName, const std::string& image, int32_t multiple,
                                 int32_t coins) const;
    // "GiveLuckLabaMsg".
    std::string BuildGiveLuckLabaMsg(const std::string& picture, int32_t giverId, const std::string& giverName,
                                     bool anonymous, const std::string& giftName, int32_t multiple,
                                     int32_t coins, DelphiTime time, int32_t roomId) const;
    // "GiveFireworks" in this room (A) and from another room (B).
    std::string BuildFireworksMsg(const GiftEvent& e, int32_t share) const;
    std::string BuildFireworksMsg(const std::string& picture, const std::string& roomName,
                                  const GiftEvent& e) const;
    // "SealAdd" and "SealDel" (an empty remover name means expiry).
    std::string BuildSealAddMsg(const std::string& stamper, const std::string& member,
                                const std::string& sealPicture, DelphiTime time) const;
    std::string BuildSealDelMsg(const std::string& remover, const std::string& member,
                                const std::string& sealPicture, DelphiTime time) const;
    // "KingInRoom" and "QueenInRoom".
    std::string BuildKingInRoom(const std::string& picture, int32_t userId, const std::string& nickname) const;
    std::string BuildQueenInRoom(const std::string& picture, int32_t userId, const std::string& nickname) const;
    // Siege lines.
    std::string BuildAtfdAtfd(int32_t attackerId, const std::string& attacker, int32_t beneficiaryId,
                              const std::string& beneficiary, const std::string& castle, int32_t troops,
                              DelphiTime time) const;
    std::string BuildAtfdDefense(int32_t firstId, const std::string& first, int32_t secondId,
                                 const std::string& second, const std::string& castle, int32_t added,
                                 int32_t total, DelphiTime time) const;
    std::string BuildAtfdTimeOut(const std::string& castle) const;
    // "WeekStar": text is the formatted star template (HTML).
    std::string BuildWeekStar(const std::string& text) const;
    // "ReqVideoMsg" or "HoldMicMsg" (AddMicNotice).
    std::string BuildMicNotice(int32_t actorId, int32_t targetId, int newKind, int oldKind,
                               const std::string& targetName, const std::string& actorName) const;

    // ---- Texts the panel composes ----

    // The styled message of a chat line: <font style="..."> + message + </font>.
    static std::string chatFontOpen(const FontSpec& font);
    // The welcome notice of a member entering, with its welcome link (a "SystemMsg2" text).
    static std::string BuildEnterRoomText(const EnterRoomFields& f, const FileExists& exists);
    // The room notice sent on a welcome click: the same text without the role picture, markup
    // removed, cut at the first line end.
    static std::string BuildWelcomeNotice(EnterRoomFields f);
    // The dice line: plain text, the Flash object for dice.swf, <BR>.
    static std::string BuildDiceHtml(const std::string& text, int32_t value1, int32_t value2,
                                     const std::string& diceMoviePath);
    // The game-win text of "AllGiftMsg" B; time is "H:mm:ss".
    static std::string BuildGameWinText(int32_t userId, const std::string& userName, const std::string& game,
                                        int32_t coins, const std::string& time);

private:
    std::string picture(const std::string& path) const;  // tag when the file exists
    std::string giftPicture(const GiftEvent& e) const;
    CleanMarkup message(const std::string& text, bool member) const;

    WordFilter filter_;
};

// Removes every markup element (each '<' up to the next '>') and cuts at the first CR LF.
std::string stripMarkup(std::string_view text);

} // namespace vel
