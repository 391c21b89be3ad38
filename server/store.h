#pragma once
// The site database (SQLite): accounts, levels and room roles with their rights, rooms
// with their room information records and staff, blacklists, registrations and settings.
// Every statement that carries a value from outside is prepared and bound; only the
// operator's seed script runs as a script. Texts are kept in UTF-8; records built here
// carry GBK, as the wire does.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.h"

struct sqlite3;

namespace vel::server {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Account {
    int32_t id = 0;
    std::string nickname;   // UTF-8
    int32_t coins = 0;
    int32_t points = 0;
    uint8_t levelKind = 15;
    int32_t head = 0;
    int16_t memberClass = 0;
};

// A level kind or a room role kind with its descriptor (name in GBK) and rights.
struct KindDef {
    uint8_t kind = 0;
    proto::Rank rank;
    proto::RightsRecord rights;
};

struct RoomRow {
    proto::RoomInfo info;                 // texts in GBK; deputies filled; password always empty
    std::string passwordHash;             // the room password's hash; empty: no password
    std::map<int32_t, uint8_t> staff;     // user ID -> role kind (6 deputy, 13, 14)
    std::vector<int32_t> blacklist;
};

// The hall page's grouping of a room: the category's name (UTF-8) and its place among
// the categories (smaller first).
struct RoomCategory {
    std::string name;
    int sort = 0;
};

// Cost of the memory-hard password hash (libsodium's Argon2id). Stored hashes carry
// their own cost; one made with another cost is renewed at the next successful check.
struct PasswordHashCost {
    unsigned long long ops = 2;
    size_t memBytes = size_t(16) << 20;
};

class Store {
public:
    // path ":memory:" gives a private in-memory database; a file is created (and kept)
    // readable by its owner only. Throws StoreError.
    explicit Store(const std::string& path, PasswordHashCost cost = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs the operator's seed script, then replaces every password digest it brought by
    // a salted hash.
    void loadSeed(std::string_view sql);

    std::optional<Account> account(int32_t id);
    // The MD5 hex digest the client sent, checked against the stored Argon2id hash. An
    // account still holding the older salted SHA-256 hash (or a hash of another cost) gets
    // a fresh Argon2id hash when the check succeeds.
    bool checkPassword(int32_t id, std::string_view md5Hex);
    // Room passwords (GBK, as typed) are kept only as Argon2id hashes.
    bool checkSecret(const std::string& hash, std::string_view secret) const;
    std::string hashSecret(std::string_view secret) const;
    // Sets (empty: clears) a room's password; returns the new hash (empty when cleared).
    std::string setRoomPassword(int32_t roomId, std::string_view gbkPassword);
    // A new account with the next free ID (at least 10000); 0 when it could not be made.
    int32_t registerAccount(std::string_view nicknameUtf8, std::string_view md5Hex, int32_t head,
                            std::string_view adapter, std::string_view source);

    std::optional<KindDef> level(uint8_t kind);
    std::optional<KindDef> role(uint8_t kind);
    std::vector<RoomRow> rooms();
    // Writes the named fields back to their columns and the whole record to the blob.
    void saveRoom(const proto::RoomInfo& info);

    std::string setting(std::string_view key, std::string_view fallback = {});
    // Whether friendId is on userId's friend list.
    bool isFriend(int32_t userId, int32_t friendId);
    // Room ID -> category, for the rooms the operator put in one.
    std::map<int32_t, RoomCategory> roomCategories();
    // A member's favourite rooms, in the order he added them; at most kMaxFavourites.
    // addFavourite is true when the room is (now or already) among them.
    static constexpr size_t kMaxFavourites = 100;
    bool addFavourite(int32_t userId, int32_t roomId);
    std::vector<int32_t> favourites(int32_t userId);
    // Rights written as words in a setting (the castle's extra rights); no rights when absent.
    proto::RightsRecord rightsSetting(std::string_view key);

private:
    void exec(const char* sql);
    std::optional<KindDef> kindDef(const char* table, uint8_t kind);
    void sealPasswordDigests();
    void sealRoomPasswords();
    void storeArgon(int64_t id, std::string_view digest);

    sqlite3* db_ = nullptr;
    PasswordHashCost cost_;
};

} // namespace vel::server
