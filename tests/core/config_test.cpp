/*
 * Checks the settings that live in ini files below an application folder: the client
 * configuration, saved passwords, the user level list and the video driver index. The usual path
 * is to write a file into a temporary folder, build an object on it, change a value and build a
 * second object on the same folder, so that a match proves the value reached the disk. User
 * settings need an order of calls: the user id is set first, then loadUserSettings reads that
 * user's file. The password key has a folder of its own, apart from the stored passwords.
 */
#include "core/client_config.h"
#include "core/gbk.h"
#include "core/password_store.h"
#include "core/text.h"
#include "core/user_levels.h"
#include "../temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace vel {
namespace {

using test::TempDir;

// Application folder plus a separate folder for the password key.
struct CfgFixture : ::testing::Test {
    TempDir app, keys;
    ChatCfgOptions options() const {
        ChatCfgOptions o;
        o.serverLibrary.clear();
        // The fixture does not create roomclient. Saving a password has to, and the password test
        // checks the mode the folder gets.
        o.keyDirectory = keys.path() + "/roomclient";
        return o;
    }
    // Each call builds a fresh object from the files, so write them before calling it.
    TvelChatCFG make() const { return TvelChatCFG(app.path(), options()); }
};

TEST_F(CfgFixture, DefaultsWithoutFiles) {
    TvelChatCFG cfg = make();
    EXPECT_EQ(cfg.site().siteName, "2012");
    EXPECT_EQ(cfg.site().hallNotice, "");
    EXPECT_EQ(cfg.site().rechargeStr, kCommunitySite);
    EXPECT_EQ(cfg.clientId(), 0);
    EXPECT_FALSE(cfg.savePwd());
    EXPECT_TRUE(cfg.serverList().empty());
    EXPECT_EQ(cfg.keys().command, "Kp4$vTq9!mWx7&Rz2#Hn5*Lb8(Dc3)Yf");
    EXPECT_EQ(cfg.keys().serverList, "mq7#vl!2z");
    EXPECT_EQ(cfg.keys().signInId, "plumtreehill");
    EXPECT_EQ(cfg.keys().signInPwd, "warbly");
    EXPECT_EQ(cfg.keys().registration, "pwoxnt%$(!+=~");
    // These are the values before loadUserSettings has run. The short gift count is 0 here but
    // becomes 1 once a user's file without that key has been read.
    EXPECT_TRUE(cfg.user().roomLayout);
    EXPECT_EQ(cfg.user().shortGiftCount, 0);
}

TEST_F(CfgFixture, ReadsConfigSiteAndKeys) {
    app.write("Config.ini",
              "[SET]\nSiteName=" + gbk("音乐城") +
                  "\n[ServerHall]\nrechargestr=http://pay/?u=[UserID]&r=[RoomID]&again=[UserID]\nIP=http://ip/\n"
                  "[HallLoginSet]\nSavePwd=1\n"
                  "[Keys]\nServerListKey=other\nLegacyPasswordKey=010203\n");
    app.write("site.ini", "[SET]\nClientID=42\n");
    TvelChatCFG cfg = make();
    EXPECT_EQ(cfg.site().siteName, gbk("音乐城"));
    EXPECT_EQ(cfg.site().ipService, "http://ip/");
    EXPECT_EQ(cfg.clientId(), 42);
    EXPECT_TRUE(cfg.savePwd());
    EXPECT_EQ(cfg.keys().serverList, "other");
    EXPECT_EQ(cfg.keys().signInId, "plumtreehill");
    // The setting is hex text with two digits to a byte, so 010203 gives the bytes 1, 2 and 3.
    EXPECT_EQ(cfg.keys().legacyPassword, (LegacyPasswordKey{1, 2, 3}));
    EXPECT_EQ(cfg.rechargeUrl(10001, 77), "http://pay/?u=10001&r=77&again=10001");

    cfg.setSavePwd(false);
    EXPECT_FALSE(make().savePwd());
    EXPECT_EQ(make().site().siteName, gbk("音乐城")); // the other keys survive the write
}

TEST_F(CfgFixture, UserSettingsNeedTheUserFolder) {
    TvelChatCFG cfg = make();
    cfg.setCurrentUserId(555);
    // No folder 555 exists yet. After this call roomLayout reads false although true was asked
    // for, while isFlash below takes its new value; neither setter creates the folder.
    cfg.setRoomLayout(true);
    EXPECT_FALSE(cfg.user().roomLayout);
    cfg.setIsFlash(true);
    EXPECT_TRUE(cfg.user().isFlash); // kept in memory only
    EXPECT_FALSE(app.exists("555"));
    cfg.loadUserSettings();
    EXPECT_FALSE(cfg.user().roomLayout);

    app.write("555/Config.ini", "[Set]\nRoomLayout=0\nIsRollPub=0\n");
    cfg.loadUserSettings();
    EXPECT_FALSE(cfg.user().roomLayout);
    EXPECT_FALSE(cfg.user().isRollPub);
    EXPECT_TRUE(cfg.user().isRollPri);
    EXPECT_EQ(cfg.user().shortGiftCount, 1);
    cfg.setRoomLayout(true);
    cfg.setShortGiftId(12);
    cfg.setIsMessageInto(true);

    TvelChatCFG other = make();
    other.setCurrentUserId(555);
    other.loadUserSettings();
    EXPECT_TRUE(other.user().roomLayout);
    EXPECT_EQ(other.user().shortGiftId, 12);
    EXPECT_TRUE(other.user().isMessageInto);
    EXPECT_NE(app.read("555/Config.ini").find("RoomLayout=1"), std::string::npos);
}

TEST_F(CfgFixture, SavedPasswordRoundTripAndKeyFileMode) {
    TvelChatCFG cfg = make();
    cfg.loadPassword(10001);
    EXPECT_EQ(cfg.savedPassword(), "");
    // Unlike the setters for user settings, savePassword works without an existing user folder,
    // and it also makes this user the current one.
    ASSERT_TRUE(cfg.savePassword(10001, "s3cret pass"));
    EXPECT_EQ(cfg.currentUserId(), 10001);
    std::string stored = IniFile(app.file("10001/Config.ini")).readString("Set", "UserPwd", "");
    // A search from position 0 backwards can match only at the front, so this tests that the
    // stored text starts with the prefix.
    EXPECT_EQ(stored.rfind(PasswordStore::kPrefix, 0), 0u);
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);

