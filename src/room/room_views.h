#pragma once
// What a room session shows and reports, and what it reads from outside: the chat panel
// calls (ChatSink), the room's callbacks into its owner (RoomEvents) and the hall's castle
// values (RoomContext). The chat line and font types and the fun-word phrase library
// (PhraseSource) belong to the chat layer (chat/chat_views.h).
//
// Every text handed to these interfaces is UTF-8; wire records passed whole (UserRecord,
// RightsRecord, RunwayEntry) keep their GBK fields as received.
#include <cstdint>
#include <string>
#include <vector>

#include "chat/chat_views.h"
#include "proto/records.h"

namespace vel {

// The chat panel's add operations.
class ChatSink {
public:
    virtual ~ChatSink() = default;
    virtual void ShowSystemMsg(int kind, int screen, const std::string& text) = 0;
    virtual void ShowPublicChat(const ChatLineView& line) = 0;
    virtual void ShowPrivateChat(const ChatLineView& line) = 0;
    virtual void ShowHtml(const std::string& html) = 0;  // private screen
    virtual void ShowPayMsg(int screen, const std::string& html) = 0;
    // A room notice: the client's picture tag and credit around the member-written text, kept
    // apart so a view can clean the member's part on its own.
    virtual void ShowNotice(int screen, const std::string& picture, const std::string& memberHtml,
                            const std::string& credit) {
        ShowPayMsg(screen, picture + memberHtml + credit);
    }
    // The member entering, with the local member's merged rights.
    virtual void ShowEnterRoom(const proto::UserRecord& user, const proto::RightsRecord& myRights) = 0;
    virtual void ShowOutRoom(int32_t userId, const std::string& name) = 0;
    virtual void ShowDice(const std::string& text, int32_t value1, int32_t value2) = 0;
    // Animated fun word; toMe selects the private screen.
    virtual void ShowInterest(int32_t senderId, const std::string& senderName,
                              const std::string& receiverName, int32_t number, bool toMe) = 0;
    // An own line the room server never acknowledged (the connection was lost while it was
    // on its way): the mark that it did not arrive. `text` is the mark's plain text.
    virtual void ShowUndelivered(const ChatLineView& /*line*/, const std::string& text) {
        ShowSystemMsg(3, kPrivateScreen, text);
    }
};

// The room's callbacks into its owner (the hall's tab, or roombot).
class RoomEvents {
public:
    virtual ~RoomEvents() = default;
    // The room ended its connection itself (time-out, kicked, logged in elsewhere, closed).
    virtual void leave(int32_t roomId, const std::string& message) = 0;
    // A line that concerns the member arrived.
    virtual void attention() = 0;
    // A link to another room was clicked.
    virtual void enterRoom(int32_t roomId, const std::string& argument) = 0;
    // Repaint the user lists.
    virtual void refreshUserLists() = 0;
    // A modal notice (the over-long chat text).
    virtual void messageBox(const std::string& title, const std::string& text) = 0;

    // Hooks for the panels that other parts of the room own; the defaults do nothing.
    virtual void runwayAppended(const std::vector<proto::RunwayEntry>&) {}
    // The own record carries an unexpired seal; expiry already moved to the local clock.
    virtual void ownSealStarted(int32_t /*sealId*/, double /*localExpiry*/) {}
    // A member left or was removed: clear his microphone panels and private lists.
    virtual void memberGone(int32_t /*userId*/) {}
    // The room server stopped answering (lost = true) or answers again
    // (RoomSession::WatchLink); the 300-second rule still ends the stay.
    virtual void connectionChanged(bool /*lost*/) {}
    // Another member's chat line was shown (for the tray and desktop notifications).
    virtual void lineShown(const ChatLineView& /*line*/) {}
};

// The castle values the hall keeps (lord and lady with their extra rights).
struct RoomContext {
    int32_t lordId = 0;              // 0: no lord
    int32_t ladyId = 0;              // 0: no lady
    proto::RightsRecord lordRights;  // first rights record of hall command 12020
    proto::RightsRecord ladyRights;  // second
};

} // namespace vel
