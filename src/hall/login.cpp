/*
 * Turns the texts typed in the login window into a checked user ID, a password digest and the
 * signed-in record, and maintains the local traces of earlier users. checkLogin comes first, and
 * its LoginCheck feeds acceptLogin, which fills both the configuration and the record. The
 * recent-ID list is not held in memory between calls: a change reads LoginInfo.dat, builds a new
 * list and writes the slots back.
 */
#include "hall/login.h"

#include <filesystem>
#include <limits>

#include "core/codecs.h"
#include "core/gbk.h"
#include "core/ini_file.h"
#include "core/text.h"

namespace vel {

namespace {

constexpr const char* kSection = "LoginID";

// Optional sign and decimal digits; the magnitude saturates above int32 so that a long
// text never wraps into a valid ID.
struct Decimal {
    bool negative = false;
    uint64_t magnitude = 0;
};

// Accepts a lone run of digits after at most one sign; a sign with nothing behind it, or an empty
// text, gives nullopt. Blanks are not skipped here, so callers trim first.
std::optional<Decimal> parseDecimal(std::string_view t) {
    Decimal d;
    size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
        d.negative = t[i] == '-';
        ++i;
    }
    if (i == t.size()) return std::nullopt;
    // 2^33 lies above int32, and 2^33 * 10 + 9 still fits in 64 bits, so the multiplication cannot
    // overflow however many digits follow. "99999999999" ends as 8589934592 and fails the callers'
    // range check.
    constexpr uint64_t kCap = uint64_t{1} << 33;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        d.magnitude = std::min(kCap, d.magnitude * 10 + uint64_t(t[i] - '0'));
    }
    return d;
}

// Rewrites the slots from 0 up. Slots past the end of the list are blanked so that old IDs do not
// survive a shorter list, but a key that does not exist yet is not created.
void writeRecentIds(const std::string& path, const std::vector<int32_t>& ids) {
    IniFile ini(path);
    for (int i = 0; i < kRecentIdCount; ++i) {
        std::string key = std::to_string(i);
        if (size_t(i) < ids.size()) ini.writeString(kSection, key, std::to_string(ids[size_t(i)]));
        else if (ini.hasKey(kSection, key)) ini.writeString(kSection, key, "");
    }
}

} // namespace

std::optional<int32_t> parseUserId(std::string_view text) {
    std::string_view t = trimBlanks(text);
    // The sign is refused here because parseDecimal would accept it: "+12" is no user ID for this
    // function, while checkLogin takes it as 12.
    if (t.empty() || t[0] == '-' || t[0] == '+') return std::nullopt;
    auto d = parseDecimal(t);
    if (!d || d->magnitude > uint64_t(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(d->magnitude);
}

LoginCheck checkLogin(std::string_view idText, std::string_view passwordText) {
    LoginCheck c;
    std::string_view id = trimBlanks(idText);
    std::string_view pwd = trimBlanks(passwordText);
    if (id.empty() || pwd.empty()) {
        c.message = login_text::kEmpty;
        return c;
    }
    auto d = parseDecimal(id);
    if (!d) {
        c.message = login_text::kNotNumber;
        c.clearEdits = true;
        return c;
    }
    // Zero is exempt from the sign test, so "-0" passes as user 0, while "-5" and "2147483648" are
    // refused as wrong IDs. Unlike a text that is not a number, these leave the edits as they are.
    if ((d->negative && d->magnitude != 0) || d->magnitude > uint64_t(std::numeric_limits<int32_t>::max())) {
        c.message = login_text::kWrongId;
        return c;
    }
    c.ok = true;
    c.userId = static_cast<int32_t>(d->magnitude);
    c.password = std::string(pwd);
    return c;
}

// Trimming comes before the conversion and hashing, so blanks around the password do not change
// the digest. Registration uses this same function, and a change here must keep both sides equal.
std::string passwordDigest(std::string_view passwordUtf8) {
    return md5Hex(utf8ToGbk(trimBlanks(passwordUtf8)));
}

// Expects a check with ok set; a refused one still carries user 0 and an empty password. The
// configuration receives the password itself in GBK, the record only its digest.
proto::SignedInUser acceptLogin(TvelChatCFG& cfg, const LoginCheck& check, bool savePassword) {
    cfg.setSavePwd(savePassword);
    cfg.setLoginPassword(utf8ToGbk(check.password));
    proto::SignedInUser user;
    user.userId = check.userId;
    user.password = passwordDigest(check.password);
    return user;
}

proto::SignedInUser touristLogin() { return proto::SignedInUser{}; }

bool touristAllowed(const TvelChatCFG& cfg) { return cfg.clientId() == 0; }

// Loading puts the user's saved password into cfg, which is why cfg is not const and is changed by
// a mere lookup. An unusable ID returns before cfg is touched.
std::string savedPasswordFor(TvelChatCFG& cfg, std::string_view idText) {
    auto id = parseUserId(idText);
    if (!id) return {};
    cfg.loadPassword(*id);
    return gbkToUtf8(cfg.savedPassword());
}

std::vector<int32_t> readRecentIds(const std::string& loginInfoPath) {
    IniFile ini(loginInfoPath);
    std::vector<int32_t> ids;
    for (int i = 0; i < kRecentIdCount; ++i) {
        std::string v = ini.readString(kSection, std::to_string(i), "");
        // Blank or unreadable slots are skipped, so the result has no gaps and an index in it need
        // not match the slot number in the file.
        if (auto id = parseUserId(v)) ids.push_back(*id);
    }
    return ids;
}

// With 5, 7, 9 stored, remembering 7 writes 7, 5, 9. With ten other IDs stored, the last one drops
// out.
void rememberUserId(const std::string& loginInfoPath, int32_t userId) {
    std::vector<int32_t> ids{userId};
    for (int32_t id : readRecentIds(loginInfoPath))
        if (id != userId && ids.size() < size_t(kRecentIdCount)) ids.push_back(id);
    writeRecentIds(loginInfoPath, ids);
}

// Later IDs move up one slot: 5, 7, 9 without 7 becomes 5, 9, and the third slot is blanked by
// writeRecentIds.
void forgetUserId(const std::string& loginInfoPath, int32_t userId) {
    std::vector<int32_t> ids;
    for (int32_t id : readRecentIds(loginInfoPath))
        if (id != userId) ids.push_back(id);
    writeRecentIds(loginInfoPath, ids);
}

std::string loginInfoPath(const TvelChatCFG& cfg) { return cfg.appPath("LoginInfo.dat"); }

std::optional<std::vector<int32_t>> deleteUserRecords(const TvelChatCFG& cfg, std::string_view idText) {
    auto id = parseUserId(idText);
    if (!id) return std::nullopt;
    // The folder name is made from the number, never from the typed text.
    namespace fs = std::filesystem;
    // The settings half and (apart from it when installed) the data half of his folder;
    // no trailing separator: a link is not followed.
    const std::string name = std::to_string(*id);
    for (const fs::path& folder : {fs::path(cfg.appPath(name)), fs::path(cfg.app().dataDir() + name)}) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
        // File errors go into e2 and do not stop the loop, so one file that cannot be deleted does
        // not keep the others. A link inside the folder counts as a non-directory: the link is
        // removed, its target stays.
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            std::error_code e2;
            if (!fs::is_directory(entry.symlink_status(e2))) fs::remove(entry.path(), e2);
        }
        fs::remove(folder, ec); // only when nothing is left in it
    }
    std::string path = loginInfoPath(cfg);
    forgetUserId(path, *id);
    return readRecentIds(path);
}

} // namespace vel
