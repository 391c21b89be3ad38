#pragma once
// What a chat line means for the member's attention outside the window: the tray icon's count
// of unread whispers (and its blinking) and a desktop notification for a whisper to him or a
// line that mentions his nickname while the client's window is not the active one.
// Qt-free; the tray and the notification are drawn by the client.
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/chat_views.h"

namespace vel {

struct AttentionSettings {
    bool trayIcon = true;      // [Set] TrayIcon
    bool notifications = true; // [Set] Notify
};

class AttentionTracker {
public:
    struct Notice {
        bool notify = false; // show a desktop notification with title and body
        std::string title;   // UTF-8
        std::string body;    // plain text, at most kBodyChars characters
    };
    static constexpr size_t kBodyChars = 80;

    // A chat line shown in a room; ownId/ownNick the member (nickname UTF-8).
    Notice onLine(const ChatLineView& line, const std::string& roomName, int32_t ownId, const std::string& ownNick,
                  bool windowActive, const AttentionSettings& settings);
    // The client's window became active: everything is seen.
    void windowActivated() { unread_ = 0; }
    int unreadWhispers() const { return unread_; }
    // The tray icon blinks while whispers wait unread.
    bool blinking() const { return unread_ > 0; }

private:
    int unread_ = 0;
};

// The visible text of member-written chat HTML: tags dropped, the common entities decoded,
// blanks folded, cut to maxChars characters (an ellipsis marks a cut).
std::string visibleText(std::string_view html, size_t maxChars);
// True when `text` holds `nick` (ASCII letters compared without regard to case); an empty
// or one-character nickname is never taken for a mention.
bool mentions(std::string_view text, std::string_view nick);

} // namespace vel
