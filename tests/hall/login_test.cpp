/*
 * Checks the sign-in steps that need no network: judging the typed ID and password, turning an
 * accepted pair into a user with a password digest, keeping the list of recent IDs, and deleting a
 * user's records. Apart from the input table, the tests use real files in temporary folders: they
 * put files in place, call the function and read the result back. The recent IDs sit under
 * numbered keys in the [LoginID] section of LoginInfo.dat, newest first, and both signing in and
 * deleting records depend on that list.
 */
#include "hall/login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/codecs.h"
#include "core/gbk.h"
#include "core/ini_file.h"
#include "fakes.h"

namespace vel {
namespace {

using test::TempDir;

// Blanks at the ends are trimmed before judging, so three spaces count as empty while "1 2" is not
// a number. Text that is no decimal number asks for the edits to be cleared; a number that is
// negative or outside int32 is a wrong ID and leaves them alone.
TEST(LoginChecks, Table) {
    struct Case {
        const char* id;
        const char* pwd;
        const char* message; // empty: accepted
        int32_t userId;
        bool clear;
    } cases[] = {
        {"", "pw", login_text::kEmpty, 0, false},
        {"12", "   ", login_text::kEmpty, 0, false},
        {"  ", "", login_text::kEmpty, 0, false},
        {"12a", "pw", login_text::kNotNumber, 0, true},
        {"0x10", "pw", login_text::kNotNumber, 0, true},
        {"$10", "pw", login_text::kNotNumber, 0, true},
        {"1 2", "pw", login_text::kNotNumber, 0, true},
        {"-", "pw", login_text::kNotNumber, 0, true},
        {"-5", "pw", login_text::kWrongId, 0, false},
        {"2147483648", "pw", login_text::kWrongId, 0, false},   // one past int32: never wrapped
        {"4294967308", "pw", login_text::kWrongId, 0, false},   // 2^32 + 12 would wrap to 12
        {"99999999999999999999999", "pw", login_text::kWrongId, 0, false},
        {"-2147483649", "pw", login_text::kWrongId, 0, false},
        {"00012", " pw ", "", 12, false},
        {" 2147483647 ", "pw", "", 2147483647, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + "/" + c.pwd);
        LoginCheck r = checkLogin(c.id, c.pwd);
        // An empty message marks an accepted row, so ok has to be true for exactly those rows.
        EXPECT_EQ(r.ok, std::string(c.message).empty());
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.clearEdits, c.clear);
        if (r.ok) {
            EXPECT_EQ(r.userId, c.userId);
            // Both accepted rows expect "pw", although one was typed as " pw ": the password is
            // trimmed too.
            EXPECT_EQ(r.password, "pw");
        }
    }
}

// Member order matters here: cfg is built from app.path() and keys.path(), so both folders must be
// declared before it.
struct LoginFixture : ::testing::Test {
    TempDir app, keys;
    TvelChatCFG cfg{app.path(), [this] {
                        ChatCfgOptions o;
                        o.serverLibrary.clear();
                        o.keyDirectory = keys.path() + "/roomclient";
                        return o;
                    }()};
    // Tests write LoginInfo.dat through app and read it through this path, so the two must lead to
    // the same file.
    std::string info() const { return loginInfoPath(cfg); }
};

TEST_F(LoginFixture, AcceptedLoginKeepsDigestAndFlag) {
    LoginCheck c = checkLogin("00012", "  密码 ");
    auto user = acceptLogin(cfg, c, true);
    EXPECT_EQ(user.userId, 12);
    // The typed text is UTF-8, but the digest is taken over the trimmed GBK bytes. Hashing the
    // UTF-8 bytes would give a different 32-character string.
    EXPECT_EQ(user.password, md5Hex(gbk("密码")));
    EXPECT_EQ(user.password.size(), 32u);
    EXPECT_EQ(cfg.loginPassword(), gbk("密码"));
    // The fallback is false, so a true result has to come from the file.
    EXPECT_TRUE(IniFile(app.file("Config.ini")).readBool("HallLoginSet", "SavePwd", false));
    EXPECT_EQ(touristLogin().userId, 0);
    EXPECT_EQ(touristLogin().password, "");
    EXPECT_TRUE(touristAllowed(cfg));
}

TEST_F(LoginFixture, RememberUserIdOrder) {
    app.write("LoginInfo.dat", "[LoginID]\n0=3\n1=7\n2=5\n");
    // A known ID moves to the front and the others keep their order: 3, 7, 5 becomes 7, 3, 5. The
    // new ID 9 below is simply put ahead of them.
    rememberUserId(info(), 7);
    EXPECT_EQ(readRecentIds(info()), (std::vector<int32_t>{7, 3, 5}));
    rememberUserId(info(), 9);
    EXPECT_EQ(readRecentIds(info()), (std::vector<int32_t>{9, 7, 3, 5}));

    TempDir other;
    std::string path = other.file("LoginInfo.dat");
    // Eleven different IDs go in and ten remain: adding 11 pushes out 1, the oldest.
    for (int32_t id = 1; id <= 11; ++id) rememberUserId(path, id);
    EXPECT_EQ(readRecentIds(path), (std::vector<int32_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2}));
}

