#pragma once
// The fun-word phrase library: the canned phrase of each fun word (1..4000), the two
// phrases of each animated fun word (above 4000) and the fun-word numbers behind the flower
// menu's tags. The table is the GBK INI file "Phrase\LanguageRes.ini" of the application
// folder:
//   [Str]       number=phrase
//   [Interest]  number=first phrase|second phrase   (either may be empty)
//   [Tag]       tag=number                          (tags 1100, 1200, 2100, 2200)
// Texts handed out are UTF-8.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "core/ini_file.h"
#include "chat/chat_views.h"

namespace vel {

class LanguageRes : public PhraseSource {
public:
    LanguageRes() = default;
    explicit LanguageRes(const AppFolder& app);
    explicit LanguageRes(const std::string& iniPath);

    // The phrase of fun word 1..4000; empty when unknown.
    std::string GetStr(int32_t number) override;
    // The fun-word number of a flower-menu tag; 0 when unknown.
    int32_t GetTag(uint16_t tag) const;
    // The two phrases of a fun word; empty texts when unknown.
    std::array<std::string, 2> GetInterestingStrs(int32_t number) const;

    bool loaded() const { return !strs_.empty() || !interest_.empty(); }

private:
    void load(const std::string& path);

    std::map<int32_t, std::string> strs_;
    std::map<int32_t, std::array<std::string, 2>> interest_;
    std::map<int32_t, int32_t> tags_;
};

} // namespace vel
