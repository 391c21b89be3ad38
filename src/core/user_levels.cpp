/*
 * Loads the level list, colours and star templates in the constructor and answers lookups from
 * memory. names_ and texts_ grow in step, so a position from levelIndex fits levelText, and its -1
 * for an unknown name gives an empty text there.
 */
#include "core/user_levels.h"

#include "core/gbk.h"
#include "core/text.h"

namespace vel {

std::string TvelTypeCFG::defaultStarTemplate() { return gbk("【系统】：%S %S(%d) 进入房间"); }

TvelTypeCFG::TvelTypeCFG(const AppFolder& app) {
    IniFile ini(app.appPath("UserLevel.ini"));
    for (auto& [name, text] : ini.sectionValues("UserInRoom")) {
        names_.push_back(name);
        texts_.push_back(text);
    }
    giftColour_ = ini.readString("BGCOLOR", "Gift", "FFFFFF");
    pubChatColour_ = ini.readString("BGCOLOR", "PubChat", "FFFFFF");
    priChatColour_ = ini.readString("BGCOLOR", "PriChat", "FFFFFF");
    const std::string def = defaultStarTemplate();
    weekStar_ = ini.readString("Message", "InRoom_WeekStar", def);
    monthStar_ = ini.readString("Message", "InRoom_MonthStar", def);
}

int TvelTypeCFG::levelIndex(std::string_view name) const {
    // Stored names are folded but not trimmed; of names that differ only in case, the first in the
    // list wins.
    std::string want = foldCase(trimBlanks(name));
    for (size_t i = 0; i < names_.size(); ++i)
        if (foldCase(names_[i]) == want) return static_cast<int>(i);
    return -1;
}

std::string TvelTypeCFG::levelText(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= texts_.size()) return {};
    return texts_[static_cast<size_t>(index)];
}

} // namespace vel
