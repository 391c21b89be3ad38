/*
 * Checks how ini files are found, read and written, and how the skin settings are built on them.
 * AppFolder turns names with backslashes into paths, IniFile looks up values by section and key,
 * and SkinSettings loads its values from Skin.ini. The write tests open a second IniFile on the
 * same path or compare the raw file, so they see what was saved and not what the first object
 * holds in memory.
 */
#include "core/gbk.h"
#include "core/ini_file.h"
#include "core/skin_settings.h"
#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vel {
namespace {

using test::TempDir;

TEST(AppFolder, MapsBackslashNamesBelowTheFolder) {
    AppFolder app("/opt/room");
    EXPECT_EQ(app.dir(), "/opt/room/");
    EXPECT_EQ(app.appPath("Skin\\Skin.ini"), "/opt/room/Skin/Skin.ini");
    // A leading backslash does not restart the path at the root or double the slash; the name
    // still lands below the folder.
    EXPECT_EQ(app.appPath("\\Picture\\Gift\\Gift.dat"), "/opt/room/Picture/Gift/Gift.dat");
    EXPECT_EQ(app.appPath("10001\\"), "/opt/room/10001/");
}

TEST(IniFile, ReadsLikeWindows) {
    TempDir dir;
    dir.write("a.ini",
              "; comment\r\n"
              "[Set]\r\n"
              "Zeta = 5 \r\n"
              "alpha=\" quoted \"\r\n"
              "Hex=$1F\r\n"
              "Bad=12abc\r\n"
              "Flag=true\r\n"
              "zeta=99\r\n" // duplicate key: the first wins
              "\r\n"
              "[set]\r\n" // duplicate section: the first wins
              "Other=1\r\n"
              "[Level]\r\n"
              "C=3\r\nA=1\r\nB=2\r\n");
    IniFile ini(dir.file("a.ini"));
    EXPECT_TRUE(ini.exists());
    EXPECT_EQ(ini.readString("SET", "ZETA", "d"), "5");
    // Blanks around an unquoted value are dropped, as with Zeta, but quotes protect the blanks
    // inside them and are themselves removed.
    EXPECT_EQ(ini.readString("set", "Alpha", "d"), " quoted ");
    EXPECT_EQ(ini.readInteger("Set", "Zeta", -1), 5);
    EXPECT_EQ(ini.readInteger("Set", "Hex", -1), 31);
    EXPECT_EQ(ini.readInteger("Set", "Bad", -1), -1);
    // A bool is read as an integer and is true when not zero, here 5. The word true is no integer,
    // so Flag gives the default.
    EXPECT_TRUE(ini.readBool("Set", "Zeta", false));
    EXPECT_FALSE(ini.readBool("Set", "Flag", false)); // not an integer: the default
    EXPECT_EQ(ini.readString("Set", "Other", "missing"), "missing");
    EXPECT_EQ(ini.readString("Nope", "Zeta", "d"), "d");
    EXPECT_EQ(ini.sectionNames(), (std::vector<std::string>{"Set", "Level"}));
    EXPECT_EQ(ini.sectionKeys("level"), (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_EQ(ini.sectionKeys("Set"), (std::vector<std::string>{"Zeta", "alpha", "Hex", "Bad", "Flag"}));
}

TEST(IniFile, GbkNamesAreNotCaseFolded) {
    // 0xB0 0x41 and 0xB0 0x61 are different GBK characters even though the trail bytes
    // are 'A' and 'a'.
    TempDir dir;
    dir.write("g.ini", "[S]\n\xB0\x41=1\n\xB0\x61=2\n");
    IniFile ini(dir.file("g.ini"));
    EXPECT_EQ(ini.readString("S", "\xB0\x41", ""), "1");
    // Folding byte by byte would turn the trail byte 0x61 into 0x41, and this lookup would then
    // find the first key and return 1.
    EXPECT_EQ(ini.readString("S", "\xB0\x61", ""), "2");
}

TEST(IniFile, MissingFileGivesDefaultsAndWriteCreatesIt) {
    TempDir dir;
    IniFile ini(dir.file("new.ini"));
    EXPECT_FALSE(ini.exists());
    EXPECT_EQ(ini.readInteger("A", "b", 7), 7);
    EXPECT_TRUE(ini.sectionKeys("A").empty());
    EXPECT_TRUE(ini.writeInteger("A", "b", 8));
    EXPECT_EQ(IniFile(dir.file("new.ini")).readInteger("a", "B", 0), 8);
}

TEST(IniFile, WritesKeepOtherLinesAndRoundTripGbk) {
    TempDir dir;
    dir.write("c.ini", "; keep me\n[One]\nx=1\n\n[Two]\ny=2\n");
    const std::string text = gbk("【系统】：欢迎");
    {
        IniFile ini(dir.file("c.ini"));
        ASSERT_TRUE(ini.writeString("one", "X", "10"));   // replaced in place
        ASSERT_TRUE(ini.writeString("One", "z", text));   // appended to its section
        ASSERT_TRUE(ini.writeBool("Three", "flag", true)); // new section at the end
    }
    // The replaced line takes the caller's spelling, X for x, while the section header keeps its
    // own. The added key goes before the blank line that ends its section, and a new section gets
    // a blank line in front.
    EXPECT_EQ(dir.read("c.ini"), "; keep me\n[One]\nX=10\nz=" + text + "\n\n[Two]\ny=2\n\n[Three]\nflag=1\n");
    IniFile again(dir.file("c.ini"));
    EXPECT_EQ(again.readString("One", "Z", ""), text);
    EXPECT_TRUE(again.readBool("Three", "Flag", false));
    // The temporary file of the atomic save is gone.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(IniFile, WriteIntoUnwritableFolderFails) {
    IniFile ini("/nonexistent-folder/x.ini");
    // The parent folder does not exist, and the write reports this by returning false.
    EXPECT_FALSE(ini.writeInteger("A", "b", 1));
}

TEST(SkinSettings, DefaultsAndValues) {
    TempDir dir;
    AppFolder app(dir.path());
    SkinSettings none = SkinSettings::load(app);
    EXPECT_EQ(none.skinIndex, 0);
    EXPECT_TRUE(none.skins.empty());
    EXPECT_TRUE(none.frameSkinPath.empty());
    // Without a file, each login value defaults to its own position in the list, so
    // btn_cancel_height at position 43 reads 43.
    for (size_t i = 0; i < kLoginLayoutCount; ++i) EXPECT_EQ(none.login[i], static_cast<int32_t>(i));
    EXPECT_EQ(none.loginValue("btn_cancel_height"), 43);

    dir.write("Skin/Skin.ini", "[Set]\nSkinIndex=2\n[Skins]\nBlue=blue.skn\nRed=red.skn\n[Login]\nedit_pwd_top=120\n");
    dir.write("Skin/frame.skn", "x");
    SkinSettings s = SkinSettings::load(app);
    EXPECT_EQ(s.skinIndex, 2);
    ASSERT_EQ(s.skins.size(), 2u);
    EXPECT_EQ(s.skins[1].first, "Red");
    EXPECT_EQ(s.skinPath(app, 1), dir.path() + "/Skin/red.skn");
    EXPECT_EQ(s.loginValue("edit_pwd_top"), 120);
    EXPECT_EQ(s.loginValue("edit_pwd_left"), 12);
    // Skin.ini does not mention frame.skn; its presence in the Skin folder is enough to set this
    // path.
    EXPECT_FALSE(s.frameSkinPath.empty());

    ASSERT_TRUE(SkinSettings::saveSkinIndex(app, 1));
    EXPECT_EQ(SkinSettings::load(app).skinIndex, 1);
    // Saving the index must leave the [Skins] section in the file as it was.
    EXPECT_EQ(SkinSettings::load(app).skins.size(), 2u);
}

} // namespace
} // namespace vel
