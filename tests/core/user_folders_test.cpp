/*
 * Checks where the client keeps its files when the application folder is shared and the user's own
 * files live under the home folder. The first tests map relative names to the shipped, config or
 * data folder and derive the user folders from the environment. The fixture tests then lay out a
 * temporary shipped folder and a temporary home, and open or seed them. Opening a folder also
 * settles where later AppFolder objects for the same path look, so those tests open first and
 * build other objects from the bare path afterwards.
 */
#include "core/client_config.h"
#include "core/ini_file.h"
#include "core/skin_settings.h"
#include "core/user_folders.h"
#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace vel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(UserFolders, WhereEachFileBelongs) {
    const struct {
        const char* rel;
        FileHome home;
    } cases[] = {
        {"Config.ini", FileHome::Config},        {"\\config.INI", FileHome::Config},
        {"AVSet.ini", FileHome::Config},         {"LoginInfo.dat", FileHome::Config},
        {"Skin\\Skin.ini", FileHome::Config},    {"Skin/Blue.qss", FileHome::Shipped},
        {"site.ini", FileHome::Shipped},         {"UserLevel.ini", FileHome::Shipped},
        {"Picture\\Logo.png", FileHome::Shipped}, {"Phrase\\Config.ini", FileHome::Shipped},
        {"10003", FileHome::Config},             {"10003\\", FileHome::Config},
        {"10003\\Config.ini", FileHome::Config}, {"0/config.ini", FileHome::Config},
        {"10003\\Shortcut.dat", FileHome::Data}, {"10003/Album/a.jpg", FileHome::Data},
        {"10003x\\Config.ini", FileHome::Shipped}, {"", FileHome::Shipped},
    };
    for (const auto& c : cases) EXPECT_EQ(fileHome(c.rel), c.home) << c.rel;

    const AppFolder f("/opt/rc", "/home/u/.config/roomclient", "/home/u/.local/share/roomclient");
    EXPECT_EQ(f.appPath("Skin\\Skin.ini"), "/home/u/.config/roomclient/Skin/Skin.ini");
    EXPECT_EQ(f.appPath("10003\\Shortcut.dat"), "/home/u/.local/share/roomclient/10003/Shortcut.dat");
    EXPECT_EQ(f.appPath("Skin\\Blue.qss"), "/opt/rc/Skin/Blue.qss");
    // shippedPath ignores the user folders, so the original of a seeded file can still be reached.
    EXPECT_EQ(f.shippedPath("Config.ini"), "/opt/rc/Config.ini");
    EXPECT_FALSE(f.portable());
    EXPECT_TRUE(AppFolder("/opt/other").portable());
}

TEST(UserFolders, FoldersFromTheEnvironment) {
    const struct {
        UserHome env;
        const char* config;
        const char* data;
    } cases[] = {
        {{"", "", "/home/u"}, "/home/u/.config/roomclient", "/home/u/.local/share/roomclient"},
        {{"/x/cfg", "/x/data", "/home/u"}, "/x/cfg/roomclient", "/x/data/roomclient"},
        // Relative values are not base folders: the defaults under HOME stand.
        {{"cfg", "data/", "/home/u"}, "/home/u/.config/roomclient", "/home/u/.local/share/roomclient"},
        {{"", "", ""}, "./.config/roomclient", "./.local/share/roomclient"},
    };
    // With no HOME the folders start at the current directory, as the last case shows. Each of the
    // two variables is judged on its own and gets roomclient appended.
    for (const auto& c : cases) {
        EXPECT_EQ(userConfigFolder(c.env), c.config) << c.env.xdgConfigHome;
        EXPECT_EQ(userDataFolder(c.env), c.data) << c.env.xdgDataHome;
    }
}

// A shipped application folder and a user's home, both temporary.
struct SeedFixture : ::testing::Test {
    TempDir shipped, home;
    // Both XDG values are left empty, so the folders fall under the temporary home and not under
    // that of whoever runs the tests.
    UserHome env() const { return UserHome{"", "", home.path()}; }
    std::string config(const std::string& rel) const { return home.read(".config/roomclient/" + rel); }

