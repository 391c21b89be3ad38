#pragma once
// The member's chat settings on disk, without any UI: the quick replies ("Shortcut.dat" of
// the per-user folder) and the chat font ("FONTCONFIG" of the per-user Config.ini).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chat/chat_views.h"

namespace vel {

// ---- Quick replies ----

class TShortcut {
public:
    static constexpr size_t kCaptionBytes = 26;  // menu caption length in GBK bytes

    // One phrase per line (GBK, CR LF); a missing file gives no phrases, blank lines are skipped.
    void Load(const std::string& path);
    bool Save(const std::string& path) const;
    std::vector<std::string> phrases;  // UTF-8, file order
    // The menu caption: the phrase, or its first 26 GBK bytes (whole characters) + "...".
    static std::string Caption(const std::string& phrase);
};

// ---- FONTCONFIG of the per-user Config.ini ----

// Defaults "宋体", 12, 0, no styles.
FontSpec ReadFontConfig(const std::string& iniPath);
bool WriteFontConfig(const std::string& iniPath, const FontSpec& font);
// "fsBold,fsItalic,fsUnderline,fsStrikeOut" for the bits that are set, and back.
std::string FontStylesText(uint8_t styles);
uint8_t FontStylesFromText(const std::string& text);

} // namespace vel
