#pragma once
// The chat layer's view types, shared by the room session (which fills them) and the chat
// line builders and panels (which show them): the two screens of the chat panel, a chat
// line with its font, and the fun-word phrase library. Every text is UTF-8.
#include <cstdint>
#include <string>

namespace vel {

// Screens of the chat panel.
inline constexpr int kPrivateScreen = 0;
inline constexpr int kPublicScreen = 1;

struct FontSpec {
    std::string name;    // UTF-8 (at most 15 GBK bytes on the wire)
    int32_t size = 0;
    int32_t colour = 0;  // 0x00BBGGRR
    uint8_t styles = 0;  // bit 0 bold, 1 italic, 2 underline, 3 strike-out
    bool operator==(const FontSpec&) const = default;
};

// One chat line as the panel shows it.
struct ChatLineView {
    int32_t senderId = 0;
    std::string senderName;
    int32_t receiverId = 0;
    std::string receiverName;
    std::string time;    // "H:mm:ss"
    std::string html;    // the message text (member-written HTML; the view sanitises it)
    bool whisper = false;
    bool autoReply = false;
    uint8_t passed = 0;  // byte 31 of 9013 (35 of 19014), handed on unchanged
    FontSpec font;
};

// Stand-in for the language-resource library's GetStr.
class PhraseSource {
public:
    virtual ~PhraseSource() = default;
    // The phrase of fun word `number` (1..4000), UTF-8; empty when unknown.
    virtual std::string GetStr(int32_t number) = 0;
};

} // namespace vel
