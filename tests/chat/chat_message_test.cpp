// Message texts on their way in and out: emotion codes, the word filter, removal of active
// content from member HTML, the editor's reduction and the paste rules.
#include "chat/chat_lines.h"
#include "chat/chat_message.h"
#include "chat/emotion.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace vel {
namespace {

// Follows member text through the chat code in both directions: codes in braces become pictures,
// filtered words become X marks, and markup is cut down before it is shown; the editor's HTML is
// reduced back to compact text with codes. The tests share one small catalogue of two codes and a
// file check that knows a single picture. The script tests scan the finished lines for tags and
// attribute names instead of comparing whole strings, so they hold for many inputs at once.
const std::string kCode = "0123456789abcdefghijABCDEFGHIJkl";  // 32 letters and digits
const std::string kOther = "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ";

// The loader is told that all files exist, so both entries get in. Whether a chat picture is
// really there is decided later by the check passed to the replacement, which lets a known code
// have no picture.
TEmotion catalogue() {
    TEmotion e;
    e.loadXml("<?xml version=\"1.0\"?><FACESETTING><CUSTOMFACEGROUP name=\"g\">"
              "<FACE id=\"" + kCode + "\" tip=\"t\"><FILEORG>a.gif</FILEORG><FILEFIXED>a.bmp</FILEFIXED></FACE>"
              "<FACE id=\"" + kOther + "\" tip=\"t\"><FILEORG>gone.gif</FILEORG><FILEFIXED>b.bmp</FILEFIXED></FACE>"
              "</CUSTOMFACEGROUP></FACESETTING>",
              [](const std::string&) { return true; });
    return e;
}

const FileExists onlyA = [](const std::string& p) { return p == "a.gif"; };

TEST(Emotions, KnownCodesBecomePicturesOthersStay) {
    const TEmotion e = catalogue();
    const std::string tok = "{" + kCode + "}";
    const std::string unknown = "{" + std::string(32, 'q') + "}";
    const std::string missing = "{" + kOther + "}";
    // Three kinds of braces stay as typed: a 32-letter code not in the catalogue, a known code
    // whose picture gone.gif is absent, and a text of the wrong length.
    EXPECT_EQ(replaceEmotionCodes("x" + tok + unknown + tok + missing + "{short}", &e, onlyA),
              "x<IMG src=\"a.gif\">" + unknown + "<IMG src=\"a.gif\">" + missing + "{short}");
    EXPECT_EQ(replaceEmotionCodes(tok, nullptr, onlyA), tok);
}

TEST(WordFilter, MasksEachMatchByUtf16Units) {
    WordFilter f("abc|坏蛋");
    // One X per UTF-16 unit: 3 for abc, 2 for 坏蛋 and 3 for abc make 8, although 坏蛋 takes 6 bytes
    // in UTF-8.
    EXPECT_EQ(f.apply("abc坏蛋abc"), "XXXXXXXX");
    EXPECT_EQ(WordFilter("😀").apply("a😀"), "aXX"); // one character, two UTF-16 units
    EXPECT_EQ(WordFilter("").apply("abc"), "abc");
    // A pattern that does not compile switches the filter off and lets text through unchanged.
    WordFilter broken("(abc");
    EXPECT_FALSE(broken.active());
    EXPECT_EQ(broken.apply("abc"), "abc");
    EXPECT_EQ(WordFilter("a*").apply("bab"), "bXb"); // empty matches mask nothing
}

TEST(WordFilter, CatastrophicPatternIsBounded) {
    // The nested repeat can split a run of letters in exponentially many ways, and the closing "b"
    // makes each of them fail at the end.
    WordFilter f("(a+)+$");
    const std::string wall = std::string(5000, 'a') + "b";
    EXPECT_EQ(f.apply(wall), wall); // stops at the match limit, text unchanged
    // a counts 1, the three-byte character 1, the four-byte one 2 and the stray byte 1, giving 5.
    EXPECT_EQ(utf16Length("a\xE4\xBD\xA0\xF0\x9F\x98\x80\xFF"), 5u);
}

// Attribute names of every tag in the output (the output quotes every value).
std::vector<std::string> attributeNames(const std::string& html) {
    std::vector<std::string> names;
    for (size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
        size_t j = i + 1;
        while (j < html.size() && html[j] != '>' && !std::isspace(static_cast<unsigned char>(html[j]))) ++j;
        while (j < html.size() && html[j] != '>') {
            // A slash separates attributes as a blank does, so "<br />" yields no name.
            if (std::isspace(static_cast<unsigned char>(html[j])) || html[j] == '/') {
                ++j;
                continue;
            }
            size_t n = j;
            while (j < html.size() && html[j] != '=' && html[j] != '>' && !std::isspace(static_cast<unsigned char>(html[j])))
                ++j;
            names.push_back(html.substr(n, j - n));
            if (j < html.size() && html[j] == '=') {
                // Stepping past the equals sign also keeps the loop moving when the name before it
                // is empty.
                ++j;
                if (j < html.size() && html[j] == '"') {
                    // Jumping to the closing quote keeps the words of a value from being read as
                    // names. A quote that is not closed ends the scan at the end of the text.
                    size_t e = html.find('"', j + 1);
                    j = e == std::string::npos ? html.size() : e + 1;
                }
            }
        }
    }
    return names;
}

std::string lowered(std::string s) {
    // The cast is needed because tolower is undefined for negative values, which UTF-8 bytes can
    // be as plain char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Hostile, MemberInputNeverYieldsScriptOrHandlers) {
    const std::string wall(1000, 'w');
    const std::vector<std::string> inputs = {
        "<script>alert(1)</script>hi",
        "<SCRIPT src=//x></SCRIPT>",
        "<scr<script>ipt>alert(1)</script>",
        "<<script>>alert(1)<</script>/script>",
        "<script>never closed",
        "<img src=x onerror=alert(1)>",
        "<img src=x ONERROR = 'alert(1)'>",
        "<svg/onload=alert(1)>",
        "<img src=\"x\"/onerror=alert(1)>",
        "<a href=\"javascript:alert(1)\">x</a>",
        "<a href=\" jav&#x61;script&colon;alert(1)\">x</a>",
        "<a href=\"java\tscript:alert(1)\">x</a>",
        "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
        "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
        "<div style=\"width:expression(alert(1))\">x</div>",
        "<img src=\"x",
        "<img title=\"a onerror=alert(1) b\">",
        "<!--<script>alert(1)</script>-->",
        "<p <script>alert(1)</script>>",
        "</script><script>alert(1)</script>",
        wall + "<b>" + wall,
        "\xFF\xFE\x80<script>\xC3</script>\xE4\xBD",
        "{" + kCode + "}<img src=x onerror=alert(1)>",
    };
    const TEmotion e = catalogue();
    ChatLineBuilder b;
    // The builder keeps a pointer, so the catalogue is declared first and outlives it.
    b.emotions = &e;
    b.exists = onlyA;
    // The pattern also matches double quotes. Masking applied to finished markup would eat the
    // quotes around attribute values, and the checks below could then find stray names.
    b.setFilter("(alert|a\"|\")");
    for (const auto& in : inputs) {
        ChatLineView l;
        // Names and font reach the line by other paths than the message text, so they carry markup
        // of their own in every round.
        l.senderId = 1;
        l.senderName = "\"><script>alert(1)</script>";
        l.receiverName = "<img src=x onerror=alert(1)>";
        l.html = in;
        l.font.name = "\" onmouseover=\"alert(1)";
        const std::string lines[] = {
            b.BuildChatMsg(l),
            b.BuildLabaMsg("", 0, "RoomID:1\" onclick=\"alert(1)", "<b onclick=x>", in, "甲:"),
            removeActiveContent(in),
        };
        for (const auto& out : lines) {
            EXPECT_EQ(lowered(out).find("<script"), std::string::npos) << in << "\n" << out;
            // Searching for the quoted form is enough because the output puts every value in
            // double quotes.
            EXPECT_EQ(lowered(out).find("=\"javascript:"), std::string::npos) << in << "\n" << out;
            // Names beginning with "on" are refused, while the same letters inside a value, as in
            // the title input, are allowed.
            for (const auto& n : attributeNames(out)) EXPECT_NE(lowered(n).rfind("on", 0), 0u) << in << "\n" << out;
        }
    }
}

TEST(Hostile, OrdinaryMarkupStays) {
    // Values come back in double quotes whatever they had before, an existing &amp; is not escaped
    // twice, and a lone "<" becomes &lt;.
    EXPECT_EQ(removeActiveContent("<b>粗</b><font color=red>红</font><img src='x.gif' alt=\"a&amp;b\"><br/>1 < 2"),
              "<b>粗</b><font color=\"red\">红</font><img src=\"x.gif\" alt=\"a&amp;b\"><br />1 &lt; 2");
}

TEST(EditorReduction, CompactMessage) {
    const TEmotion e = catalogue();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<BODY contentEditable=true><P>&nbsp;hello</P></BODY>", "hello"},
        {"<body><p>one</p>\r\n<p>two</p></body>", "one<BR>two"},
        {"<BODY><P>see <A href=\"http://x\">site</A></P></BODY>", "see site"},
        {"<BODY><P>hi<img src=\"file:///app/Picture/Emotion/" + kCode + ".gif\" ></P></BODY>", "hi{" + kCode + "}"},
        {"<BODY>x<IMG src=\"file:///tmp/photo.gif\"></BODY>", "x<IMG src=\"file:///tmp/photo.gif\">"},
        {"<BODY>  a  </BODY>", "a"},
    };
    // Body and paragraph wrappers go, a paragraph boundary becomes one <BR>, and a link leaves its
    // text. An image turns into a code when its file name is a catalogued code: the entry's own
    // picture is a.gif, so the full path is not what is compared.
    for (const auto& c : cases) EXPECT_EQ(ReduceEditorHtml(c.in, &e), c.out) << c.in;
}

TEST(Paste, PlainTextOnly) {
    // CR LF and a bare LF both give a single <br>.
    EXPECT_EQ(PasteTextToHtml("<b>x</b>\r\ny\nz"), "&lt;b&gt;x&lt;/b&gt;<br>y<br>z");
    EXPECT_EQ(DropShortcutToHtml("My Site.url"), "My Site");
    // The extension is removed in either case and wherever it occurs, here twice before the rest
    // is escaped.
    EXPECT_EQ(DropShortcutToHtml("a.URL.URL<x>"), "a&lt;x&gt;");
}

} // namespace
} // namespace vel
