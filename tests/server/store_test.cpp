// The site database's secrets: Argon2id password hashes (older SHA-256 hashes renewed at
// the next good sign-in), room passwords kept only as hashes, files readable by the owner.
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "community.h"
#include "../temp_dir.h"

namespace vel::server::testing {
namespace {

// One text column of one row, read behind the store's back.
std::string column(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        auto p = sqlite3_column_blob(st, 0);
        out = p ? std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(st, 0))) : "";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

const PasswordHashCost kLow{1, size_t(1) << 20};

TEST(ServerStore, PasswordsAreArgon2idAndOlderHashesAreRenewedAtSignIn) {
    test::TempDir dir;
    const std::string db = dir.path() + "/site.db";
    {
        Store store(db, kLow);
        store.loadSeed(demoSiteSql());
        const int32_t fresh = store.registerAccount("新人", md5Hex("secret"), 0, "", "");
        for (int32_t id : {10003, fresh}) {
            EXPECT_TRUE(column(db, "SELECT pw_argon FROM accounts WHERE id = " + std::to_string(id)).starts_with("$argon2id$"));
            EXPECT_EQ(column(db, "SELECT pw_hash FROM accounts WHERE id = " + std::to_string(id)), "");
        }
        EXPECT_TRUE(store.checkPassword(10003, md5Hex("pass123")));
        EXPECT_FALSE(store.checkPassword(10003, md5Hex("pass124")));
        EXPECT_TRUE(store.checkPassword(fresh, md5Hex("secret")));

        // An account as the older server stored it: SHA-256 over salt and digest.
        const std::string salt = "0123456789abcdef", digest = md5Hex("old-pw");
        unsigned char hash[32];
        unsigned len = 0;
        const std::string both = salt + digest;
        EVP_Digest(both.data(), both.size(), hash, &len, EVP_sha256(), nullptr);
        sqlite3* raw = nullptr;
        sqlite3_open(db.c_str(), &raw);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "INSERT INTO accounts (id, nickname, pw_salt, pw_hash) VALUES (30000, 'old', ?1, ?2)", -1,
                           &st, nullptr);
        sqlite3_bind_blob(st, 1, salt.data(), int(salt.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, hash, int(len), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(raw);

        EXPECT_FALSE(store.checkPassword(30000, md5Hex("wrong")));
        EXPECT_EQ(column(db, "SELECT pw_argon FROM accounts WHERE id = 30000"), ""); // a failed check renews nothing
        EXPECT_TRUE(store.checkPassword(30000, md5Hex("old-pw")));
        EXPECT_TRUE(column(db, "SELECT pw_argon FROM accounts WHERE id = 30000").starts_with("$argon2id$"));
        EXPECT_EQ(column(db, "SELECT pw_hash FROM accounts WHERE id = 30000"), "");
        EXPECT_TRUE(store.checkPassword(30000, md5Hex("old-pw")));
        EXPECT_FALSE(store.checkPassword(30000, md5Hex("wrong")));
    }
    // A store with a higher cost renews a cheaper hash at the next good check.
    const std::string before = column(db, "SELECT pw_argon FROM accounts WHERE id = 10003");
    Store dearer(db, PasswordHashCost{2, size_t(2) << 20});
    EXPECT_TRUE(dearer.checkPassword(10003, md5Hex("pass123")));
    const std::string after = column(db, "SELECT pw_argon FROM accounts WHERE id = 10003");
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("m=2048,t=2"), std::string::npos) << after;
}

TEST(ServerStore, RoomPasswordsAreHashedAndFilesAreTheOwnersOnly) {
    test::TempDir dir;
    const std::string db = dir.path() + "/site.db";
    const mode_t old = ::umask(0022);
    {
        Store store(db, kLow);
        store.loadSeed(demoSiteSql());
        std::vector<RoomRow> rooms = store.rooms();
        auto room = std::find_if(rooms.begin(), rooms.end(), [](const RoomRow& r) { return r.info.roomId == 1003; });
        ASSERT_NE(room, rooms.end());
        EXPECT_TRUE(room->info.password.empty());
        EXPECT_TRUE(store.checkSecret(room->passwordHash, "8888"));
        EXPECT_FALSE(store.checkSecret(room->passwordHash, "8889"));
        store.saveRoom(room->info);
        EXPECT_EQ(column(db, "SELECT password FROM rooms WHERE id = 1003"), "");
        EXPECT_EQ(column(db, "SELECT instr(info, '8888') FROM rooms WHERE id = 1003"), "0");
        EXPECT_TRUE(column(db, "SELECT password_hash FROM rooms WHERE id = 1003").starts_with("$argon2id$"));
        EXPECT_EQ(store.setRoomPassword(1003, ""), "");
    }
    ::umask(old);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st{};
        if (::stat((db + suffix).c_str(), &st) != 0) continue; // the journal may be gone after closing
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

// Favourites: kept per member in the order added, once each, and bounded (each member's
// list is a row per room, so a member cannot grow the database without limit).
TEST(ServerStore, FavouritesAreKeptOnceInOrderAndBounded) {
    Store store(":memory:", kLow);
    EXPECT_TRUE(store.addFavourite(10003, 1004));
    EXPECT_TRUE(store.addFavourite(10003, 1001));
    EXPECT_TRUE(store.addFavourite(10003, 1004)); // already there
    EXPECT_TRUE(store.addFavourite(10004, 1002));
    EXPECT_EQ(store.favourites(10003), (std::vector<int32_t>{1004, 1001}));
    EXPECT_EQ(store.favourites(10005), std::vector<int32_t>{});
    for (int32_t room = 2000; store.favourites(10003).size() < Store::kMaxFavourites; ++room)
        ASSERT_TRUE(store.addFavourite(10003, room));
    EXPECT_FALSE(store.addFavourite(10003, 9999));
    EXPECT_TRUE(store.addFavourite(10003, 1001)); // one already kept is still fine
    EXPECT_EQ(store.favourites(10003).size(), Store::kMaxFavourites);
}

} // namespace
} // namespace vel::server::testing
