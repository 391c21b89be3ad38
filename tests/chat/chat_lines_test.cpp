// Line markup of the chat views: the span frame, every line kind's parts and links, the
// line limit and the reading of clicked links.
#include "chat/chat_lines.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <set>

namespace vel {
namespace {

// 09:05:07 on some day.
constexpr DelphiTime kNineOhFive = 45000.0 + (9 * 3600 + 5 * 60 + 7) / 86400.0;

// Shared setup for the line builder: member 500 is the local one, and a picture exists if its path
// is in files. Tests change the builder's switches freely, because gtest makes a new fixture
// object for each test.
struct Lines : ::testing::Test {
    std::set<std::string> files{"/app/icon/a.gif", "/app/Picture/Gift/rose.gif", "/app/seal.gif",
                                "/app/laba.gif", "/app/king.gif"};
    ChatLineBuilder b;
    // Name, counting unit and picture file come first; together with a count of 3 they read "3朵
    // 玫瑰" in the expected lines.
    GiftFields rose{"玫瑰", "朵", "rose.gif", 0, true};
    void SetUp() override {
        b.UserID = 500;
        // The closing slash matters: the expected image path is this folder followed directly by
        // the gift's file name, "rose.gif".
        b.giftFolder = "/app/Picture/Gift/";
        // The lambda captures the fixture, so edits to files take effect at once and the builder
        // must not outlive it.
        b.exists = [this](const std::string& p) { return files.count(p) > 0; };
    }
    // Names follow the ids: 500 is "我" on either side, another giver is 张三 and another receiver
    // 李四. Tests can therefore tell from the label which side was printed.
    GiftEvent gift(int32_t giver, int32_t receiver, bool anonymous) {
        GiftEvent e;
        e.giverId = giver;
        e.giverName = giver == 500 ? "我" : "张三";
        e.receiverId = receiver;
        e.receiverName = receiver == 500 ? "我" : "李四";
        e.anonymous = anonymous;
        e.count = 3;
        e.gift = rose;
        e.time = kNineOhFive;
        e.roomId = 1234;
        return e;
    }
};

// Parts keep their own numbers when others are empty, so part 4 stays "part4" although part 3 is
// absent. A link made of blanks counts as no link, and the text of part 4 appears without an
// anchor.
TEST(BuildLine, SkipsEmptyPartsAndLinksOnlyNonBlankLinks) {
    LineParts p;
    p.part1 = "a";
    p.part2 = "b";
    p.link2 = "UserInfo:7";
    p.part4 = "d";
    p.link4 = "   ";
    p.part7 = "g";
    EXPECT_EQ(BuildLine("PublicMsg", p),
              "<div class=\"PublicMsg\"><span class=\"part1\">a</span><span class=\"part2\"><a "
              "href=\"link[UserInfo:7]\">b</a></span><span class=\"part4\">d</span><span "
              "class=\"part7\">g</span></div>");
    // The break goes inside the div, after the last span.
    EXPECT_NE(BuildLineWithBreak("LabaMsg", p).find("g</span><BR></div>"), std::string::npos);
}

TEST(TextPieces, TimesColoursAndLabels) {
    // The two clocks differ in the hour: 9 is printed bare here and padded to 09 in the seal
    // lines.
    EXPECT_EQ(timeText(kNineOhFive), "(9:05:07)");
    EXPECT_EQ(sealTimeText(kNineOhFive), "(09:05:07)");
    // Angle brackets are removed from the name, and it ends at the first line break: "x" after the
    // CR LF is gone. This keeps a member name from opening a tag or splitting a line.
    EXPECT_EQ(userLabel("小<b>明\r\nx", 10023), "小b明(10023)");
    // Ampersands and quotes are escaped, not removed, so they still show in the name.
    EXPECT_EQ(userLabel("a&b\"c", 1), "a&amp;b&quot;c(1)");
    EXPECT_EQ(roomLink(1234), "<a href=\"link[RoomID:1234]\">【1234房间】</a>");
    // The colour's low byte is red, so 0x0000FF comes out as #FF0000. Style 0x3 is bold (1) plus
    // italic (2).
    FontSpec f{"宋体", 12, 0x0000FF, 0x3};
    EXPECT_EQ(ChatLineBuilder::chatFontOpen(f),
              "<font style=\"font:italic bold 12pt; text-decoration:  ; color:#FF0000; font-family: 宋体;\">");
}

TEST_F(Lines, ChatLines) {
    ChatLineView l;
    l.senderId = 10023;
    l.senderName = "小明";
    l.receiverId = 0;
    l.receiverName = "大家";
    l.time = "9:05:07";
    l.html = "你好";
    l.font = {"宋体", 9, 0, 0};
    // Two pictures are offered but the second is not in files, so part 1 holds one image. Receiver
    // 0 is the whole room: its label carries no number, yet it is still linked as UserInfo:0.
    EXPECT_EQ(b.BuildChatMsg(l, "/app/icon/a.gif", "/app/icon/missing.gif"),
              "<div class=\"PublicMsg\"><span class=\"part1\"><img src=\"/app/icon/a.gif\"></span>"
              "<span class=\"part2\"><a href=\"link[UserInfo:10023]\">小明(10023)</a></span>"
              "<span class=\"part3\"> 对 </span>"
              "<span class=\"part4\"><a href=\"link[UserInfo:0]\">大家</a></span>"
              "<span class=\"part5\"> 说: </span>"
              "<span class=\"part6\"><font style=\"font:  9pt; text-decoration:  ; color:#000000; font-family: "
              "宋体;\">你好</font></span><span class=\"part7\">(9:05:07)</span></div>");
    l.whisper = true;
    l.receiverId = 500;
    l.receiverName = "我";
    const std::string w = b.BuildChatMsg(l);
    // rfind with position 0 tests the beginning of the string. With no pictures passed, part 1 is
    // absent and the line starts at part 2.
    EXPECT_EQ(w.rfind("<div class=\"WhisperMsg\"><span class=\"part2\">", 0), 0u) << w;
    // In a chat line the local member keeps a name, number and link; the gift and microphone lines
    // may print "您" instead.
    EXPECT_NE(w.find("<a href=\"link[UserInfo:500]\">我(500)</a>"), std::string::npos);
    EXPECT_NE(w.find(" 悄悄说: "), std::string::npos);
    // The switch silences whispers too, since l is still one here. The empty string is what
    // ChatLog::AddHtml drops without counting.
    b.DisReceChat = true;
    EXPECT_EQ(b.BuildChatMsg(l), "");
}

TEST_F(Lines, NoticesAndSystemLines) {
    // The label in a leaving notice is plain text, cleaned like other names but without a UserInfo
    // link.
    EXPECT_EQ(b.BuildOutRoomMsg(7, "阿<i>"),
              "<div class=\"OutRoomMsg\"><span class=\"part1\">★系统提示★：欢送用户 </span><span "
              "class=\"part2\">阿i(7)</span><span class=\"part3\"> 离开房间</span></div>");
    b.DisReceComeAndOut = true;
    EXPECT_EQ(b.BuildOutRoomMsg(7, "x"), "");
    // The kind number becomes part of the class, SystemMsg2. The text goes in as markup, so <b>
    // survives here while the same characters in a member name would lose their brackets.
    EXPECT_EQ(b.BuildSystemMsg(2, "【系统提示】：", "<b>hi</b>"),
              "<div class=\"SystemMsg2\"><span class=\"part1\">【系统提示】：</span><span "
              "class=\"part2\"><b>hi</b></span></div>");
    // Kind 4 turns the last text into a payment link carrying the number 3. Kind 3 gets the same
    // text and number below and must not produce that link.
    EXPECT_NE(b.BuildSystemMsg(4, "", "pay", "充值", 3).find("<a href=\"link[Pay:3]\">充值</a>"), std::string::npos);
    EXPECT_EQ(b.BuildSystemMsg(3, "", "x", "充值", 3).find("Pay:"), std::string::npos);
}

TEST_F(Lines, InterestTakesEitherPhraseForm) {
    // With both phrases, the first stands between the names and the second follows the receiver in
    // part 6.
    EXPECT_EQ(b.BuildInterestMsg(1, "甲", 2, "乙", {"拍了拍", "的肩膀"}),
              "<div class=\"InterestMsg\"><span class=\"part2\"><a href=\"link[UserInfo:1]\">甲(1)</a></span>"
              "<span class=\"part3\">拍了拍</span><span class=\"part4\"><a href=\"link[UserInfo:2]\">乙(2)</a>"
              "</span><span class=\"part6\">的肩膀</span></div>");
    // An empty first phrase means an action without a target: the second phrase moves up to part 3
    // and the receiver is left out altogether.
    EXPECT_EQ(b.BuildInterestMsg(1, "甲", 2, "乙", {"", "大哭"}),
              "<div class=\"InterestMsg\"><span class=\"part2\"><a href=\"link[UserInfo:1]\">甲(1)</a></span>"
              "<span class=\"part3\">大哭</span></div>");
}

// The variant decides how the line ends and how many pictures it shows. WithTotal takes a picture
// count and a total: 2 and 13 give two images and "(共13朵)", while the 3 in the text comes from the
// event. Anonymity depends on who reads: the receiver still sees the giver's label with "匿名"
// added, others see 神秘人.
TEST_F(Lines, GiveMsgVariants) {
    // A: the local member receives anonymously: labelled giver, "匿名 ", pictures, total.
    EXPECT_EQ(b.BuildGiveMsg(GiveVariant::WithTotal, gift(9, 500, true), 2, 13),
              "<div class=\"GiveMsg\"><span class=\"part1\">★礼物★：</span><span class=\"part2\"><a "
              "href=\"link[UserInfo:9]\">张三(9)</a></span><span class=\"part3\"> 匿名 给 </span><span "
              "class=\"part4\"><a href=\"link[UserInfo:500]\">我(500)</a></span><span class=\"part5\"> 送 3朵 "
              "玫瑰<img src=\"/app/Picture/Gift/rose.gif\"><img src=\"/app/Picture/Gift/rose.gif\"></span><span "
              "class=\"part6\">(共13朵)</span></div>");
    // A between others, anonymous: 神秘人 without link.
    EXPECT_NE(b.BuildGiveMsg(GiveVariant::WithTotal, gift(9, 8, true), 1, 3)
                  .find("<span class=\"part2\">神秘人</span><span class=\"part3\"> 给 </span>"),
              std::string::npos);
    // B: the local member gives.
    EXPECT_EQ(b.BuildGiveMsg(GiveVariant::WithTime, gift(500, 8, false)),
              "<div class=\"GiveMsg\"><span class=\"part1\">★礼物★：</span><span class=\"part2\">您</span>"
              "<span class=\"part3\"> 给 </span><span class=\"part4\"><a href=\"link[UserInfo:8]\">李四(8)</a>"
              "</span><span class=\"part5\"> 送 3朵 玫瑰</span><span class=\"part6\">(9:05:07)</span></div>");
    // C: receiver local, anonymous: "您" unlinked in part 4 and one picture.
    const std::string c = b.BuildGiveMsg(GiveVariant::WithPicture, gift(9, 500, true));
    EXPECT_NE(c.find("<span class=\"part3\"> 匿名 给 </span><span class=\"part4\">您</span><span "
                     "class=\"part5\"> 送 3朵 玫瑰<img src=\"/app/Picture/Gift/rose.gif\"></span>"),
              std::string::npos)
        << c;
    // D: another room, unknown gift: empty gift fields and the room link.
    GiftEvent d = gift(9, 8, false);
    // The gift is optional. Without it the count stays and the unit and name are empty, which
    // leaves "送 3 " with its closing blank.
    d.gift.reset();
    EXPECT_NE(b.BuildGiveMsg(GiveVariant::OtherRoom, d)
                  .find("<span class=\"part5\"> 送 3 </span><span class=\"part6\">(9:05:07)</span><span "
                        "class=\"part7\"><a href=\"link[RoomID:1234]\">【1234房间】</a></span>"),
              std::string::npos);
}

TEST_F(Lines, LuckyFireworksAndAllGift) {
    // The local member's own anonymous gift reads "您" with "匿名送出". The last two arguments are the
    // multiplier and the coins won, 50 and 500.
    EXPECT_EQ(b.BuildGiveLuckMsg(500, "我", true, "玫瑰", "/app/Picture/Gift/rose.gif", 50, 500),
              "<div class=\"GiveLuckMsg\"><span class=\"part1\">★幸运礼物★：</span><span class=\"part3\">恭喜 "
              "<img src=\"/app/Picture/Gift/rose.gif\"></span><span class=\"part4\">您</span><span class=\"part5\">"
              " 匿名送出 玫瑰 获得50倍奖金共500金币。</span><span class=\"part6\">多送多得，礼金翻倍来,继续努力！"
              "</span></div>");
    // For another member the anonymity lies in the name 神秘人, so the verb is the plain "送出". The
    // picture path is empty in this call.
    EXPECT_NE(b.BuildGiveLuckMsg(9, "张三", true, "玫瑰", "", 2, 20)
                  .find("<span class=\"part4\">神秘人</span><span class=\"part5\"> 送出 玫瑰"),
              std::string::npos);
    // This form prints the giver's label without a link and with a blank after it, puts the break
    // inside part 1, and ends with the time and the room link.
    EXPECT_EQ(b.BuildGiveLuckLabaMsg("/app/laba.gif", 9, "张三", false, "玫瑰", 10, 100, kNineOhFive, 77),
              "<div class=\"GiveLuckLabaMsg\"><span class=\"part1\"><img src=\"/app/laba.gif\">★幸运礼物★：<br>"
              "</span><span class=\"part2\">恭喜 </span><span class=\"part3\">张三(9) </span><span class=\"part4\">"
              "送出的 玫瑰, 赢取了10倍奖金共100金币。</span><span class=\"part5\">大家快来试试自己的运气吧！</span>"
              "<span class=\"part6\">(9:05:07)</span><span class=\"part7\"><a href=\"link[RoomID:77]\">【77房间】"
              "</a></span></div>");
    // The fireworks text addresses the whole room, so the event's receiver does not appear. A
    // share of 0 leaves part 4 out.
    EXPECT_EQ(b.BuildFireworksMsg(gift(9, 500, false), 0),
              "<div class=\"GiveFireworks\"><span class=\"part1\">★烟花★：</span><span class=\"part2\"><a "
              "href=\"link[UserInfo:9]\">张三(9)</a></span><span class=\"part3\">为本房间所有用户绽放了3朵玫瑰。"
              "</span></div>");
    // A share above zero adds part 4 with the coins, here 12.
    EXPECT_NE(b.BuildFireworksMsg(gift(500, 8, true), 12).find(
                  "<span class=\"part2\">您</span><span class=\"part3\">匿名为本房间所有用户绽放了3朵玫瑰。</span>"
                  "<span class=\"part4\">您分红12金币。</span>"),
              std::string::npos);
    // The overload with a picture and a room name trims that name, and adds the number from the
    // event: " 歌厅 " becomes "歌厅(1234)".
    EXPECT_NE(b.BuildFireworksMsg("/app/laba.gif", " 歌厅 ", gift(9, 8, true))
                  .find("<span class=\"part4\">神秘人</span><span class=\"part5\">为歌厅(1234)房间所有用户"),
              std::string::npos);
    // The room number sits in the sentence as plain text, and the receiver's label has no link in
    // this line.
    EXPECT_NE(b.BuildAllGiftMsg("/app/laba.gif", gift(9, 8, false))
                  .find("<span class=\"part3\"> 在1234房间给 </span><span class=\"part4\">李四(8)</span><span "
                        "class=\"part5\"> 赠送了 3朵 玫瑰，感谢他的支持！</span>"),
              std::string::npos);
    // The overload with a finished text still puts it in part 3; the picture does not exist, so no
    // other span is written.
    EXPECT_EQ(b.BuildAllGiftMsg("/app/missing.gif", "赢了"),
              "<div class=\"AllGiftMsg\"><span class=\"part3\">赢了</span></div>");
}

TEST_F(Lines, SealCastleSiegeAndMicLines) {
    // Seal lines use the clock with the padded hour. Both names are printed as given, without
    // numbers or links.
    EXPECT_EQ(b.BuildSealAddMsg("甲", "乙", "/app/seal.gif", kNineOhFive),
              "<div class=\"SealAdd\"><span class=\"part1\">★印章★ </span><span class=\"part2\">甲</span><span "
              "class=\"part3\">手起章落,</span><span class=\"part4\">乙</span><span class=\"part5\">"
              "身上出现了一个大大的印章</span><span class=\"part6\"><img src=\"/app/seal.gif\"></span><span "
              "class=\"part7\">(09:05:07)</span></div>");
    // An empty first name selects the wording for a seal that the system removes on expiry. The
    // picture path is not in files, so part 6 is skipped and the time in part 7 follows part 5
    // directly.
    EXPECT_NE(b.BuildSealDelMsg("", "乙", "/nope.gif", kNineOhFive)
                  .find("<span class=\"part1\">★印章★</span><span class=\"part3\">印章系统有效期到,系统清除了</span>"
                        "<span class=\"part4\">乙</span><span class=\"part5\">身上的印章</span><span "
                        "class=\"part7\">"),
              std::string::npos);
    // The blanks around the equals sign are part of the expected markup, because the search
    // compares exact text.
    EXPECT_NE(b.BuildKingInRoom("/app/king.gif", 3, "王").find(
                  "<span class=\"part2\"><img src = \"/app/king.gif\"></span><span class=\"part3\">城主</span>"),
              std::string::npos);
    // Both figures in the sentence, the riders used and the troops now held, come from the single
    // argument 30.
    EXPECT_NE(b.BuildAtfdAtfd(1, "甲", 2, "乙", "长安", 30, kNineOhFive)
                  .find("用30个骑兵攻下了主城送给了</span><span class=\"part4\"> 乙(2) </span><span class=\"part5\">"
                        ",他们成为了长安城的城主城后.目前拥有30兵力.</span>"),
              std::string::npos);
    EXPECT_EQ(b.BuildAtfdTimeOut("长安"),
              "<div class=\"AtfdTimeOut\"><span class=\"part1\">★攻城★：上任城主的任期已到,现在长安城堡是一座空城,"
              "欢迎各位勇士占城为王.</span></div>");

    // Own change of microphone, another member opening a private one, one member holding another.
    EXPECT_EQ(b.BuildMicNotice(500, 500, 2, 1, "我", "我"),
              "<div class=\"ReqVideoMsg\"><span class=\"part1\">【提示】：</span><span class=\"part2\">您</span>"
              "<span class=\"part3\"> 由 公麦 转为上 私麦(任何人可连接)</span></div>");
    // The arguments are the acting member, the member concerned, the new state, the old state,
    // then the concerned member's name before the acting one's. State 0 is off the microphone, 1
    // public, 2 private for anyone, 3 private for friends. Another member going private gets this
    // invitation with a PriMic link; the label has a blank inside its anchor.
    EXPECT_EQ(b.BuildMicNotice(7, 7, 3, 0, "甲", "甲"),
              "<div class=\"ReqVideoMsg\"><span class=\"part1\">【提示】：</span><span class=\"part2\"><a "
              "href=\"link[UserInfo:7]\">甲(7) </a></span><span class=\"part3\">开始在私麦(仅好友可连接)上主持节目啦！"
              "</span><span class=\"part4\"><a href=\"link[PriMic:7]\">点击打开私麦</a></span></div>");
    // A move to the public microphone uses the ordinary "from, to" wording, since there is no
    // private one to open.
    EXPECT_NE(b.BuildMicNotice(7, 7, 1, 0, "甲", "甲").find("甲(7)</a></span><span class=\"part3\"> 由 不在麦 转为上 公麦"),
              std::string::npos);
    // Differing ids switch to the HoldMicMsg form. The name order shows here: "甲" comes last but
    // belongs to member 7, the one acting.
    EXPECT_EQ(b.BuildMicNotice(7, 500, 1, 0, "我", "甲"),
              "<div class=\"HoldMicMsg\"><span class=\"part1\">【提示】：</span><span class=\"part2\"><a "
              "href=\"link[UserInfo:7]\">甲(7)</a></span><span class=\"part3\"> 把 </span><span "
              "class=\"part4\">您</span><span class=\"part5\"> 抱上 公麦</span></div>");
}

TEST_F(Lines, PanelTexts) {
    // The first field is the template; left empty, it gives the built-in sentence. The hidden flag
    // adds "隐身", and the name is trimmed and loses its angle brackets.
    EnterRoomFields f{"", "/app/king.gif", "管理员", true, 42, " 阿<script>飞 "};
    // The builder function is static, so the file check has to be handed in.
    EXPECT_EQ(ChatLineBuilder::BuildEnterRoomText(f, b.exists),
              "<img src=\"/app/king.gif\">管理员 <a href=\"link[UserInfo:42]\">阿script飞(42)</a> 隐身进入房间！"
              "&nbsp;<a href=\"link[Welcome:42]\"><font color=\"#0000FF\">欢迎</font></a>");
    // In the welcome notice [User] becomes the plain label and [rolegif] vanishes, though a role
    // picture is set. The text carries no links.
    f.templ = "[rolegif]欢迎[User]";
    f.hidden = false;
    EXPECT_EQ(ChatLineBuilder::BuildWelcomeNotice(f), "欢迎阿script飞(42)&nbsp;欢迎");
    const std::string dice = ChatLineBuilder::BuildDiceHtml("甲(1) 掷出骰子", 3, 5, "/app/Picture/Flash/dice.swf");
    // The two dice travel as query values 3 and 5. Their separators are written as &amp; because
    // the address stands inside an attribute.
    EXPECT_NE(dice.find("value=\"/app/Picture/Flash/dice.swf?value1=3&amp;value2=5&amp;time=1\""), std::string::npos);
    // This class id names the Flash ActiveX control.
    EXPECT_NE(dice.find("clsid:d27cdb6e-ae6d-11cf-96b8-444553540000"), std::string::npos);
    // The tail is 13 characters: 9 for </object> and 4 for <BR>.
    EXPECT_EQ(dice.substr(dice.size() - 13), "</object><BR>");
}

TEST(ChatLog, LineLimit) {
    // With a limit of 150, the first 150 appends return false. The 151st finds the limit reached,
    // clears the view, stores itself as the only line and returns true, so the caller knows that
    // earlier lines are gone. The counter restarts at 1.
    ChatLog log(150);
    for (int i = 1; i <= 150; ++i) EXPECT_FALSE(log.AddHtml(concat({"l", std::to_string(i)})));
    EXPECT_EQ(log.lines().size(), 150u);
    EXPECT_TRUE(log.AddHtml("l151"));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines().front(), "l151");
    EXPECT_FALSE(log.AddHtml("")); // a dropped line is not counted
    EXPECT_EQ(log.counter(), 1);

