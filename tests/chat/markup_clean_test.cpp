// The allow-list cleaning of chat markup: style properties after CSS escapes and comments,
// classes and links of members, remote and out-of-folder pictures, balanced output, lines
// that clean to nothing, and the room notice's own parts.
#include "chat/chat_lines.h"
#include "chat/markup_clean.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vel {
namespace {

namespace fs = std::filesystem;

// The result is compared exactly, so order, value spelling and the closing semicolon all count. A
// CSS hex escape takes up to six digits and one blank after them, so \69 and \000069 with its
// blank both give "i", while \o is just "o"; all three rows spell position. A bad value costs the
// whole declaration: in font:bold 99pt x even the bold is lost.
TEST(StyleAllowList, HostileDeclarationsGoAndAllowedOnesStay) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // Escapes and comments are decoded before the property is judged.
        {"pos\\69tion:fixed;top:0;color:red", "color:red;"},
        {"pos\\000069 tion:fixed", ""},
        {"posi/**/tion:absolute;font-weight:bold", "font-weight:bold;"},
        {"p\\osition:fixed", ""},
        {"position:fixed;left:0;width:100%;height:100%", ""},
        {"transform:translateY(-60px)", ""},
        {"margin-top:-300px;z-index:9", ""},
        {"display:none", ""},
        // Remote loads, also escaped.
        {"background:url(http://evil.example/x.png)", ""},
        {"background-image:u\\72l(http://evil.example/x.png)", ""},
        {"background-color:u\\72l(//evil.example/x)", ""},
        {"color:expression(alert(1))", ""},
        {"color:red;}body{display:none", "color:red;"},
        // The allowed properties with checked values.
        {"color:#F00;background-color:rgb(255, 0, 0)", "color:#F00;background-color:rgb(255, 0, 0);"},
        {"font-family:宋体, 'Noto Sans';font-size:12pt;font-style:italic",
         "font-family:宋体, 'Noto Sans';font-size:12pt;font-style:italic;"},
        {"font-size:900px", ""},
        {"text-decoration:underline line-through;text-align:center",
         "text-decoration:underline line-through;text-align:center;"},
        {"text-decoration:  ", ""},
        // The chat line's own font shorthand is written out as its longhands.
        {"font:italic bold 12pt; text-decoration:  ; color:#FF0000; font-family: 宋体;",
         "font-style:italic;font-weight:bold;font-size:12pt;color:#FF0000;font-family:宋体;"},
        {"font:10pt 宋体;color:#ff0000", "font-size:10pt;font-family:宋体;color:#ff0000;"},
        {"font:bold 99pt x", ""},
        {"color:red !important", "color:red;"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanStyle(c.in), c.out) << c.in;
}

// Real files are needed because the picture rows depend on where a path ends up on disk. Other
// lies beside Picture and holds an existing file, so secret.gif is refused for its place and not
// because nothing is there.
struct PictureFolder : ::testing::Test {
    fs::path app;
    MarkupPolicy member;
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders. Tests within one process share the name, so TearDown has to remove the folder
        // before the next SetUp.
        app = fs::temp_directory_path() / ("markup_clean_" + std::to_string(::getpid()));
        fs::create_directories(app / "Picture" / "Emotion");
        fs::create_directories(app / "Other");
        std::ofstream(app / "Picture" / "Emotion" / "smile.gif") << "GIF89a";
        std::ofstream(app / "Other" / "secret.gif") << "GIF89a";
        std::error_code ec;
        // The link lies inside Picture but leads out of it, so a check of the written path alone
        // would accept link/secret.gif. Passing ec keeps a file system that refuses links from
        // throwing out of SetUp.
        fs::create_directory_symlink(app / "Other", app / "Picture" / "link", ec);
        member.pictureFolder = (app / "Picture").string();
        member.baseFolder = app.string() + "/";
    }
    void TearDown() override { fs::remove_all(app); }
    // The temporary folder may itself be reached through a link, and the expected text needs the
    // resolved path. canonical throws when app does not exist, so call this only after SetUp; rest
    // is appended unresolved.
    std::string pic(const std::string& rest) { return (fs::canonical(app) / rest).string(); }
};

