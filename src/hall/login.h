#pragma once
// The login window's logic without the window: the checks of the login button, the
// tourist choice, the recent user IDs in LoginInfo.dat and deleting a user's local records.
// Texts from and to the window are UTF-8; the configuration keeps GBK.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_config.h"
#include "proto/records.h"

namespace vel {

constexpr int kRecentIdCount = 10;

// What the login button decided.
struct LoginCheck {
    bool ok = false;
    std::string message;          // UTF-8 refusal text; empty when ok
    bool clearEdits = false;      // the ID was not a number: clear both edits, focus the ID box
    int32_t userId = 0;
    std::string password;         // the trimmed typed password (UTF-8)
};

// The checks of the login button: empty ID or password, an ID that is not a decimal
// number, a negative ID or one beyond 32 bits. "00012" is user 12.
LoginCheck checkLogin(std::string_view idText, std::string_view passwordText);

// A decimal user ID (surrounding blanks allowed, no sign, fits in int32), else nullopt.
std::optional<int32_t> parseUserId(std::string_view text);

// The password field of every record that carries one: MD5 hex digest of the trimmed
// password in the client's code page (32 lowercase hex digits).
std::string passwordDigest(std::string_view passwordUtf8);

// A login that passed checkLogin: writes the save-password flag, keeps the typed password
// for saving after sign-in, and returns the signed-in user record to start the hall with.
proto::SignedInUser acceptLogin(TvelChatCFG& cfg, const LoginCheck& check, bool savePassword);
// The tourist button: user 0, no password.
proto::SignedInUser touristLogin();
// The tourist button is offered only when the distribution identifier is 0.
bool touristAllowed(const TvelChatCFG& cfg);
// The saved password of the user in the ID box (UTF-8), empty when the text is not a number
// or nothing is saved.
std::string savedPasswordFor(TvelChatCFG& cfg, std::string_view idText);

// LoginInfo.dat [LoginID] "0".."9", most recent first.
std::vector<int32_t> readRecentIds(const std::string& loginInfoPath);
// Puts userId first, keeps the others in order without it, at most 10.
void rememberUserId(const std::string& loginInfoPath, int32_t userId);
// Removes userId from the list.
void forgetUserId(const std::string& loginInfoPath, int32_t userId);
std::string loginInfoPath(const TvelChatCFG& cfg);

// "Delete record" of the login window: only for a decimal user ID in the ID box. Removes
// every file of the per-user folder (not sub-folders), the folder when it is then empty,
// and the ID from LoginInfo.dat. Returns the remaining recent IDs, or nullopt when the text
// is not a user ID (nothing is touched).
std::optional<std::vector<int32_t>> deleteUserRecords(const TvelChatCFG& cfg, std::string_view idText);

namespace login_text {
inline constexpr const char* kCaption = "登录";
inline constexpr const char* kEmpty = "登录号码及密码不能为空！";
inline constexpr const char* kNotNumber = "登录号码为数字！";
inline constexpr const char* kWrongId = "登录号码错误！";
inline constexpr const char* kDeleteQuestion = "此操作将删除该帐号的所有信息";
} // namespace login_text

} // namespace vel
