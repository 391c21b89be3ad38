#pragma once
// The client's configuration: Config.ini and site.ini in the application folder, the
// per-user Config.ini in the folder named after the user ID, the built-in keys, the hall
// server list and the values the hall fills in after sign-in. Texts are GBK as stored.
#include "core/ini_file.h"
#include "core/password_store.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

// Deployment default of the community's web pages.
constexpr const char* kCommunitySite = "http://127.0.0.1/";

// Keys shared with launchers, relays and servers. Each is a setting of Config.ini [Keys]
// with the long-standing value as its default.
struct BuiltInKeys {
    std::string command = "Kp4$vTq9!mWx7&Rz2#Hn5*Lb8(Dc3)Yf"; // CommandKey: command cipher (TEA)
    std::string serverList = "mq7#vl!2z";                      // ServerListKey
    std::string signInId = "plumtreehill";                     // SignInIdKey
    std::string signInPwd = "warbly";                          // SignInPwdKey
    std::string registration = "pwoxnt%$(!+=~";                // RegistrationKey: media registrations
    LegacyPasswordKey legacyPassword = {0x5A, 0xC3, 0x71};     // LegacyPasswordKey: 6 hex digits

    static BuiltInKeys read(const IniFile& config);
};

// Config.ini [SET] and [ServerHall].
struct SiteSettings {
    std::string siteName = "2012";
    std::string hallNotice;
    std::string getMoney = kCommunitySite;
    std::string opinionIndict = kCommunitySite;
    std::string rechargeStr = kCommunitySite;
    std::string ipService; // [ServerHall] IP
    std::string help = kCommunitySite;
    std::string forgotPassword = kCommunitySite;
    std::string logoutAdv;
};

// Per-user [Set] values (in-memory defaults before the per-user file is read).
struct UserSettings {
    bool roomLayout = true;
    int32_t shortGiftId = 0;
    int32_t shortGiftCount = 0; // 1 once the per-user file is read without the key
    bool isRollPub = true;
    bool isRollPri = true;
    bool isMessageGive = false;
    bool isAudioGive = false;
    bool isMessageLaba = false;
    bool isMessageInto = false;
    bool isFlash = false;
};

// Filled by the hall from the sign-in answer.
struct SignInValues {
    int32_t mediaSession = 0;
    std::string chatFilter;
    std::string webAddress2;
};

struct ChatCfgOptions {
    std::string serverLibrary = "velmo_C.key"; // empty: no server list is loaded
    std::string keyDirectory;                  // of the password key; empty: the user's default
};

class TvelChatCFG {
public:
    explicit TvelChatCFG(std::string appDir, ChatCfgOptions options = {});

    // Reads keys, server list, Config.ini, site.ini and the save-password flag.
    void load();

    const AppFolder& app() const { return app_; }
    std::string appPath(std::string_view rel) const { return app_.appPath(rel); }
    std::string userFolder(int32_t userId) const;
    // A file of the user's own data (quick replies and the like) in his per-user folder;
    // the folder is made when it lives apart from the settings.
    std::string userDataFile(int32_t userId, std::string_view name) const;
    bool userFolderExists(int32_t userId) const;

    const BuiltInKeys& keys() const { return keys_; }
    const SiteSettings& site() const { return site_; }
    int32_t clientId() const { return clientId_; }
    // The hall servers: "--server" hosts, else Config.ini [Servers] Hosts, else the library.
    const std::vector<uint32_t>& serverList() const { return servers_; }
    // "--server": these hosts replace every other source of the server list.
    void useServerHosts(std::string hosts);

    bool savePwd() const { return savePwd_; }
    void setSavePwd(bool v);

    // Remembers userId as current, creates the per-user folder, stores the sealed password.
    bool savePassword(int32_t userId, std::string_view password);
    // The saved password of userId (empty without a per-user folder or a readable value).
    void loadPassword(int32_t userId);
    const std::string& savedPassword() const { return savedPassword_; }

    int32_t currentUserId() const { return currentUserId_; }
    void setCurrentUserId(int32_t id) { currentUserId_ = id; }
    const std::string& loginPassword() const { return loginPassword_; }
    void setLoginPassword(std::string p) { loginPassword_ = std::move(p); }
    SignInValues& signIn() { return signIn_; }
    const SignInValues& signIn() const { return signIn_; }

    // Reads the current user's per-user settings; without the folder RoomLayout is false.
    void loadUserSettings();
    const UserSettings& user() const { return user_; }
    void setRoomLayout(bool v);
    void setShortGiftId(int32_t v);
    void setShortGiftCount(int32_t v);
    void setIsRollPub(bool v);
    void setIsRollPri(bool v);
    void setIsMessageGive(bool v);
    void setIsAudioGive(bool v);
    void setIsMessageLaba(bool v);
    void setIsMessageInto(bool v);
    void setIsFlash(bool v);
    // Any other value of the current user's settings file (UTF-8); `def` without the per-user
    // folder or the key. Writing without the folder does nothing.
    std::string userText(std::string_view section, std::string_view key, std::string_view def = {}) const;
    void setUserText(std::string_view section, std::string_view key, std::string_view value);

    // The recharge page with every "[UserID]" and "[RoomID]" replaced.
    std::string rechargeUrl(int32_t userId, int32_t roomId) const;

private:
    std::string userConfigPath() const;
    void writeUserInt(const char* key, int32_t v);

    AppFolder app_;
    ChatCfgOptions options_;
    BuiltInKeys keys_;
    SiteSettings site_;
    int32_t clientId_ = 0;
    std::vector<uint32_t> servers_;
    std::string serverHosts_;
    bool savePwd_ = false;
    UserSettings user_;
    SignInValues signIn_;
    int32_t currentUserId_ = 0;
    std::string loginPassword_;
    std::string savedPassword_;
};

// AVSet.ini [AVSet] VideoDrvIndex: the camera used for sending video.
int32_t readVideoDrvIndex(const AppFolder& app);
bool writeVideoDrvIndex(const AppFolder& app, int32_t index);

} // namespace vel