// Member markup: each row is one fault that was seen; the cleaned text must hold none of the
// forbidden pieces and every expected one.
TEST_F(PictureFolder, MemberMarkupHostileTable) {
    const std::string smile = pic("Picture/Emotion/smile.gif");
    // An empty list checks nothing on its side. Among the path rows, .. and its percent form
    // %2e%2e climb out of Picture, and PictureX only shares its first letters, which a prefix test
    // without the closing slash would accept. Where b and i cross, the i is closed before the b
    // ends and opened again after it, so the tags nest and the last character stays italic.
    struct Case {
        std::string in;
        std::vector<std::string> absent;
        std::vector<std::string> present;
    } cases[] = {
        {"<div style=\"pos\\69tion:fixed;top:0;color:red\">x</div>", {"position", "fixed", "\\69"}, {"color:red;", ">x<"}},
        {"<span style=\"transform:translateY(-40px)\">fake</span>", {"transform", "style"}, {"fake"}},
        {"<div class=\"SystemMsg2\" id=\"top\" data-x=\"1\">系统</div>", {"class", "id=", "data-"}, {"系统"}},
        {"<span class=\"part2\"><a href=\"link[UserInfo:1]\">管理员</a></span>", {"class", "<a", "href", "link["}, {"管理员"}},
        {"<a href=\"link[Welcome:7]\" class=x>欢迎</a>", {"<a", "link["}, {"欢迎"}},
        {"<img src=\"http://evil.example/t.gif\">远程", {"<img", "evil"}, {"远程"}},
        {"<img src=\"https://evil.example/t.gif\">", {"<img", "evil"}, {}},
        {"<img src=\"//evil.example/t.gif\">", {"<img", "evil"}, {}},
        {"<img src=\"data:image/gif;base64,R0lGOD\">", {"<img", "data:"}, {}},
        {"<div style=\"background:u\\72l(http://evil.example/)\">b</div>", {"evil", "url", "style"}, {">b<"}},
        {"<img src=\"file://" + smile + "\">", {}, {"<img src=\"" + smile + "\">"}},
        {"<img src=\"file://localhost" + smile + "\">", {}, {"<img src=\"" + smile + "\">"}},
        {"<img src=\"Picture\\Emotion\\smile.gif\">", {}, {"<img src=\"" + smile + "\">"}},
        {"<img src=\"file://" + app.string() + "/Picture/../Other/secret.gif\">", {"<img", "secret"}, {}},
        {"<img src=\"file://" + app.string() + "/Picture/%2e%2e/Other/secret.gif\">", {"<img", "secret"}, {}},
        {"<img src=\"file://" + app.string() + "/Picture/link/secret.gif\">", {"<img", "secret"}, {}},
        {"<img src=\"file://" + app.string() + "/PictureX/a.gif\">", {"<img"}, {}},
        {"<img src=\"file://evil.example/share/a.gif\">", {"<img"}, {}},
        {"<img src=\"/etc/passwd\">", {"<img"}, {}},
        {"<b>粗<i>斜</b>开", {}, {"<b>粗<i>斜</i></b><i>开</i>"}},
        {"<svg><text>x</text>", {"svg", "x"}, {}},
        {"<font color=\"red\" face=\"宋体\" size=\"3\" onclick=\"x\">红</font>", {"onclick"},
         {"<font color=\"red\" face=\"宋体\" size=\"3\">红</font>"}},
        {"<font color=\"expression(x)\" size=\"99\">y</font>", {"expression", "99"}, {"<font>y</font>"}},
    };
    for (const auto& c : cases) {
        const CleanMarkup r = cleanMarkup(c.in, member);
        // The search covers the whole output, text included, so the visible text of a row must not
        // contain one of its absent pieces.
        for (const auto& a : c.absent) EXPECT_EQ(r.html.find(a), std::string::npos) << c.in << "\n -> " << r.html;
        for (const auto& p : c.present) EXPECT_NE(r.html.find(p), std::string::npos) << c.in << "\n -> " << r.html;
    }
}

// A second cleaning must change nothing. Had the first result left b open, the second pass would
// have to add its end before the outer span's and the texts would differ; an open comment would
// swallow the span's end and the tail.
TEST(MemberMarkup, OpenMarkupIsClosedWithinTheFragment) {
    const char* open[] = {"<b><i><u>unclosed", "<div><span style=\"color:red\">x", "<!-- never closed",
                          "<textarea>x", "<plaintext>x", "<a href=\"x\">y", "<p>a<div>b", "<<<>>><div <img <a href="};
    for (const char* in : open) {
        const std::string out = cleanMarkup(in, {}).html;
        // Wrapping the result in a span and cleaning again leaves the span's end where it was.
        const std::string again = cleanMarkup("<span>" + out + "</span>tail", {}).html;
        EXPECT_EQ(again, "<span>" + out + "</span>tail") << in;
    }
    // Deep nesting stays bounded and keeps its text.
    std::string deep;
    // Even i gives div and odd i gives span, so 10000 of each are opened and none is closed. Only
    // the survival of the text is asserted, not the depth of the output.
    for (int i = 0; i < 20000; ++i) deep += i % 2 ? "<span>" : "<div>";
    deep += "end";
    EXPECT_NE(cleanMarkup(deep, {}).html.find("end"), std::string::npos);
}

