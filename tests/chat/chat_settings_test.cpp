// The member's chat settings on disk: quick replies (Shortcut.dat) and the chat font
// (FONTCONFIG of Config.ini).
#include "chat/chat_settings.h"

#include "core/gbk.h"
#include "core/ini_file.h"

#include <gtest/gtest.h>

#include "../temp_dir.h"

namespace vel {
namespace {

// Writes quick replies and font settings into temporary folders and reads them back, checking the
// bytes on disk as well as the values. Text is UTF-8 in memory and GBK in the files, so expected
// contents are converted before they are compared. Loading replaces what the object held, here the
// "stale" phrase, and damaged or absent files lead to an empty list or default font instead of an
// error.
TEST(ChatQuickReplies, SaveWritesGbkLinesAndLoadReadsThemBack) {
    test::TempDir dir;
    TShortcut s;
    s.phrases = {"你好", "hello world", "一二三四五六七八九十一二三四五"};
    ASSERT_TRUE(s.Save(dir.file("Shortcut.dat")));
    EXPECT_EQ(dir.read("Shortcut.dat"), gbk("你好\r\nhello world\r\n一二三四五六七八九十一二三四五\r\n"));
    TShortcut back;
    back.phrases = {"stale"};
    back.Load(dir.file("Shortcut.dat"));
    EXPECT_EQ(back.phrases, s.phrases);
}

TEST(ChatQuickReplies, LoadTable) {
    struct Case {
        const char* name;
        std::string file;  // raw bytes; empty name of file: missing
        std::vector<std::string> phrases;
    };
    // In the last row 0x81 opens a two-byte character that the line end cuts short. It becomes one
    // U+FFFD, and the next line still loads.
    const Case cases[] = {
        {"bare LF and a last line without end", gbk("甲\n乙"), {"甲", "乙"}},
        {"blank and whitespace-only lines skipped", gbk("\r\n甲\r\n  \t\r\n\r\n乙\r\n"), {"甲", "乙"}},
        {"inner blanks kept", gbk(" a b \r\n"), {" a b "}},
        {"empty file", "", {}},
        {"bytes that are not GBK do not stop the list", std::string("\x81\r\nok\r\n"), {"\xEF\xBF\xBD", "ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row keeps one row's file from being read by the next.
        test::TempDir dir;
        dir.write("Shortcut.dat", c.file);
        TShortcut s;
        s.Load(dir.file("Shortcut.dat"));
        EXPECT_EQ(s.phrases, c.phrases);
    }
}

TEST(ChatQuickReplies, MissingFileGivesNoPhrasesAndUnwritablePathFails) {
    test::TempDir dir;
    TShortcut s;
    s.phrases = {"old"};
    // A failed load still clears the old phrases.
    s.Load(dir.file("none/Shortcut.dat"));
    EXPECT_TRUE(s.phrases.empty());
    s.phrases = {"x"};
    EXPECT_FALSE(s.Save(dir.file("none/Shortcut.dat")));  // folder missing: reported, not created
}

// The limit is 26 GBK bytes before the dots, so 13 Chinese characters fit. With a leading "a", 12
// of them make 25 bytes and the 13th would end at byte 27, so it is dropped whole.
TEST(ChatQuickReplies, CaptionCutsAtWholeGbkCharacters) {
    const struct {
        std::string phrase, caption;
    } cases[] = {
        {"短句", "短句"},
        {"", ""},
        {"一二三四五六七八九十一二三", "一二三四五六七八九十一二三"},             // exactly 26 bytes
        {"一二三四五六七八九十一二三四五", "一二三四五六七八九十一二三..."},       // 30 bytes
        {"a一二三四五六七八九十一二三", "a一二三四五六七八九十一二..."},           // 27 bytes: no half character
        {"abcdefghijklmnopqrstuvwxyz0", "abcdefghijklmnopqrstuvwxyz..."},          // ASCII: 26 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(TShortcut::Caption(c.phrase), c.caption) << c.phrase;
}

TEST(ChatFontConfig, DefaultsWhenMissingOrUnreadable) {
    test::TempDir dir;
    const FontSpec defaults{"宋体", 12, 0, 0};
    EXPECT_EQ(ReadFontConfig(dir.file("Config.ini")), defaults);
    // Each bad value falls back to its own default: a size that is not a number, an empty colour,
    // unknown styles and a missing name.
    dir.write("Config.ini", "[FONTCONFIG]\r\nFontSize=big\r\nFontColor=\r\nFontStyles=junk\r\n");
    EXPECT_EQ(ReadFontConfig(dir.file("Config.ini")), defaults);
}

TEST(ChatFontConfig, WriteThenReadRoundTrips) {
    // Style bits are 1 bold, 2 italic, 4 underline and 8 strike-out. The comma belongs to the
    // first three names, so 1 | 4 ends in a comma and fsStrikeOut has none.
    const struct {
        FontSpec font;
        const char* stylesText;
    } cases[] = {
        {{"黑体", 14, 0x0000FF, 1 | 4}, "fsBold,fsUnderline,"},
        {{"Arial", 9, 0xFFFFFF, 0}, ""},
        {{"宋体", 72, 0x123456, 1 | 2 | 4 | 8}, "fsBold,fsItalic,fsUnderline,fsStrikeOut"},
        {{"楷体_GB2312", 1, 0, 8}, "fsStrikeOut"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stylesText);
        test::TempDir dir;
        const std::string ini = dir.file("Config.ini");
        // A foreign section is put there first to show that writing the font leaves the rest of
        // the file alone.
        dir.write("Config.ini", "[Other]\r\nKey=kept\r\n");
        ASSERT_TRUE(WriteFontConfig(ini, c.font));
        // The fallback "?" tells an empty value that was written from a key that is absent, which
        // matters for the font without styles.
        EXPECT_EQ(IniFile(ini).readString("FONTCONFIG", "FontStyles", "?"), c.stylesText);
        // IniFile returns the raw GBK bytes, so the expected name is converted.
        EXPECT_EQ(IniFile(ini).readString("FONTCONFIG", "FontName", ""), utf8ToGbk(c.font.name));
        EXPECT_EQ(IniFile(ini).readString("Other", "Key", ""), "kept");
        EXPECT_EQ(ReadFontConfig(ini), c.font);
    }
}

TEST(ChatFontConfig, StylesTextReadsDelphiSetSpellings) {
    const struct {
        const char* text;
        uint8_t styles;
    } cases[] = {
        {"[]", 0},
        {"", 0},
        {"[fsBold,fsItalic]", 1 | 2},
        {"fsStrikeOut,fsUnderline", 4 | 8},
        {"fsbold", 0},  // the names are case-sensitive
    };
    // Brackets are optional and order does not matter: "fsStrikeOut,fsUnderline" gives 8 + 4 = 12.
    for (const auto& c : cases) EXPECT_EQ(FontStylesFromText(c.text), c.styles) << c.text;
}

} // namespace
} // namespace vel
