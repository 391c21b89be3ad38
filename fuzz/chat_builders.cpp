// links: room_chat room_core
// Member text through the chat line builders, the word filter, the editor reduction and the
// link reader. Invariant: member input never yields a script element in a line.
#include "chat/chat_lines.h"
#include "chat/chat_message.h"
#include "chat/emotion.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace vel;

namespace {
bool hasScript(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // A script element: "<script" followed by the end of the tag name.
    for (size_t at = s.find("<script"); at != std::string::npos; at = s.find("<script", at + 1)) {
        const size_t end = at + 7;
        if (end >= s.size()) return true;
        const char c = s[end];
        if (c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return true;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Fields separated by a zero byte: message, filter, nickname, link value.
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        size_t z = in.find('\0');
        parts[i] = in.substr(0, z);
        if (z == std::string_view::npos) {
            in = {};
        } else {
            in.remove_prefix(z + 1);
        }
    }
    static const TEmotion emotions = [] {
        TEmotion e;
        e.loadXml("<?xml version=\"1.0\"?><FACESETTING><CUSTOMFACEGROUP name=\"g\"><FACE "
                  "id=\"0123456789abcdefghijABCDEFGHIJkl\"><FILEORG>a.gif</FILEORG><FILEFIXED>a</FILEFIXED>"
                  "</FACE></CUSTOMFACEGROUP></FACESETTING>",
                  [](const std::string&) { return true; });
        return e;
    }();
    ChatLineBuilder b;
    b.UserID = 5;
    b.emotions = &emotions;
    b.exists = [](const std::string& p) { return p == "a.gif"; };
    b.setFilter(parts[1].substr(0, 64));

    ChatLineView l;
    l.senderName = std::string(parts[2]);
    l.html = std::string(parts[0]);
    l.font.name = std::string(parts[2]);
    const std::string chat = b.BuildChatMsg(l);
    const std::string horn = b.BuildLabaMsg("", 0, std::string(parts[3]), std::string(parts[2]), l.html, "x");
    if (hasScript(chat) || hasScript(horn) || hasScript(removeActiveContent(parts[0]))) std::abort();

    (void)ReduceEditorHtml(parts[0], &emotions);
    (void)PasteTextToHtml(parts[0]);
    (void)parseLinkClick(parts[0], 5, [](int32_t) { return std::string("n"); });
    TEmotion t;
    t.loadXml(parts[0], [](const std::string&) { return true; });
    return 0;
}