    // Four of these seven files are the user's by the rules above: Config.ini, AVSet.ini,
    // Skin/Skin.ini and 0/Config.ini. The other three must stay where they are shipped.
    void SetUp() override {
        shipped.write("Config.ini", "[HallLoginSet]\r\nSavePwd=0\r\n");
        shipped.write("AVSet.ini", "[AVSet]\r\nVideoDrvIndex=0\r\n");
        shipped.write("site.ini", "[SET]\r\nClientID=0\r\n");
        shipped.write("Skin/Skin.ini", "[Set]\r\nSkinIndex=0\r\n[Skins]\r\nBlue=Blue.qss\r\n");
        shipped.write("Skin/Blue.qss", "/* window: #102030 */");
        shipped.write("Picture/Logo.png", "png");
        shipped.write("0/Config.ini", "[FONTCONFIG]\r\nFontSize=12\r\n");
    }

    // Every file of the shipped folder with its content.
    std::map<std::string, std::string> snapshot() const {
        // Keyed by relative path, so two snapshots compare equal only if no file was added,
        // removed or changed. Empty folders are not recorded.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(shipped.path()))
            if (e.is_regular_file()) {
                const std::string rel = e.path().lexically_relative(shipped.path()).generic_string();
                out[rel] = shipped.read(rel);
            }
        return out;
    }
};

TEST_F(SeedFixture, FirstStartSeedsLaterStartsAndNewerFoldersKeepTheUsersFiles) {
    const AppFolder folder = appFolderFor(shipped.path(), env());
    ASSERT_FALSE(folder.portable());
    SeedResult first = seedUserFiles(folder);
    ASSERT_TRUE(first.ok) << first.error;
    // Sorted because the order of copying is not part of what is checked.
    std::sort(first.copied.begin(), first.copied.end());
    EXPECT_EQ(first.copied, (std::vector<std::string>{"0/Config.ini", "AVSet.ini", "Config.ini", "Skin/Skin.ini"}));
    EXPECT_FALSE(home.exists(".config/roomclient/Picture/Logo.png"));
    EXPECT_FALSE(home.exists(".config/roomclient/site.ini"));
    struct stat st {};
    ASSERT_EQ(::stat((home.path() + "/.config/roomclient").c_str(), &st), 0);
    // The user's settings folder is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_directory(home.path() + "/.local/share/roomclient"));

    // The user changes his settings; a second start copies nothing over them.
    ASSERT_TRUE(IniFile(folder.appPath("Config.ini")).writeBool("HallLoginSet", "SavePwd", true));
    ASSERT_TRUE(SkinSettings::saveSkinIndex(folder, 1));
    const SeedResult second = seedUserFiles(folder);
    EXPECT_TRUE(second.copied.empty() && second.merged.empty());

    // A rebuild lays the shipped folder again, newer, with one settings file more.
    shipped.write("Config.ini", "[HallLoginSet]\r\nSavePwd=0\r\n[Servers]\r\nHosts=a\r\nPad=\" b \"\r\n");
    shipped.write("Skin/Skin.ini", "[Set]\r\nSkinIndex=0\r\n[Skins]\r\nBlue=Blue.qss\r\nDark=Dark.qss\r\n");
    shipped.write("LoginInfo.dat", "[LoginID]\r\n");
    SeedResult again = seedUserFiles(folder);
    // Files the user already has are merged and not copied, so only the new one is listed here.
    EXPECT_EQ(again.copied, (std::vector<std::string>{"LoginInfo.dat"}));
    // The user's settings files gain the new keys; his values stay.
    std::sort(again.merged.begin(), again.merged.end());
    EXPECT_EQ(again.merged, (std::vector<std::string>{"Config.ini", "Skin/Skin.ini"}));
    const IniFile userConfig(folder.appPath("Config.ini"));
    EXPECT_TRUE(userConfig.readBool("HallLoginSet", "SavePwd", false));
    EXPECT_EQ(userConfig.readString("Servers", "Hosts", ""), "a");
    EXPECT_EQ(userConfig.readString("Servers", "Pad", ""), " b ");
    EXPECT_EQ(IniFile(folder.appPath("Skin\\Skin.ini")).readInteger("Set", "SkinIndex", 0), 1);
    // The merge has added every missing key, so another start finds nothing to do.
    const SeedResult third = seedUserFiles(folder);
    EXPECT_TRUE(third.copied.empty() && third.merged.empty());
    // The user's skin choice stays; the newer skin list shows.
    const SkinSettings skins = SkinSettings::load(folder);
    EXPECT_EQ(skins.skinIndex, 1);
    EXPECT_EQ(skins.skins.size(), 2u);
}

