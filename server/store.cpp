/*
 * Keeps accounts, rooms, levels, roles and settings in one SQLite database and hands them out as
 * records. Opening it creates missing tables and columns, so an older database is brought up to
 * date before its first use. Passwords end as Argon2id hashes: clear or older forms are replaced
 * when a seed is loaded, when rooms are read or when their owner signs in. Text is UTF-8 in the
 * database, while room records and rank names are GBK, so it is converted on the way in and out.
 * Database failures are thrown as StoreError; registerAccount alone turns those inside its
 * transaction into a result.
 */
#include "server/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/gbk.h"
#include "server/rights_text.h"

namespace vel::server {
namespace {

// One prepared statement; values are bound, never spliced into the text.
class Stmt {
public:
    // When preparing fails SQLite leaves st_ null, so nothing is lost although the destructor does
    // not run for a constructor that throws.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
    // Finalizing also ends a read that was not stepped to its end. That is why queries below sit
    // in blocks of their own, closed before the same method writes.
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, columns from 0. Each bind returns the statement, so the calls can
    // be chained.
    Stmt& bind(int i, int64_t v) { check(sqlite3_bind_int64(st_, i, v)); return *this; }
    Stmt& bind(int i, std::string_view s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once. Callers bind temporaries such as
        // gbkToUtf8(r.name), which are gone by the time step runs.
        check(sqlite3_bind_text(st_, i, s.data(), int(s.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bindBlob(int i, const void* p, size_t n) {
        check(sqlite3_bind_blob(st_, i, p, int(n), SQLITE_TRANSIENT));
        return *this;
    }
    // True means a row is ready, false that the statement is done, which is the normal end of an
    // INSERT or UPDATE. Everything else, a broken constraint or a locked database for example,
    // throws.
    bool step() {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(std::string("step: ") + sqlite3_errmsg(db_));
    }
    // SQL NULL reads as 0 here and as an empty value in text and blob; isNull tells the
    // difference.
    int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
    bool isNull(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    std::string text(int c) const {
        auto p = sqlite3_column_text(st_, c);
        // The length is asked for after the text, so it counts the UTF-8 form, and zero bytes
        // inside the value are kept. The copy matters because SQLite's pointer lasts only until
        // the next step.
        return p ? std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st_, c))) : std::string();
    }
    std::vector<uint8_t> blob(int c) const {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, c));
        return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(st_, c)) : std::vector<uint8_t>();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(std::string("bind: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// Run at every start and leaves existing tables alone. A column added to a table here therefore
// does not reach older databases unless it is also entered in kAddedColumns.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS levels (kind INTEGER PRIMARY KEY, code INTEGER NOT NULL, name TEXT NOT NULL,
  colour INTEGER NOT NULL DEFAULT 0, sort INTEGER NOT NULL DEFAULT 0, rights TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS roles (kind INTEGER PRIMARY KEY, code INTEGER NOT NULL, name TEXT NOT NULL,
  colour INTEGER NOT NULL DEFAULT 0, sort INTEGER NOT NULL DEFAULT 0, rights TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, nickname TEXT NOT NULL,
  password_md5 TEXT, pw_salt BLOB, pw_hash BLOB, pw_argon TEXT,
  coins INTEGER NOT NULL DEFAULT 0, points INTEGER NOT NULL DEFAULT 0,
  level_kind INTEGER NOT NULL DEFAULT 15, head INTEGER NOT NULL DEFAULT 0,
  member_class INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS rooms (id INTEGER PRIMARY KEY, name TEXT NOT NULL, type INTEGER NOT NULL DEFAULT 0,
  owner INTEGER NOT NULL DEFAULT 0, password TEXT NOT NULL DEFAULT '', selector INTEGER NOT NULL DEFAULT 1,
  notice TEXT NOT NULL DEFAULT '', welcome TEXT NOT NULL DEFAULT '', welcome_style TEXT NOT NULL DEFAULT '',
  chat_bits INTEGER NOT NULL DEFAULT 15, chat_interval INTEGER NOT NULL DEFAULT 0,
  max_users INTEGER NOT NULL DEFAULT 100, mic_count INTEGER NOT NULL DEFAULT 3,
  min_coins INTEGER NOT NULL DEFAULT 0, info BLOB, password_hash TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS room_staff (room_id INTEGER NOT NULL, user_id INTEGER NOT NULL,
  role_kind INTEGER NOT NULL, PRIMARY KEY (room_id, user_id));
CREATE TABLE IF NOT EXISTS room_blacklist (room_id INTEGER NOT NULL, user_id INTEGER NOT NULL,
  PRIMARY KEY (room_id, user_id));
CREATE TABLE IF NOT EXISTS friends (user_id INTEGER NOT NULL, friend_id INTEGER NOT NULL,
  PRIMARY KEY (user_id, friend_id));
CREATE TABLE IF NOT EXISTS room_categories (room_id INTEGER PRIMARY KEY, category TEXT NOT NULL,
  sort INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS favourites (user_id INTEGER NOT NULL, room_id INTEGER NOT NULL,
  PRIMARY KEY (user_id, room_id));
CREATE TABLE IF NOT EXISTS registrations (user_id INTEGER PRIMARY KEY, registered_at TEXT NOT NULL,
  adapter TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '');
)SQL";

// SHA-256 over the salt followed by the digest, 32 bytes. Only checkPassword uses it, for accounts
// that have no Argon2 hash yet.
std::vector<uint8_t> passwordHash(const std::vector<uint8_t>& salt, std::string_view digest) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestUpdate(ctx, digest.data(), digest.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    out.resize(len);
    return out;
}

// The client sends the digest in lower case; compare case-insensitively all the same.
std::string lowerAscii(std::string_view s) {
    // A hash cannot be compared without regard to case, so every account digest passes through
    // here before it is hashed or checked. Skipping it in one place would lock out users whose
    // digest has capitals.
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Columns added since the first databases were made.
constexpr const char* kAddedColumns[][3] = {
    {"accounts", "pw_argon", "TEXT"},
    {"rooms", "password_hash", "TEXT NOT NULL DEFAULT ''"},
};

} // namespace

Store::Store(const std::string& path, PasswordHashCost cost) : cost_(cost) {
    // Has to come before any hashing. A result of 1 means libsodium was already running and is no
    // error.
    if (sodium_init() < 0) throw StoreError("libsodium cannot start");
    // An in-memory or temporary database has no file whose mode could be set.
    if (path != ":memory:" && !path.empty()) {
        // Accounts and password hashes: owner only, whatever the umask. SQLite gives its
        // journal files the database file's mode.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) throw StoreError("open " + path + ": cannot create");
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It carries the message, so
        // that is read first, and the handle is closed here because the destructor will not run.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("open " + path + ": " + msg);
    }
    exec("PRAGMA journal_mode=WAL;");
    exec(kSchema);
    // SQLite has no ADD COLUMN IF NOT EXISTS, so each column is looked up first. One declared NOT
    // NULL needs a default, or SQLite refuses to add it.
    for (const auto& [table, column, type] : kAddedColumns) {
        bool present = false;
        {
            Stmt q(db_, (std::string("SELECT name FROM pragma_table_info('") + table + "')").c_str());
            while (q.step()) present = present || q.text(0) == column;
        }
        if (!present) exec((std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " " + type).c_str());
    }
}

// libsodium picks a random salt and writes it into the string with the costs. The same secret
// therefore gives a different string each time, and strings cannot be compared with each other;
// checkSecret needs nothing but the string.
std::string Store::hashSecret(std::string_view secret) const {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, secret.data(), secret.size(), cost_.ops, cost_.memBytes,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw StoreError("password hash: out of memory");
    return out;
}

// An empty hash matches no secret, not even an empty one, so a room without a password has to be
// recognised by the caller.
bool Store::checkSecret(const std::string& hash, std::string_view secret) const {
    return !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), secret.data(), secret.size()) == 0;
}

// Expects a digest already in lower case. One UPDATE writes the new hash and clears the three
// older fields, so the account is never left with both forms or with none.
void Store::storeArgon(int64_t id, std::string_view digest) {
    Stmt u(db_, "UPDATE accounts SET pw_argon = ?1, pw_salt = NULL, pw_hash = NULL, password_md5 = NULL WHERE id = ?2");
    u.bind(1, hashSecret(digest)).bind(2, id);
    u.step();
}

Store::~Store() { sqlite3_close(db_); }

void Store::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // The message belongs to SQLite and is copied before it is freed.
        std::string msg = err ? err : "error";
        sqlite3_free(err);
        throw StoreError(msg);
    }
}

void Store::loadSeed(std::string_view sql) {
    // The copy gives sqlite3_exec the terminating zero that a string_view does not promise.
    exec(std::string(sql).c_str());
    // A seed may carry MD5 digests and clear room passwords; both are turned into hashes before
    // the call returns.
    sealPasswordDigests();
    sealRoomPasswords();
}

void Store::sealPasswordDigests() {
    // The rows are gathered first, since storeArgon updates the table the query is reading. A
    // second run finds nothing, because storeArgon sets password_md5 to NULL. Each row costs a
    // full Argon2 hash, so a large seed takes time.
    std::vector<std::pair<int64_t, std::string>> rows;
    {
        Stmt q(db_, "SELECT id, password_md5 FROM accounts WHERE password_md5 IS NOT NULL");
        while (q.step()) rows.emplace_back(q.i64(0), lowerAscii(q.text(1)));
    }
    for (auto& [id, digest] : rows) storeArgon(id, digest);
}

// Room passwords in clear (from a seed or an older database) become hashes.
void Store::sealRoomPasswords() {
    std::vector<std::pair<int64_t, std::string>> rows;
    {
        Stmt q(db_, "SELECT id, password FROM rooms WHERE password <> ''");
        while (q.step()) rows.emplace_back(q.i64(0), q.text(1));
    }
    // Hashes are made over the GBK bytes, as they are when RoomServer::changeInfo sets a password;
    // hashing the UTF-8 text would give another result for any character outside ASCII.
    for (auto& [id, password] : rows) setRoomPassword(int32_t(id), utf8ToGbk(password));
}

// Takes GBK bytes and returns what was stored, so that the caller can refresh its own copy. An
// empty password is stored as an empty hash instead of being hashed, and the clear column is
// emptied in the same UPDATE.
std::string Store::setRoomPassword(int32_t roomId, std::string_view gbkPassword) {
    std::string hash = gbkPassword.empty() ? std::string() : hashSecret(gbkPassword);
    Stmt u(db_, "UPDATE rooms SET password = '', password_hash = ?1 WHERE id = ?2");
    u.bind(1, hash).bind(2, roomId);
    u.step();
    return hash;
}

std::optional<Account> Store::account(int32_t id) {
    Stmt q(db_, "SELECT id, nickname, coins, points, level_kind, head, member_class FROM accounts WHERE id = ?1");
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    Account a;
    a.id = int32_t(q.i64(0));
    // Stays UTF-8, unlike the room and rank names, which are converted to GBK as they are read.
    a.nickname = q.text(1);
    a.coins = int32_t(q.i64(2));
    a.points = int32_t(q.i64(3));
    a.levelKind = uint8_t(q.i64(4));
    a.head = int32_t(q.i64(5));
    a.memberClass = int16_t(q.i64(6));
    return a;
}

// Tries the Argon2 hash first and the older salted hash only when there is none. A successful
// check is also the one moment the digest is at hand, so outdated hashes are renewed then. An
// unknown ID and an account without any hash both give false.
bool Store::checkPassword(int32_t id, std::string_view md5Hex) {
    const std::string digest = lowerAscii(md5Hex);
    std::string argon;
    std::vector<uint8_t> salt, stored;
    {
        Stmt q(db_, "SELECT pw_argon, pw_salt, pw_hash FROM accounts WHERE id = ?1");
        q.bind(1, id);
        if (!q.step()) return false;
        argon = q.text(0);
        if (!q.isNull(1) && !q.isNull(2)) {
            salt = q.blob(1);
            stored = q.blob(2);
        }
    }
    if (!argon.empty()) {
        // A mismatch is final: once an Argon2 hash exists the older fields are not consulted.
        if (!checkSecret(argon, digest)) return false;
        // Asks whether the hash was made with costs other than the configured ones. Raising the
        // costs thus reaches each account at its next successful sign-in.
        if (crypto_pwhash_str_needs_rehash(argon.c_str(), cost_.ops, cost_.memBytes) != 0) storeArgon(id, digest);
        return true;
    }
    // The older salted SHA-256 hash: checked once more, then replaced.
    if (salt.empty() || stored.empty()) return false;
    auto hash = passwordHash(salt, digest);
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // sides. It takes equally long wherever the first difference lies.
    if (stored.size() != hash.size() || CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) != 0) return false;
    storeArgon(id, digest);
    return true;
}

int32_t Store::registerAccount(std::string_view nicknameUtf8, std::string_view md5Hex, int32_t head,
                               std::string_view adapter, std::string_view source) {
    // Takes the write lock before the highest ID is read, so two registrations cannot pick the
    // same one. It stands outside the try: failing to get the lock throws to the caller instead of
    // returning 0.
    exec("BEGIN IMMEDIATE");
    try {
        int64_t id = 10000;
        {
            Stmt q(db_, "SELECT MAX(id) FROM accounts");
            // MAX over an empty table still yields a row, holding NULL. IDs start at 10000: a
            // highest ID of 9500 gives 10000, and 10007 gives 10008.
            if (q.step() && !q.isNull(0)) id = std::max<int64_t>(id, q.i64(0) + 1);
        }
        // Caught below like a database error, so the transaction is rolled back and the caller
        // gets 0.
        if (id > INT32_MAX) throw StoreError("no free user ID");
        {
            Stmt ins(db_, "INSERT INTO accounts (id, nickname, pw_argon, coins, points, level_kind, head) "
                          "VALUES (?1, ?2, ?3, 1000, 0, 15, ?4)");
            // New accounts start with 1000 coins as level kind 15, a plain registered member. The
            // digest goes straight to Argon2, and the older password columns stay NULL.
            ins.bind(1, id).bind(2, nicknameUtf8).bind(3, hashSecret(lowerAscii(md5Hex))).bind(4, head);
            ins.step();
        }
        {
            Stmt reg(db_, "INSERT INTO registrations (user_id, registered_at, adapter, source) "
                          "VALUES (?1, datetime('now'), ?2, ?3)");
            reg.bind(1, id).bind(2, adapter).bind(3, source);
            reg.step();
        }
        exec("COMMIT");
        return int32_t(id);
    } catch (const StoreError&) {
        // Called directly and not through exec, which would throw out of this handler if the
        // rollback failed.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
}

std::optional<KindDef> Store::kindDef(const char* table, uint8_t kind) {
    std::string sql = std::string("SELECT kind, code, name, colour, sort, rights FROM ") + table + " WHERE kind = ?1";
    Stmt q(db_, sql.c_str()); // the table name is one of two constants
    q.bind(1, kind);
    if (!q.step()) return std::nullopt;
    KindDef d;
    d.kind = uint8_t(q.i64(0));
    d.rank.code = uint32_t(q.i64(1));
    d.rank.name = utf8ToGbk(q.text(2));
    d.rank.colour = uint32_t(q.i64(3));
    d.rank.order = int16_t(q.i64(4));
    // Rights text that does not parse gives no rights at all, not the part before the bad word.
    d.rights = parseRights(q.text(5)).value_or(noRights());
    return d;
}

std::optional<KindDef> Store::level(uint8_t kind) { return kindDef("levels", kind); }
std::optional<KindDef> Store::role(uint8_t kind) { return kindDef("roles", kind); }

std::vector<RoomRow> Store::rooms() {
    std::vector<RoomRow> out;
    // Must come before the query, which reads only password_hash: a room whose password is still
    // in clear would otherwise appear to have none.
    sealRoomPasswords();
    Stmt q(db_, "SELECT id, name, type, owner, password_hash, selector, notice, welcome, welcome_style, chat_bits, "
                "chat_interval, max_users, mic_count, min_coins, info FROM rooms ORDER BY id");
    while (q.step()) {
        RoomRow row;
        proto::RoomInfo& r = row.info;
        auto blob = q.blob(14);
        // The blob brings the fields that have no column of their own, and only at exactly the
        // record's size. The columns are applied on top, so they win where both hold a value.
        if (blob.size() == proto::RoomInfo::kSize)
            if (auto decoded = proto::RoomInfo::decode(blob)) r = *decoded;
        if (blob.size() != proto::RoomInfo::kSize) { // defaults of a room made from columns only
            r.giftInterval = 100;
            r.giftPictures = 10;
            // Sets the even bit of each of the three pairs, the bit that RoomServer::changeInfo
            // treats as a public microphone being open.
            r.micFlags = 0b010101;
        }
        r.roomId = int32_t(q.i64(0));
        r.name = utf8ToGbk(q.text(1));
        r.roomType = int16_t(q.i64(2));
        r.ownerId = int32_t(q.i64(3));
        // The blob may hold a password; it must not travel on in the record.
        r.password.clear();
        row.passwordHash = q.text(4);
        r.portSelector = int16_t(q.i64(5));
        r.notice = utf8ToGbk(q.text(6));
        r.welcome = utf8ToGbk(q.text(7));
        r.welcomeStyle = utf8ToGbk(q.text(8));
        r.chatPermissions = int32_t(q.i64(9));
        r.chatInterval = int32_t(q.i64(10));
        r.maxUsers = int16_t(q.i64(11));
        r.micCount = int16_t(q.i64(12));
        r.minCoins = int32_t(q.i64(13));
        out.push_back(std::move(row));
    }
    for (RoomRow& row : out) {
        Stmt s(db_, "SELECT user_id, role_kind FROM room_staff WHERE room_id = ?1 ORDER BY user_id");
        s.bind(1, row.info.roomId);
        size_t deputies = 0;
        // Cleared because the blob may name deputies who have since left the staff. The list is
        // rebuilt from staff of role kind 6 in order of user ID.
        row.info.deputyIds = {};
        while (s.step()) {
            int32_t uid = int32_t(s.i64(0));
            uint8_t kind = uint8_t(s.i64(1));
            row.staff[uid] = kind;
            // Deputies beyond the space in the record are left out of it but keep their staff
            // entry.
            if (kind == 6 && deputies < row.info.deputyIds.size()) row.info.deputyIds[deputies++] = uid;
        }
        Stmt b(db_, "SELECT user_id FROM room_blacklist WHERE room_id = ?1");
        b.bind(1, row.info.roomId);
        while (b.step()) row.blacklist.push_back(int32_t(b.i64(0)));
    }
    return out;
}

// Changes an existing row only; a room without one is not created. Staff and blacklist are not
// part of it.
void Store::saveRoom(const proto::RoomInfo& r) {
    // The password is never written here (see setRoomPassword); the record is kept without it.
    proto::RoomInfo blank = r;
    blank.password.clear();
    // The whole record goes in next to the columns, since fields such as giftInterval are kept
    // nowhere else and rooms() reads them back from it.
    auto blob = blank.encode();
    Stmt u(db_, "UPDATE rooms SET name = ?2, type = ?3, owner = ?4, selector = ?6, notice = ?7, "
                "welcome = ?8, welcome_style = ?9, chat_bits = ?10, chat_interval = ?11, max_users = ?12, "
                "mic_count = ?13, min_coins = ?14, info = ?15 WHERE id = ?1");
    // Parameters are bound by number, and 5 does not occur in the statement, so the chain goes
    // from 4 to 6.
    u.bind(1, r.roomId).bind(2, gbkToUtf8(r.name)).bind(3, r.roomType).bind(4, r.ownerId)
        .bind(6, r.portSelector).bind(7, gbkToUtf8(r.notice))
        .bind(8, gbkToUtf8(r.welcome)).bind(9, gbkToUtf8(r.welcomeStyle)).bind(10, r.chatPermissions)
        .bind(11, r.chatInterval).bind(12, r.maxUsers).bind(13, r.micCount).bind(14, r.minCoins)
        .bindBlob(15, blob.data(), blob.size());
    u.step();
}

// Looks one way only: an entry for user 1 and friend 2 does not make 1 a friend of 2's.
bool Store::isFriend(int32_t userId, int32_t friendId) {
    Stmt q(db_, "SELECT 1 FROM friends WHERE user_id = ?1 AND friend_id = ?2");
    q.bind(1, userId).bind(2, friendId);
    return q.step();
}

bool Store::addFavourite(int32_t userId, int32_t roomId) {
    {
        Stmt has(db_, "SELECT 1 FROM favourites WHERE user_id = ?1 AND room_id = ?2");
        has.bind(1, userId).bind(2, roomId);
        // Asked before the limit, so adding a room again succeeds even when the list is full.
        if (has.step()) return true;
    }
    Stmt count(db_, "SELECT COUNT(*) FROM favourites WHERE user_id = ?1");
    count.bind(1, userId);
    // Refusing at the limit itself lets the list grow to exactly kMaxFavourites.
    if (count.step() && count.i64(0) >= int64_t(kMaxFavourites)) return false;
    Stmt add(db_, "INSERT INTO favourites (user_id, room_id) VALUES (?1, ?2)");
    add.bind(1, userId).bind(2, roomId);
    add.step();
    return true;
}

// Rooms without a category row are simply absent from the map.
std::map<int32_t, RoomCategory> Store::roomCategories() {
    Stmt q(db_, "SELECT room_id, category, sort FROM room_categories");
    std::map<int32_t, RoomCategory> out;
    while (q.step()) out[int32_t(q.i64(0))] = {q.text(1), int(q.i64(2))};
    return out;
}

std::vector<int32_t> Store::favourites(int32_t userId) {
    // The table has no column for the order; the rowid grows with each insert, so this lists the
    // favourites as they were added.
    Stmt q(db_, "SELECT room_id FROM favourites WHERE user_id = ?1 ORDER BY rowid");
    q.bind(1, userId);
    std::vector<int32_t> out;
    while (q.step()) out.push_back(int32_t(q.i64(0)));
    return out;
}

// The fallback serves only for a missing key; a value stored as empty text is returned as it is.
std::string Store::setting(std::string_view key, std::string_view fallback) {
    Stmt q(db_, "SELECT value FROM settings WHERE key = ?1");
    q.bind(1, key);
    return q.step() ? q.text(0) : std::string(fallback);
}

// As with levels and roles, text that does not parse counts as no rights.
proto::RightsRecord Store::rightsSetting(std::string_view key) {
    return parseRights(setting(key)).value_or(noRights());
}

} // namespace vel::server
