/*
 * Reads the skin choice, the skin list and the login layout from two copies of one INI file, and
 * writes back only the choice. load takes the index through appPath, so saveSkinIndex must use the
 * same path or a saved choice would not be read back.
 */
#include "core/skin_settings.h"

#include "core/text.h"

#include <sys/stat.h>

namespace vel {

// The position here is also the index into login, so reordering changes which number a control
// gets. Each control has four entries; edit_id, the third, starts at 8.
const std::array<const char*, kLoginLayoutCount> kLoginLayoutKeys = {
    "lable_id_left",          "lable_id_top",          "lable_id_width",          "lable_id_height",
    "lable_pwd_left",         "lable_pwd_top",         "lable_pwd_width",         "lable_pwd_height",
    "edit_id_left",           "edit_id_top",           "edit_id_width",           "edit_id_height",
    "edit_pwd_left",          "edit_pwd_top",          "edit_pwd_width",          "edit_pwd_height",
    "lable_del_left",         "lable_del_top",         "lable_del_width",         "lable_del_height",
    "lable_forgotpwd_left",   "lable_forgotpwd_top",   "lable_forgotpwd_width",   "lable_forgotpwd_height",
    "check_pwd_left",         "check_pwd_top",         "check_pwd_width",         "check_pwd_height",
    "lable_register_left",    "lable_register_top",    "lable_register_width",    "lable_register_height",
    "btn_tourist_left",       "btn_tourist_top",       "btn_tourist_width",       "btn_tourist_height",
    "btn_login_left",         "btn_login_top",         "btn_login_width",         "btn_login_height",
    "btn_cancel_left",        "btn_cancel_top",        "btn_cancel_width",        "btn_cancel_height",
};

// -1 can also be a value read from the file, so it does not prove that the key is unknown.
int32_t SkinSettings::loginValue(std::string_view key) const {
    for (size_t i = 0; i < kLoginLayoutCount; ++i)
        if (equalsNoCase(key, kLoginLayoutKeys[i])) return login[i];
    return -1;
}

std::string SkinSettings::skinPath(const AppFolder& app, size_t i) const {
    // A negative skinIndex passed as i turns into a huge size_t, so the one range test rejects it
    // too.
    return i < skins.size() ? app.appPath("Skin\\" + skins[i].second) : std::string();
}

SkinSettings SkinSettings::load(const AppFolder& app) {
    SkinSettings s;
    // The user's choice from his copy; the skin list and the login layout always from the
    // shipped file, so that a newer client's skins show in an older copy.
    s.skinIndex = IniFile(app.appPath("Skin\\Skin.ini")).readInteger("Set", "SkinIndex", 0);
    IniFile ini(app.shippedPath("Skin\\Skin.ini"));
    s.skins = ini.sectionValues("Skins");
    for (size_t i = 0; i < kLoginLayoutCount; ++i)
        s.login[i] = ini.readInteger("Login", kLoginLayoutKeys[i], static_cast<int32_t>(i));
    std::string frame = app.appPath("Skin\\frame.skn");
    struct stat st {};
    // A folder of this name does not count; the path then stays empty.
    if (::stat(frame.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.frameSkinPath = frame;
    return s;
}

bool SkinSettings::saveSkinIndex(const AppFolder& app, int32_t index) {
    // An already loaded SkinSettings keeps its old skinIndex after this call.
    return IniFile(app.appPath("Skin\\Skin.ini")).writeInteger("Set", "SkinIndex", index);
}

} // namespace vel
