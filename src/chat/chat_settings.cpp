/*
 * Moves two per-user settings between disk and memory, with GBK text in the files and UTF-8 in the
 * program. Quick replies are loaded and saved as a whole: Load replaces the list, Save rewrites
 * the file from it, so saving an object that was not loaded first discards the stored phrases. The
 * font is one INI section, its style bits spelled out as a list of names.
 */
#include "chat/chat_settings.h"

#include "core/gbk.h"
#include "core/ini_file.h"
#include "core/text.h"

#include <fstream>

namespace vel {

// ---------------------------------------------------------------------------------------
// TShortcut

void TShortcut::Load(const std::string& path) {
    // Cleared before the file is opened, so a missing file leaves an empty list and not the
    // previous one.
    phrases.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string lineText;
    while (std::getline(in, lineText)) {
        // Binary mode keeps the CR of each CR LF, and getline takes off just the LF.
        if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
        if (trimBlanks(lineText).empty()) continue;
        phrases.push_back(gbkToUtf8(lineText));
    }
}

bool TShortcut::Save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // A phrase must hold no line break, because Load would read it back as two phrases.
    for (const auto& p : phrases) out << utf8ToGbk(p) << "\r\n";
    return bool(out);
}

std::string TShortcut::Caption(const std::string& phrase) {
    const std::string g = utf8ToGbk(phrase);
    // The limit counts GBK bytes: 13 two-byte characters make 26 and stay whole, a 14th brings the
    // cut and the dots.
    if (g.size() <= kCaptionBytes) return phrase;
    return gbkToUtf8(cutGbk(g, kCaptionBytes)) + "...";
}

// ---------------------------------------------------------------------------------------
// FONTCONFIG

std::string FontStylesText(uint8_t s) {
    std::string t;
    // Styles 5 (bits 1 and 4) give "fsBold,fsUnderline,"; the comma left at the end does not
    // disturb FontStylesFromText.
    if (s & 1) t += "fsBold,";
    if (s & 2) t += "fsItalic,";
    if (s & 4) t += "fsUnderline,";
    if (s & 8) t += "fsStrikeOut";
    return t;
}

uint8_t FontStylesFromText(const std::string& t) {
    // Each name is searched for anywhere in the text, so order, commas and brackets do not matter
    // and "[]" gives 0.
    return uint8_t((t.find("fsBold") != std::string::npos ? 1 : 0) | (t.find("fsItalic") != std::string::npos ? 2 : 0) |
                   (t.find("fsUnderline") != std::string::npos ? 4 : 0) |
                   (t.find("fsStrikeOut") != std::string::npos ? 8 : 0));
}

FontSpec ReadFontConfig(const std::string& iniPath) {
    IniFile ini(iniPath);
    FontSpec f;
    f.name = gbkToUtf8(ini.readString("FONTCONFIG", "FontName", utf8ToGbk("宋体")));
    f.size = ini.readInteger("FONTCONFIG", "FontSize", 12);
    f.colour = ini.readInteger("FONTCONFIG", "FontColor", 0);
    f.styles = FontStylesFromText(ini.readString("FONTCONFIG", "FontStyles", "[]"));
    return f;
}

bool WriteFontConfig(const std::string& iniPath, const FontSpec& f) {
    IniFile ini(iniPath);
    // The chain stops at the first write that fails; keys after it are not attempted.
    return ini.writeString("FONTCONFIG", "FontName", utf8ToGbk(f.name)) &&
           ini.writeInteger("FONTCONFIG", "FontSize", f.size) && ini.writeInteger("FONTCONFIG", "FontColor", f.colour) &&
           ini.writeString("FONTCONFIG", "FontStyles", FontStylesText(f.styles));
}

} // namespace vel
