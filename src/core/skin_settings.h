#pragma once
// Skin\Skin.ini: the active skin, the skin list ([Skins] name=file, files under Skin\),
// the frame skin and the 44 numbers that place the login window's controls.
#include "core/ini_file.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vel {

constexpr size_t kLoginLayoutCount = 44;
// Keys of [Login] in order; the default of each is its position.
extern const std::array<const char*, kLoginLayoutCount> kLoginLayoutKeys;

struct SkinSettings {
    int32_t skinIndex = 0;
    std::vector<std::pair<std::string, std::string>> skins; // name, file (relative to Skin\)
    std::string frameSkinPath;                             // empty when Skin\frame.skn is missing
    std::array<int32_t, kLoginLayoutCount> login{};

    // Value of one [Login] key by name; -1 for an unknown key.
    int32_t loginValue(std::string_view key) const;
    // Real path of skin file i; empty when out of range.
    std::string skinPath(const AppFolder& app, size_t i) const;

    static SkinSettings load(const AppFolder& app);
    // Writes [Set] SkinIndex.
    static bool saveSkinIndex(const AppFolder& app, int32_t index);
};

} // namespace vel
