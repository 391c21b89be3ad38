/*
 * Reads the phrase INI file once, at construction, into three maps keyed by number, and answers
 * lookups from them. Keys that are not numbers are skipped, and a missing file leaves the maps
 * empty, so lookups then give empty texts or 0.
 */
#include "chat/language_res.h"

#include "core/gbk.h"
#include "core/text.h"

namespace vel {

LanguageRes::LanguageRes(const AppFolder& app) { load(app.appPath("Phrase\\LanguageRes.ini")); }

LanguageRes::LanguageRes(const std::string& iniPath) { load(iniPath); }

void LanguageRes::load(const std::string& path) {
    IniFile ini(path);
    if (!ini.exists()) return;
    for (const auto& [key, value] : ini.sectionValues("Str")) {
        auto n = parseInt32(key);
        // Numbers outside 1..4000 are ignored; a repeated number keeps the value met last.
        if (n && *n >= 1 && *n <= 4000) strs_[*n] = gbkToUtf8(value);
    }
    for (const auto& [key, value] : ini.sectionValues("Interest")) {
        auto n = parseInt32(key);
        if (!n) continue;
        const std::string text = gbkToUtf8(value);
        // The search comes after the conversion because '|' (0x7C) can also be the second byte of
        // a GBK character.
        const size_t bar = text.find('|');
        std::array<std::string, 2> pair;
        // A value without a bar is the second phrase alone. Only the first bar splits: "a|b|c"
        // gives "a" and "b|c".
        if (bar == std::string::npos) {
            pair[1] = text;
        } else {
            pair[0] = text.substr(0, bar);
            pair[1] = text.substr(bar + 1);
        }
        interest_[*n] = std::move(pair);
    }
    for (const auto& [key, value] : ini.sectionValues("Tag")) {
        auto t = parseInt32(key);
        auto n = parseInt32(value);
        // Both sides must be numbers, otherwise the line is dropped.
        if (t && n) tags_[*t] = *n;
    }
}

std::string LanguageRes::GetStr(int32_t number) {
    auto it = strs_.find(number);
    return it == strs_.end() ? std::string() : it->second;
}

int32_t LanguageRes::GetTag(uint16_t tag) const {
    auto it = tags_.find(tag);
    return it == tags_.end() ? 0 : it->second;
}

std::array<std::string, 2> LanguageRes::GetInterestingStrs(int32_t number) const {
    auto it = interest_.find(number);
    return it == interest_.end() ? std::array<std::string, 2>{} : it->second;
}

} // namespace vel