TEST_F(LoginFixture, RecentIdsSkipEmptyAndForeignValues) {
    app.write("LoginInfo.dat", "[LoginID]\n0=\n1=42\n2=../x\n3=8\n");
    // An unusable entry is skipped and does not end the reading: key 0 is empty and key 2 is no
    // number, yet 42 and 8 are both found.
    EXPECT_EQ(readRecentIds(info()), (std::vector<int32_t>{42, 8}));
    rememberUserId(info(), 8);
    EXPECT_EQ(readRecentIds(info()), (std::vector<int32_t>{8, 42}));
    IniFile ini(info());
    // The list now needs two entries where the file had four keys, so the old texts under 2 and 3
    // must not survive the rewrite.
    EXPECT_EQ(ini.readString("LoginID", "2", "?"), ""); // stale keys are emptied
    EXPECT_EQ(ini.readString("LoginID", "3", "?"), "");
}

TEST_F(LoginFixture, DeleteRecordsRemovesFilesFolderAndId) {
    app.write("LoginInfo.dat", "[LoginID]\n0=12\n1=34\n");
    app.write("12/Config.ini", "[Set]\nUserPwd=x\n");
    app.write("12/Shortcut.dat", "hello");
    app.write("34/Config.ini", "keep");
    app.write("keep.txt", "keep");

    // Not a decimal ID: nothing is touched.
    for (const char* bad : {"", "../34", "12/..", "-12", "1e3", "34 ; rm"}) {
        // The ID names a folder under the application folder, so text such as "../34" or "12/.."
        // must be refused before it is used as a path.
        EXPECT_FALSE(deleteUserRecords(cfg, bad)) << bad;
    }
    EXPECT_EQ(readRecentIds(info()), (std::vector<int32_t>{12, 34}));

    auto left = deleteUserRecords(cfg, " 12 ");
    // An empty optional means the ID was refused. After a deletion it holds the IDs still listed,
    // which may be none, as for 34 below.
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (std::vector<int32_t>{34}));
    EXPECT_FALSE(std::filesystem::exists(app.file("12")));
    EXPECT_EQ(app.read("34/Config.ini"), "keep");
    EXPECT_EQ(app.read("keep.txt"), "keep");

    // A sub-folder is left in place, and so is the folder that holds it.
    app.write("34/sub/file", "x");
    left = deleteUserRecords(cfg, "34");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    EXPECT_FALSE(std::filesystem::exists(app.file("34/Config.ini")));
    EXPECT_TRUE(std::filesystem::exists(app.file("34/sub/file")));
}

// Installed: his settings and his other files live in two folders; both go.
TEST(LoginRecords, DeleteRecordsRemovesBothHalvesOfTheUsersFolder) {
    // Three separate folders, so each check can tell which one a file was written to or removed
    // from.
    TempDir shipped, config, data;
    ChatCfgOptions o;
    o.serverLibrary.clear();
    o.keyDirectory = config.path();
    AppFolder::placeUserFiles(AppFolder(shipped.path(), config.path(), data.path()));
    TvelChatCFG cfg(shipped.path(), o);
    config.write("LoginInfo.dat", "[LoginID]\n0=12\n1=34\n");
    ASSERT_TRUE(cfg.savePassword(12, "pw"));
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the deletion starts.
    std::ofstream(cfg.userDataFile(12, "Shortcut.dat")) << "hello";
    data.write("34/Shortcut.dat", "keep");

    auto left = deleteUserRecords(cfg, "12");
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (std::vector<int32_t>{34}));
    EXPECT_FALSE(config.exists("12"));
    EXPECT_FALSE(data.exists("12"));
    EXPECT_EQ(data.read("34/Shortcut.dat"), "keep");
    // Neither saving nor deleting may leave anything in the program's own folder.
    EXPECT_TRUE(std::filesystem::is_empty(shipped.path()));
}

TEST_F(LoginFixture, SavedPasswordForTypedId) {
    cfg.savePassword(77, gbk("秘密"));
    // Saved as GBK and handed back as UTF-8, ready to be shown. An ID with nothing saved and text
    // that is no ID both give an empty string.
    EXPECT_EQ(savedPasswordFor(cfg, "77"), "秘密");
    EXPECT_EQ(savedPasswordFor(cfg, "78"), "");
    EXPECT_EQ(savedPasswordFor(cfg, "7x"), "");
}

} // namespace
} // namespace vel