    // Clearing from outside keeps the counter: the limit still falls after 150 appends.
    ChatLog c(3);
    c.AddHtml("a");
    c.AddHtml("b");
    c.ClearView();
    c.AddHtml("c");
    // a, b and c bring the counter to 3 although the view was cleared after b, so d passes the
    // limit. If ClearView reset the counter, d would be only the second line and return false.
    EXPECT_TRUE(c.AddHtml("d"));
    EXPECT_EQ(c.lines().size(), 1u);

    // A limit of 0 means no limit.
    ChatLog unlimited(0);
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(unlimited.AddHtml("x"));
    EXPECT_EQ(unlimited.lines().size(), 1000u);
}

TEST(LinkClick, Table) {
    using A = LinkClick::Action;
    // The name source returns percent-encoded text, and the table expects "小 明": decoding is the
    // parser's job. Other ids give "?", which would show up if a name were fetched for a row that
    // expects none.
    auto nick = [](int32_t id) { return id == 7 ? std::string("小%20明") : std::string("?"); };
    struct Case {
        const char* url;
        A action;
        // True means that the browser must not follow the address. In the table this holds for
        // every link[...] with something between the brackets, even when the action is None; an
        // empty link[] is not cancelled.
        bool cancel;
        // Text that is not a number, or one too big for 32 bits such as 99999999999, gives 0 with
        // action None. A negative number is kept but leads to no action.
        int32_t id;
        const char* nick;
        // Set where a real member is selected; choosing the whole room, id 0, leaves it false.
        bool pop;
    } cases[] = {
        {" about:blank ", A::Proceed, false, 0, "", false},
        {"http://example.com/", A::Ignore, false, 0, "", false},
        {"about:link[UserInfo:7]", A::SelectUser, true, 7, "小 明", true},
        {"link[UserInfo:0]", A::SelectUser, true, 0, "大家", false},
        {"link[UserInfo:500]", A::None, true, 500, "", false},   // own name
        {"link[UserInfo:-1]", A::None, true, -1, "", false},
        {"link[UserInfo:abc]", A::None, true, 0, "", false},     // not a number
        {"link[ 7 ]", A::SelectUser, true, 7, "小 明", true},     // no prefix: a user
        {"link[Other:7]", A::SelectUser, true, 7, "小 明", true}, // unknown prefix: a user
        {"link[RoomID:1234]", A::ClickInRoom, true, 1234, "", false},
        {"link[PriMic:7]", A::ReqVideo, true, 7, "", false},
        {"link[PriMic:500]", A::None, true, 500, "", false},
        {"link[Welcome:9]", A::ClickWelcome, true, 9, "", false},
        {"link[Pay:1]", A::None, true, 1, "", false},
        {"link[PlayFlash:1]", A::None, true, 1, "", false},
        {"link[]", A::Ignore, false, 0, "", false},
        {"link[RoomID:99999999999]", A::None, true, 0, "", false},
    };
    for (const auto& c : cases) {
        // 500 is the local member's id, which is why UserInfo:500 and PriMic:500 lead to no
        // action.
        LinkClick r = parseLinkClick(c.url, 500, nick);
        EXPECT_EQ(r.action, c.action) << c.url;
        EXPECT_EQ(r.cancel, c.cancel) << c.url;
        EXPECT_EQ(r.id, c.id) << c.url;
        EXPECT_EQ(r.nick, c.nick) << c.url;
        EXPECT_EQ(r.operatePop, c.pop) << c.url;
    }
}

} // namespace
} // namespace vel
