/*
 * Keeps the client's settings in memory and in INI files. load() fills the keys, server list and
 * site texts from the application's files, while per-user values live in a Config.ini inside a
 * folder named after the user id. Most per-user access goes through currentUserId_, which
 * savePassword() sets, and depends on that folder existing: without it, reads give defaults and
 * writes are dropped. Only savePassword() and userDataFile() create folders.
 */
#include "core/client_config.h"

#include "core/codecs.h"
#include "core/server_list.h"
#include "core/text.h"

#include <sys/stat.h>

#include <filesystem>

namespace vel {

// Each key falls back to the default already held in k when the INI has no entry.
BuiltInKeys BuiltInKeys::read(const IniFile& ini) {
    BuiltInKeys k;
    k.command = ini.readString("Keys", "CommandKey", k.command);
    k.serverList = ini.readString("Keys", "ServerListKey", k.serverList);
    k.signInId = ini.readString("Keys", "SignInIdKey", k.signInId);
    k.signInPwd = ini.readString("Keys", "SignInPwdKey", k.signInPwd);
    k.registration = ini.readString("Keys", "RegistrationKey", k.registration);
    std::string legacy = ini.readString("Keys", "LegacyPasswordKey", "");
    TextResult raw = hexToBytes(legacy);
    // Only six characters that decode as hex replace the default three bytes, so "0A0B0C" gives
    // 10, 11 and 12. Any other length or a bad digit leaves the default whole.
    if (legacy.size() == 6 && raw.ok())
        for (size_t i = 0; i < 3; ++i) k.legacyPassword[i] = static_cast<uint8_t>(raw.value[i]);
    return k;
}

TvelChatCFG::TvelChatCFG(std::string appDir, ChatCfgOptions options)
    : app_(std::move(appDir)), options_(std::move(options)) {
    if (options_.keyDirectory.empty()) options_.keyDirectory = defaultKeyDirectory();
    load();
}

// Can be run again: the server list is emptied first. The keys are read before the servers because
// loadServerList() needs keys_.serverList.
void TvelChatCFG::load() {
    IniFile config(appPath("Config.ini"));
    keys_ = BuiltInKeys::read(config);
    servers_.clear();
    const std::string hosts = config.readString("Servers", "Hosts", "");
    // The first source that is set wins: hosts given through useServerHosts(), then Hosts in
    // Config.ini, then the server library. With none of them the list stays empty.
    if (!serverHosts_.empty())
        servers_ = serversFromHosts(serverHosts_);
    else if (!hosts.empty())
        servers_ = serversFromHosts(hosts);
    else if (!options_.serverLibrary.empty())
        servers_ = loadServerList(options_.serverLibrary, keys_.serverList, app_.dir());

    // A fresh object supplies the fallbacks, so an entry removed from the file returns to its
    // default on a reload instead of keeping the old text.
    SiteSettings d;
    site_.siteName = config.readString("SET", "SiteName", d.siteName);
    site_.hallNotice = config.readString("ServerHall", "HallNotice", d.hallNotice);
    site_.getMoney = config.readString("ServerHall", "GetMoney", d.getMoney);
    site_.opinionIndict = config.readString("ServerHall", "OpinionIndict", d.opinionIndict);
    site_.rechargeStr = config.readString("ServerHall", "rechargestr", d.rechargeStr);
    site_.ipService = config.readString("ServerHall", "IP", d.ipService);
    site_.help = config.readString("ServerHall", "help", d.help);
    site_.forgotPassword = config.readString("ServerHall", "ForgotPassword", d.forgotPassword);
    site_.logoutAdv = config.readString("ServerHall", "LogoutAdv", d.logoutAdv);

    clientId_ = IniFile(appPath("site.ini")).readInteger("SET", "ClientID", 0);
    savePwd_ = config.readBool("HallLoginSet", "SavePwd", false);
}

void TvelChatCFG::useServerHosts(std::string hosts) {
    // Kept as well as applied, so that a later load() still prefers these hosts. An empty string
    // ends that preference at the next load().
    serverHosts_ = std::move(hosts);
    servers_ = serversFromHosts(serverHosts_);
}

// The closing separator is part of the result: userConfigPath() and loadPassword() append the file
// name directly to it.
std::string TvelChatCFG::userFolder(int32_t userId) const {
    return appPath(std::to_string(userId) + "\\");
}

std::string TvelChatCFG::userDataFile(int32_t userId, std::string_view name) const {
    const std::string path = appPath(std::to_string(userId) + "\\" + std::string(name));
    // Parent folders are made only when data and configuration live in different places. A failure
    // lands in ec and is not reported here, so the caller meets it when opening the path.
    if (app_.dataDir() != app_.configDir()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    }
    return path;
}

// A plain file of that name does not count, and a failing stat, for whatever reason, reads as no
// folder.
bool TvelChatCFG::userFolderExists(int32_t userId) const {
    struct stat st {};
    return ::stat(userFolder(userId).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TvelChatCFG::userConfigPath() const { return userFolder(currentUserId_) + "Config.ini"; }

void TvelChatCFG::setSavePwd(bool v) {
    savePwd_ = v;
    IniFile(appPath("Config.ini")).writeBool("HallLoginSet", "SavePwd", v);
}

bool TvelChatCFG::savePassword(int32_t userId, std::string_view password) {
    // Set before anything else because userConfigPath() below builds its path from it. It stays
    // set even when saving fails.
    currentUserId_ = userId;
    if (!userFolderExists(userId)) ::mkdir(userFolder(userId).c_str(), 0755);
    // Checking again covers the result of mkdir, which creates one level only and so fails when
    // the parent folder is absent.
    if (!userFolderExists(userId)) return false;
    PasswordStore store(options_.keyDirectory, keys_.legacyPassword);
    std::string sealed = store.protect(userId, password);
    // Without a key nothing is kept: an empty value replaces any older one.
    bool written = IniFile(userConfigPath()).writeString("Set", "UserPwd", sealed);
    // True means a password is really stored; successfully writing the empty value still gives
    // false.
    return written && !sealed.empty();
}

void TvelChatCFG::loadPassword(int32_t userId) {
    // Cleared first so that an early return cannot leave the password of a previously loaded user.
    savedPassword_.clear();
    if (!userFolderExists(userId)) return;
    // The path comes from the userId argument, not userConfigPath(), since this method leaves
    // currentUserId_ alone and may be asked about another user.
    IniFile ini(userFolder(userId) + "Config.ini");
    PasswordStore store(options_.keyDirectory, keys_.legacyPassword);
    savedPassword_ = store.reveal(userId, ini.readString("Set", "UserPwd", ""));
}

void TvelChatCFG::loadUserSettings() {
    // Without a folder only roomLayout is reset; the other fields keep the values they had.
    if (!userFolderExists(currentUserId_)) {
        user_.roomLayout = false;
        return;
    }
    IniFile ini(userConfigPath());
    // A missing entry reads as 1, so the layout is on by default once the user has a folder, and
    // any value other than 0 means on.
    user_.roomLayout = ini.readInteger("Set", "RoomLayout", 1) != 0;
    user_.shortGiftId = ini.readInteger("Set", "ShortGiftID", 0);
    user_.shortGiftCount = ini.readInteger("Set", "ShortGiftCount", 1);
    user_.isRollPub = ini.readBool("Set", "IsRollPub", true);
    user_.isRollPri = ini.readBool("Set", "IsRollPri", true);
    user_.isMessageGive = ini.readBool("Set", "IsMessageGive", false);
    user_.isAudioGive = ini.readBool("Set", "IsAudioGive", false);
    user_.isMessageLaba = ini.readBool("Set", "IsMessageLaba", false);
    user_.isMessageInto = ini.readBool("Set", "IsMessageInto", false);
    user_.isFlash = ini.readBool("Set", "IsFlash", false);
}

// Key names passed here must match those read in loadUserSettings(), or a setting would not come
// back.
void TvelChatCFG::writeUserInt(const char* key, int32_t v) {
    if (userFolderExists(currentUserId_)) IniFile(userConfigPath()).writeInteger("Set", key, v);
}

void TvelChatCFG::setRoomLayout(bool v) {
    // Unlike the setters below, this one refuses the new value without a folder, which agrees with
    // loadUserSettings().
    if (!userFolderExists(currentUserId_)) {
        user_.roomLayout = false;
        return;
    }
    user_.roomLayout = v;
    writeUserInt("RoomLayout", v ? 1 : 0);
}
// This setter and those after it change memory first and the file only if the folder exists, so
// without one the value still holds for this object. Flags are converted to int32_t, so true is
// written as 1 and false as 0.
void TvelChatCFG::setShortGiftId(int32_t v) { user_.shortGiftId = v; writeUserInt("ShortGiftID", v); }
void TvelChatCFG::setShortGiftCount(int32_t v) { user_.shortGiftCount = v; writeUserInt("ShortGiftCount", v); }
void TvelChatCFG::setIsRollPub(bool v) { user_.isRollPub = v; writeUserInt("IsRollPub", v); }
void TvelChatCFG::setIsRollPri(bool v) { user_.isRollPri = v; writeUserInt("IsRollPri", v); }
void TvelChatCFG::setIsMessageGive(bool v) { user_.isMessageGive = v; writeUserInt("IsMessageGive", v); }
void TvelChatCFG::setIsAudioGive(bool v) { user_.isAudioGive = v; writeUserInt("IsAudioGive", v); }
void TvelChatCFG::setIsMessageLaba(bool v) { user_.isMessageLaba = v; writeUserInt("IsMessageLaba", v); }
void TvelChatCFG::setIsMessageInto(bool v) { user_.isMessageInto = v; writeUserInt("IsMessageInto", v); }
void TvelChatCFG::setIsFlash(bool v) { user_.isFlash = v; writeUserInt("IsFlash", v); }

// Reads the file on every call and caches nothing, so a value written by setUserText() is looked
// up afresh.
std::string TvelChatCFG::userText(std::string_view section, std::string_view key, std::string_view def) const {
    if (!userFolderExists(currentUserId_)) return std::string(def);
    return IniFile(userConfigPath()).readString(section, key, def);
}

void TvelChatCFG::setUserText(std::string_view section, std::string_view key, std::string_view value) {
    if (userFolderExists(currentUserId_)) IniFile(userConfigPath()).writeString(section, key, value);
}

// Fills the two placeholders in turn: for user 7 and room 12, "u=[UserID]&r=[RoomID]" becomes
// "u=7&r=12". The inserted numbers cannot form a placeholder, so the order does not matter.
std::string TvelChatCFG::rechargeUrl(int32_t userId, int32_t roomId) const {
    std::string url = replaceAll(site_.rechargeStr, "[UserID]", std::to_string(userId));
    return replaceAll(url, "[RoomID]", std::to_string(roomId));
}

// Needs only the application folder, not a TvelChatCFG. A missing entry gives index 0, the same as
// a stored 0.
int32_t readVideoDrvIndex(const AppFolder& app) {
    return IniFile(app.appPath("AVSet.ini")).readInteger("AVSet", "VideoDrvIndex", 0);
}

// Must keep the file, section and key used by readVideoDrvIndex().
bool writeVideoDrvIndex(const AppFolder& app, int32_t index) {
    return IniFile(app.appPath("AVSet.ini")).writeInteger("AVSet", "VideoDrvIndex", index);
}

} // namespace vel