    TvelChatCFG again = make();
    again.loadPassword(10001);
    EXPECT_EQ(again.savedPassword(), "s3cret pass");

    struct stat st {};
    ASSERT_EQ(::stat((keys.path() + "/roomclient/password.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((keys.path() + "/roomclient").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(PasswordStore, ReadsValuesItCanOpenOnly) {
    TempDir keys;
    const LegacyPasswordKey legacy = {0x5A, 0xC3, 0x71};
    PasswordStore store(keys.path(), legacy);
    const std::string sealed = store.protect(7, "pa55word");
    ASSERT_FALSE(sealed.empty());
    EXPECT_NE(sealed, store.protect(7, "pa55word")); // fresh nonce each time

    std::string flipped = sealed;
    // The new character is again a hex digit and differs from the old one, so the value stays well
    // formed and only its content is wrong.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    TempDir otherKeys;
    PasswordStore otherStore(otherKeys.path(), legacy);
    // Without this call otherStore would have no key at all, and its row would not show what a
    // wrong key does.
    otherStore.protect(1, "x"); // creates a different key

    // Whatever reveal cannot open comes back as an empty text, not as an error. In the legacy rows
    // the blanks at the end of the password are lost, and stray characters around the hex digits
    // are skipped.
    struct Case {
        const char* what;
        const PasswordStore* store;
        int32_t user;
        std::string stored;
        std::string expect;
    } cases[] = {
        {"round trip", &store, 7, sealed, "pa55word"},
        {"tampered byte", &store, 7, flipped, ""},
        {"cut short", &store, 7, sealed.substr(0, sealed.size() - 2), ""},
        {"other user's value", &store, 8, sealed, ""},
        {"other key file", &otherStore, 7, sealed, ""},
        {"garbage", &store, 7, "v2:zz-not-hex", ""},
        {"legacy form", &store, 7, PasswordStore::legacyEncode("old pwd  ", legacy), "old pwd"},
        {"legacy with noise", &store, 7, concat({" ", PasswordStore::legacyEncode("abc", legacy), "-"}), "abc"},
        {"empty", &store, 7, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.store->reveal(c.user, c.stored), c.expect) << c.what;
}

// The letter A is 0x41. With key bytes 1, 2, 3 and a start at key[1], the bytes become 41^02=43,
// 41^03=42, 41^01=40 and, back at key[1], 43 again.
TEST(PasswordStore, LegacyFormIsHexOfXor) {
    // byte i is combined with key[(i + 1) % 3]
    EXPECT_EQ(PasswordStore::legacyEncode("AAAA", {0x01, 0x02, 0x03}), "43424043");
    EXPECT_EQ(PasswordStore::legacyDecode("43:42 40 43", {0x01, 0x02, 0x03}), "AAAA");
}

TEST(PasswordStore, MissingKeyFileReadsAsNothingAndCreatesNothing) {
    TempDir keys, other;
    std::string sealed = PasswordStore(keys.path(), {1, 2, 3}).protect(1, "x");
    // Reading must not create this folder: a key made at that moment could not open anything
    // stored earlier.
    PasswordStore fresh(other.path() + "/sub", {1, 2, 3});
    EXPECT_EQ(fresh.reveal(1, sealed), "");
    EXPECT_FALSE(std::filesystem::exists(other.path() + "/sub"));
}

TEST(TvelTypeCFG, LevelsInFileOrderAndDefaults) {
    TempDir app;
    // The index of a level is its place in the file, not the number in its name, so Vip3 stands
    // first and gets 0.
    app.write("UserLevel.ini", "[UserInRoom]\nVip3=" + gbk("三级") + "\nVip1=" + gbk("一级") +
                                   "\n Vip2 = " + gbk("二级") + "\n[BGCOLOR]\nPubChat=EEDDCC\n");
    TvelTypeCFG t{AppFolder(app.path())};
    EXPECT_EQ(t.levelIndex("Vip3"), 0);
    EXPECT_EQ(t.levelIndex("  vip1 "), 1);
    EXPECT_EQ(t.levelIndex("Vip2"), 2);
    EXPECT_EQ(t.levelIndex("Vip4"), -1);
    EXPECT_EQ(t.levelText(2), gbk("二级"));
    EXPECT_EQ(t.levelText(3), "");
    EXPECT_EQ(t.levelText(-1), "");
    EXPECT_EQ(t.pubChatColour(), "EEDDCC");
    EXPECT_EQ(t.giftColour(), "FFFFFF");
    EXPECT_EQ(gbkToUtf8(t.weekStarTemplate()), "【系统】：%S %S(%d) 进入房间");
    EXPECT_EQ(t.monthStarTemplate(), t.weekStarTemplate());
}

TEST(AvSettings, VideoDriverIndex) {
    TempDir app;
    AppFolder folder(app.path());
    EXPECT_EQ(readVideoDrvIndex(folder), 0);
    ASSERT_TRUE(writeVideoDrvIndex(folder, 2));
    EXPECT_EQ(readVideoDrvIndex(folder), 2);
}

} // namespace
} // namespace vel
