// The shipped emotion catalogue and phrase table, and the catalogue reader's rules.
#include "chat/emotion.h"
#include "chat/language_res.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vel {
namespace {

// Loads the emotion catalogue and the phrase table from the data folder under ROOM_SOURCE_DIR and
// checks the cross-references between them: codes to picture files, groups to picture numbers,
// menu tags to phrases. The reader's rules are then tried on XML written in the test, passed to
// loadXml with a made-up file check, so no picture is needed on disk. Look-ups that miss must give
// empty results, since callers get no other sign of failure here.
const std::filesystem::path kData = std::filesystem::path(ROOM_SOURCE_DIR) / "data";

TEST(EmotionCatalogue, ShippedFile) {
    TEmotion e((kData / "Picture" / "Emotion").string());
    // An assertion, because the next lines index groups 0 and 1.
    ASSERT_EQ(e.Groups().size(), 2u);
    EXPECT_FALSE(e.Groups()[0].isFun());
    EXPECT_TRUE(e.Groups()[1].isFun());
    // Picture numbers run on through the groups: if the first group holds 10 entries, the second
    // starts at picture 10.
    EXPECT_EQ(e.Groups()[1].firstImage, static_cast<int>(e.Groups()[0].entries.size()));
    size_t entries = 0;
    for (const auto& g : e.Groups()) {
        for (const auto& f : g.entries) {
            EXPECT_EQ(f.id.size(), 32u);
            EXPECT_TRUE(e.Has(f.id));
            EXPECT_TRUE(std::filesystem::is_regular_file(f.chatFile)) << f.chatFile;
            // The chat picture is named after the code, so the editor can read it back.
            EXPECT_EQ(std::filesystem::path(f.chatFile).stem().string(), f.id);
        }
        entries += g.entries.size();
    }
    EXPECT_EQ(e.Images().size(), entries);
    EXPECT_GE(entries, 16u);
    EXPECT_FALSE(e.Has("nothing"));
    // A miss gives an entry with an empty id, so callers test the id or ask Has first.
    EXPECT_EQ(e.Find("nothing").id, "");
}

TEST(EmotionCatalogue, ReaderRules) {
    auto load = [](const std::string& xml) {
        TEmotion e;
        // The second argument decides whether a file exists; here a path containing "missing" does
        // not.
        e.loadXml(xml, [](const std::string& p) { return p.find("missing") == std::string::npos; });
        return e;
    };
    const std::string longId(40, 'A');
    TEmotion e = load("<?xml version=\"1.0\"?><FACESETTING>"
                      "<CUSTOMFACEGROUP name=\"a\"><FACE id=\"X\" tip=\"first\"><FILEORG>1.gif</FILEORG>"
                      "<FILEFIXED>1.bmp</FILEFIXED></FACE><FACE id=\"Y\" tip=\"t\"><FILEORG>2.gif</FILEORG>"
                      "<FILEFIXED>missing.bmp</FILEFIXED></FACE><face id=\"Z\"/></CUSTOMFACEGROUP>"
                      "<CUSTOMFACEGROUP name=\"b\"><FACE id=\"X\" tip=\"second\"><FILEORG>3.gif</FILEORG>"
                      "<FILEFIXED>3.bmp</FILEFIXED></FACE><FACE id=\"" + longId + "\" tip=\"" +
                      std::string(40, 't') + "\"><FILEFIXED>4.bmp</FILEFIXED></FACE></CUSTOMFACEGROUP>"
                      "</FACESETTING>");
    ASSERT_EQ(e.Groups().size(), 2u);
    EXPECT_EQ(e.Groups()[0].entries.size(), 1u); // thumbnail missing: left out; lower-case face ignored
    // Entries left out take no picture number: group a keeps X alone, so group b starts at 1.
    EXPECT_EQ(e.Groups()[1].firstImage, 1);
    EXPECT_EQ(e.Find("X").tip, "second");        // the last group wins
    EXPECT_TRUE(e.Has(longId.substr(0, 32)));
    // The 40-letter tip is cut to 30, as the 40-letter id is to 32. This entry has no FILEORG and
    // is still kept.
    EXPECT_EQ(e.Groups()[1].entries[1].tip.size(), 30u);
    EXPECT_FALSE(e.Has("x"));                    // codes are case-sensitive

    EXPECT_TRUE(load("<?xml version=\"1.0\"?><OTHER><CUSTOMFACEGROUP name=\"a\"/></OTHER>").Groups().empty());
    EXPECT_TRUE(load("<FACESETTING><CUSTOMFACEGROUP name=\"a\"/></FACESETTING>").Groups().empty());
    EXPECT_TRUE(load("<?xml version=\"1.0\"?><FACESETTING><CUSTOM").Groups().empty());
    EXPECT_TRUE(TEmotion("/nonexistent/folder").Groups().empty());
}

TEST(LanguageRes, ShippedPhraseTable) {
    LanguageRes res((kData / "Phrase" / "LanguageRes.ini").string());
    ASSERT_TRUE(res.loaded());
    EXPECT_EQ(res.GetStr(1), "你好，很高兴认识你！");
    EXPECT_EQ(res.GetStr(3999), "");
    // Every fun word of the menu (4001..4024) has its phrases; 张望 has only the second.
    for (int32_t n = 4001; n <= 4024; ++n) EXPECT_FALSE(res.GetInterestingStrs(n)[1].empty()) << n;
    // Element 0 is the phrase that goes between the two names, element 1 the one after them or
    // standing alone.
    EXPECT_EQ(res.GetInterestingStrs(4001)[0], "拍了拍");
    EXPECT_EQ(res.GetInterestingStrs(4004)[0], "");
    // The flower menu's tags lead to fun words with phrases.
    for (uint16_t tag : {1100, 1200, 2100, 2200}) {
        const int32_t n = res.GetTag(tag);
        EXPECT_GT(n, 0) << tag;
        const auto p = res.GetInterestingStrs(n);
        // A tag counts as usable if its number has either a second fun phrase or a plain string.
        EXPECT_TRUE(!p[1].empty() || !res.GetStr(n).empty()) << tag;
    }
    EXPECT_EQ(res.GetTag(1), 0);
    EXPECT_EQ(res.GetInterestingStrs(9999)[0], "");
    LanguageRes none(std::string("/nonexistent.ini"));
    EXPECT_EQ(none.GetStr(1), "");
}

} // namespace
} // namespace vel