TEST_F(SeedFixture, ReadOnlyShippedFolderIsNeverWritten) {
    fs::permissions(shipped.file("Config.ini"), fs::perms::owner_read | fs::perms::group_read);
    // Taken before the folders are locked, and compared at the end to show that nothing below
    // wrote there.
    const auto before = snapshot();
    // The top folder is locked first. Its execute bit stays set, since without it the subfolders
    // could no longer be reached.
    for (const char* dir : {"", "Skin", "Picture", "0"})
        fs::permissions(shipped.file(dir), fs::perms::owner_read | fs::perms::owner_exec);

    const OpenedAppFolder opened = openAppFolder(shipped.path(), env());
    EXPECT_EQ(opened.error, "");
    EXPECT_FALSE(opened.folder.portable());
    // Every later AppFolder of the shipped folder (the windows make their own) is placed too.
    EXPECT_EQ(AppFolder(shipped.path()).configDir(), opened.folder.configDir());
    // A seeded copy of a read-only file can be changed.
    EXPECT_TRUE(fs::status(opened.folder.appPath("Config.ini")).permissions() == (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read));

    ChatCfgOptions options;
    options.serverLibrary.clear();
    // Keeps the key folder inside the temporary home, away from the locked shipped folder.
    options.keyDirectory = home.path() + "/.config/roomclient";
    // Gets only the shipped path. It finds the user's folders because openAppFolder has already
    // run for that path.
    TvelChatCFG cfg(shipped.path(), options);
    cfg.setSavePwd(true);
    EXPECT_TRUE(cfg.savePassword(10003, "secret"));
    cfg.loadPassword(10003);
    EXPECT_EQ(cfg.savedPassword(), "secret");
    EXPECT_TRUE(writeVideoDrvIndex(cfg.app(), 2));
    EXPECT_TRUE(SkinSettings::saveSkinIndex(cfg.app(), 2));
    // Asking for the path also creates the account's data folder, as the check two lines down
    // shows; the caller can write the file at once.
    const std::string shortcut = cfg.userDataFile(10003, "Shortcut.dat");
    EXPECT_EQ(shortcut, home.path() + "/.local/share/roomclient/10003/Shortcut.dat");
    EXPECT_TRUE(fs::is_directory(fs::path(shortcut).parent_path()));

    // New objects read the values back from disk, so the settings were stored and not just held in
    // cfg.
    EXPECT_TRUE(TvelChatCFG(shipped.path(), options).savePwd());
    EXPECT_EQ(readVideoDrvIndex(AppFolder(shipped.path())), 2);
    EXPECT_TRUE(home.exists(".config/roomclient/10003/Config.ini"));
    EXPECT_NE(config("10003/Config.ini").find("UserPwd=v2:"), std::string::npos);

    // Write permission has to return before the test ends, since files can't be deleted from a
    // folder without it.
    for (const char* dir : {"", "Skin", "Picture", "0"})
        fs::permissions(shipped.file(dir), fs::perms::owner_all);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(SeedFixture, PortableMarkerKeepsEverythingInTheFolder) {
    // The marker counts by being there; it has no content.
    shipped.write(kPortableMarker, "");
    const OpenedAppFolder opened = openAppFolder(shipped.path(), env());
    EXPECT_TRUE(opened.folder.portable());
    // This would be a data file in the split layout, yet it stays in the application folder too.
    EXPECT_EQ(opened.folder.appPath("10003\\Shortcut.dat"), shipped.path() + "/10003/Shortcut.dat");
    EXPECT_EQ(AppFolder(shipped.path()).appPath("Config.ini"), shipped.path() + "/Config.ini");
    EXPECT_FALSE(home.exists(".config"));
    EXPECT_FALSE(home.exists(".local"));
}

TEST_F(SeedFixture, UnmakeableUserFolderLeavesThePortableLayoutAndSaysWhy) {
    home.write("blocker", "a file where a folder should be");
    // blocker is a regular file, so no folder can be made beneath it and the config folder fails.
    const OpenedAppFolder opened = openAppFolder(shipped.path(), UserHome{home.path() + "/blocker/cfg", "", home.path()});
    EXPECT_TRUE(opened.folder.portable());
    EXPECT_NE(opened.error.find("blocker"), std::string::npos) << opened.error;
    // The fallback also holds for AppFolder objects made later from the same path.
    EXPECT_EQ(AppFolder(shipped.path()).appPath("Config.ini"), shipped.path() + "/Config.ini");
}

} // namespace
} // namespace vel
