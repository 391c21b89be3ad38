/*
 * Decides whether a chat line calls for the member's notice and builds the plain text shown with
 * it. onLine passes the line's HTML through visibleText, tests for a whisper to the member or a
 * mention of his nickname, and returns either a filled Notice or an empty one. Text is handled as
 * UTF-8 bytes, with letter case folded for ASCII alone. The one piece of lasting state is the
 * unread whisper count, which grows here and falls to zero in windowActivated.
 */
#include "room/attention.h"

#include <algorithm>
#include <cctype>

namespace vel {

namespace {

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "你a" is four bytes, but just
// the lead byte and the "a" count, giving 2.
size_t utf8Length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// ASCII letters folded; UTF-8 sequences (all bytes >= 0x80) left as they are.
std::string foldAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

} // namespace

std::string visibleText(std::string_view html, size_t maxChars) {
    static const std::pair<std::string_view, std::string_view> kEntities[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < html.size();) {
        const char c = html[i];
        if (c == '<') {
            const size_t end = html.find('>', i);
            if (end == std::string_view::npos) break; // an unclosed tag shows nothing of itself
            // Line breaks and paragraphs separate words; inline tags do not.
            const std::string tag = foldAscii(html.substr(i + 1, std::min<size_t>(end - i - 1, 4)));
            // A letter right after the name rules the match out, so "<br/>" and "<p class=...>"
            // separate words while "<pre>" does not.
            for (std::string_view b : {"br", "p", "/p", "div", "/div"})
                if (tag.rfind(b, 0) == 0 && (tag.size() == b.size() || !std::isalpha(uint8_t(tag[b.size()]))))
                    blank = true;
            i = end + 1;
            continue;
        }
        std::string_view piece(&html[i], 1);
        size_t used = 1;
        if (c == '&') {
            // An entity outside the table stays as a literal '&' followed by its text. Decoded
            // text is not scanned again, so "&amp;lt;" shows as "&lt;".
            for (const auto& [name, text] : kEntities)
                if (html.substr(i, name.size()) == name) {
                    piece = text;
                    used = name.size();
                    break;
                }
        }
        i += used;
        if (piece == " " || piece == "\t" || piece == "\r" || piece == "\n") {
            blank = true;
            continue;
        }
        // The space is written only once something visible follows, so the result neither starts
        // nor ends with a blank.
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += piece;
    }
    if (utf8Length(out) <= maxChars) return out;
    size_t chars = 0, cut = 0;
    // Stops on the lead byte of the first character too many, so no sequence is split: "你好吗" with
    // maxChars 2 is cut at byte 6.
    for (; cut < out.size(); ++cut) {
        if ((static_cast<unsigned char>(out[cut]) & 0xC0) != 0x80 && chars++ == maxChars) break;
    }
    return out.substr(0, cut) + "…";
}

bool mentions(std::string_view text, std::string_view nick) {
    if (utf8Length(nick) < 2) return false;
    return foldAscii(text).find(foldAscii(nick)) != std::string::npos;
}

AttentionTracker::Notice AttentionTracker::onLine(const ChatLineView& line, const std::string& roomName,
                                                  int32_t ownId, const std::string& ownNick, bool windowActive,
                                                  const AttentionSettings& settings) {
    Notice n;
    if (line.senderId == ownId) return n; // the member's own lines
    const std::string text = visibleText(line.html, kBodyChars);
    const bool whisperToMe = line.whisper && line.receiverId == ownId;
    // Searched in up to 4000 characters rather than in the short body, so a nickname late in a
    // long line is still found.
    const bool mentioned = !whisperToMe && mentions(visibleText(line.html, 4000), ownNick);
    if (!whisperToMe && !mentioned) return n;
    if (windowActive) return n; // seen as it arrives
    if (whisperToMe && settings.trayIcon) ++unread_;
    if (!settings.notifications) return n;
    n.notify = true;
    n.title = (whisperToMe ? line.senderName + " 对您悄悄说" : line.senderName + " 提到了您") +
              (roomName.empty() ? std::string() : "（" + roomName + "）");
    n.body = text;
    return n;
}

} // namespace vel
