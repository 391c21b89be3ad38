#pragma once
// UserLevel.ini: the names and texts of user levels ([UserInRoom], in file order), the
// background colours of the gift, public and private chat areas, and the entry
// announcement templates of week and month stars. Texts are GBK as stored.
#include "core/ini_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

class TvelTypeCFG {
public:
    explicit TvelTypeCFG(const AppFolder& app);

    // Position of the trimmed name in the level list (case ignored), -1 when absent.
    int levelIndex(std::string_view name) const;
    // The text of the level at that position, empty when out of range.
    std::string levelText(int index) const;
    const std::vector<std::string>& levelNames() const { return names_; }

    // Six hex digits, default "FFFFFF".
    const std::string& giftColour() const { return giftColour_; }
    const std::string& pubChatColour() const { return pubChatColour_; }
    const std::string& priChatColour() const { return priChatColour_; }
    // printf-style templates with %S level, %S nickname, %d user ID.
    const std::string& weekStarTemplate() const { return weekStar_; }
    const std::string& monthStarTemplate() const { return monthStar_; }

    static std::string defaultStarTemplate(); // GBK

private:
    std::vector<std::string> names_;
    std::vector<std::string> texts_;
    std::string giftColour_, pubChatColour_, priChatColour_;
    std::string weekStar_, monthStar_;
};

} // namespace vel