// A refused picture does not make a line visible, and neither do breaks, no-break spaces or the
// ideographic space U+3000, whose UTF-8 bytes are E3 80 80. The row with 0 makes sure a zero
// counts as text.
TEST(MemberMarkup, VisibleOnlyWithTextOrPicture) {
    struct Case {
        const char* in;
        bool visible;
    } cases[] = {
        {"<script>alert(1)</script>", false}, {"<b></b><br><br>", false}, {"&nbsp; \xE3\x80\x80", false},
        {"<img src=\"http://x/y.gif\">", false}, {"<svg><text>x</text></svg>", false}, {"<!-- x -->", false},
        {"<b>0</b>", true}, {"a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanMarkup(c.in, {}).visible, c.visible) << c.in;
}

TEST(ClientMarkup, KeepsLineClassesAndClientLinksButNotScriptsOrRemotePictures) {
    MarkupPolicy client;
    // With Client as source, the classes and link[...] targets survive that the member table
    // expects to vanish.
    client.source = MarkupPolicy::Source::Client;
    const std::string line = "<div class=\"PublicMsg\"><span class=\"part2\"><a href=\"link[UserInfo:7]\">甲(7)</a>"
                             "</span><span class=\"part6\"><font style=\"font:italic bold 12pt; text-decoration:  ; "
                             "color:#FF0000; font-family: 宋体;\">hi</font></span></div>";
    EXPECT_EQ(cleanMarkup(line, client).html,
              "<div class=\"PublicMsg\"><span class=\"part2\"><a href=\"link[UserInfo:7]\">甲(7)</a></span><span "
              "class=\"part6\"><font style=\"font-style:italic;font-weight:bold;font-size:12pt;color:#FF0000;font-"
              "family:宋体;\">hi</font></span></div>");
    // A refused link target takes only the href and leaves a bare a element, while a refused
    // picture goes entirely. The local picture stays although this policy names no picture folder.
    const std::string hostile = cleanMarkup("<a href=\"javascript:alert(1)\">j</a><a href=\"data:text/html,x\">d</a>"
                                            "<img src=\"http://evil.example/x\"><img src=\"/app/Picture/a.gif\">",
                                            client)
                                    .html;
    EXPECT_EQ(hostile, "<a>j</a><a>d</a><img src=\"/app/Picture/a.gif\">");
}

// Lines built from member text: an empty chat or horn line gives no line at all, and a notice
// that leaves markup open keeps the client's picture and credit outside it.
TEST(MemberLines, EmptyLinesVanishAndNoticeCreditsStay) {
    ChatLineBuilder b;
    b.exists = [](const std::string&) { return true; };
    ChatLineView l;
    l.senderId = 3;
    l.senderName = "甲";
    l.receiverName = "大家";
    l.time = "9:05:07";
    for (const char* empty : {"<script>x</script>", "<b> </b>", "<img src=http://x/y.png>", "<style>p{}</style>"}) {
        l.html = empty;
        EXPECT_EQ(b.BuildChatMsg(l), "") << empty;
        EXPECT_EQ(b.BuildLabaMsg("", 0, "", "", empty, "甲:"), "") << empty;
    }
    // The same view with one visible character now gives a line, so the empty results above came
    // from html and not from the other fields.
    l.html = "好";
    EXPECT_NE(b.BuildChatMsg(l).find("(9:05:07)"), std::string::npos);

    const std::string credit = "[甲(3)发布]";
    for (const char* open : {"通知<svg>", "通知<!--", "通知<textarea>", "通知<b><i>", "通知<a href=\"x\">"}) {
        const std::string line = b.BuildNoticeMsg("<img src=\"/app/Picture/Room/RoomNotify.gif\" />", open, credit);
        // The Client policy is needed because the member rules drop classes, and the search below
        // finds the notice by its class.
        const std::string cleaned = cleanMarkup(line, {MarkupPolicy::Source::Client, {}, {}}).html;
        const size_t notice = cleaned.find("<span class=\"notice\">");
        ASSERT_NE(notice, std::string::npos) << open;
        // None of the openers contains a span, so the first span end from here is the notice's
        // own, and the credit must come after it. If there is no such end, close is npos, the next
        // search finds nothing and the row fails as it should.
        const size_t close = cleaned.find("</span>", notice);
        EXPECT_NE(cleaned.find(credit, close), std::string::npos) << open << "\n -> " << cleaned;
        EXPECT_NE(cleaned.find("RoomNotify.gif"), std::string::npos) << open;
        EXPECT_NE(cleaned.find("通知"), std::string::npos) << open;
    }
}

} // namespace
} // namespace vel
