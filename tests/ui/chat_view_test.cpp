// The chat view on Qt WebEngine: the line limit in the real document, a corpus of hostile
// messages that must never run a script or break the view, and real mouse clicks on internal
// and ordinary links.
#include "chat/emotion.h"
#include "core/gbk.h"
#include "core/text.h"

#include <QApplication>
#include <QClipboard>
#include <QRegularExpression>
#include <QFile>
#include <QFontDatabase>
#include <QWebEngineSettings>
#include <QTest>

#include "chat_test_util.h"
#include "ui/chat/web_view.h"
#include "ui_fixture.h"

using namespace vel;
using namespace vel::test;

namespace {

ChatLineView line(const std::string& html, int32_t from = 42, int32_t to = 0) {
    ChatLineView l;
    l.senderId = from;
    l.senderName = "阿强";
    l.receiverId = to;
    l.receiverName = to == 0 ? "大家" : "小明";
    l.time = "9:05:07";
    l.html = html;
    l.font = FontSpec{"宋体", 10, 0x0000FF, 1};
    return l;
}

// Clicks the first element matching `selector` with the real mouse; false when not found.
bool clickElement(TqlmWebBrowser& view, const QString& selector) {
    const QVariant r = eval(view, "(function(){var e=document.querySelector('" + selector +
                                      "');if(!e)return null;e.scrollIntoView();var b=e.getBoundingClientRect();"
                                      "return [b.left+b.width/2,b.top+b.height/2];})()");
    const QVariantList p = r.toList();
    if (p.size() != 2) return false;
    QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(int(p[0].toDouble()), int(p[1].toDouble())));
    return true;
}

} // namespace

class ChatViewTest : public QObject {
    Q_OBJECT
private slots:
    void lineLimit();
    void hostileCorpus();
    void linkClicks();
    void copyHistory();
    void missingFontsFallBackToACjkFontWithABoldFace();
};

// MaxRow 5: five lines accumulate, the sixth empties the view and is then its first line;
// MaxRow 0 never empties. Lines added before the document is ready are not lost.
void ChatViewTest::lineLimit() {
    AppDir app;
    TvelWebChat view(app.path(), nullptr, nullptr);
    view.setCssFile(app.qpath() + "/CSS/Style.css");
    view.setMaxRow(5);
    view.resize(400, 300);
    view.show();
    view.AddSystemMsg(2, "T", "early"); // the document is still loading
    QVERIFY(waitReady(view));
    for (int i = 2; i <= 7; ++i) view.AddSystemMsg(2, "T", "line" + std::to_string(i));
    QCOMPARE(eval(view, "document.body.childElementCount").toInt(), 2);
    QCOMPARE(eval(view, "document.body.firstElementChild.className").toString(), QString("SystemMsg2"));
    QVERIFY(bodyText(view).contains("line6") && !bodyText(view).contains("line5"));
    QCOMPARE(view.log().lines().size(), size_t(2));
    // The style sheet is linked in first and applied.
    QCOMPARE(eval(view, "getComputedStyle(document.querySelector('.SystemMsg2 .part1')).fontWeight").toString(),
             QString("700"));

    view.setMaxRow(0);
    for (int i = 0; i < 300; ++i) view.AddSystemMsg(2, "T", concat({"n", std::to_string(i)}));
    QCOMPARE(eval(view, "document.body.childElementCount").toInt(), 302);
    // Scrolled to the end.
    QVERIFY(eval(view, "window.scrollY + window.innerHeight >= document.body.scrollHeight - 2").toBool());
}

// Hostile messages through the real view: no script runs (markers a script would set stay
// unset), nothing active survives in the document, and the view keeps working.
void ChatViewTest::hostileCorpus() {
    AppDir app;
    // A catalogue entry whose chat picture is missing: its code stays text.
    const TEmotion& emotions = sharedEmotions(app.path());
    QVERIFY(!emotions.Groups().empty());
    const TEmotionInfo missing = emotions.Groups()[0].entries[1];
    QVERIFY(QFile::remove(QString::fromStdString(missing.chatFile)));
    const TEmotionInfo present = emotions.Groups()[0].entries[0];
    // Another emotion, sent as the file: URL of its picture (the editor's form).
    const TEmotionInfo byUrl = emotions.Groups()[0].entries[2];

    TvelWebChat view(app.path(), &emotions, nullptr);
    view.setCssFile(app.qpath() + "/CSS/Style.css");
    view.setMaxRow(0);
    view.setFilter("(abc[");  // does not compile: masks nothing
    view.resize(420, 300);
    view.show();
    QVERIFY(waitReady(view));
    const QString title = eval(view, "document.title").toString();

    const std::string mark = "document.title='pwned';document.documentElement.setAttribute('data-pwned','1')";
    const std::vector<std::string> corpus = {
        "<script>" + mark + "</script>",
        "<SCRIPT SRC=//evil.example/x.js></SCRIPT>",
        "<img src=x onerror=\"" + mark + "\">",
        "<IMG SRC=\"javascript:" + mark + "\">",
        "<body onload=\"" + mark + "\">",
        "<svg><script>" + mark + "</script></svg>",
        "<svg onload=\"" + mark + "\"></svg>",
        "<math><mtext><table><mglyph><style><img src=x onerror=\"" + mark + "\">",
        "<a href=\"javascript:" + mark + "\">click</a>",
        "<a href=\"JaVaScRiPt&colon;" + mark + "\">click2</a>",
        "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">d</a>",
        "<iframe src=\"data:text/html,<script>parent.document.title='pwned'</script>\"></iframe>",
        "<iframe srcdoc=\"<script>parent.document.title='pwned'</script>\"></iframe>",
        "<object data=\"javascript:" + mark + "\"></object><embed src=\"javascript:" + mark + "\">",
        "<form action=\"javascript:" + mark + "\"><input type=submit></form>",
        "<meta http-equiv=\"refresh\" content=\"0;url=javascript:" + mark + "\">",
        "<base href=\"javascript:/\"><a href=\"x\">b</a>",
        "<div style=\"position:fixed;top:0;left:0;width:100%;height:100%;background:red\">overlay</div>",
        "<div style=\"background:url(javascript:" + mark + ")\">u</div>",
        "<div style=\"width:expression(" + mark + ")\">e</div>",
        "<style>body{display:none}</style>hidden?",
        "<details open ontoggle=\"" + mark + "\">x</details>",
        "<video><source onerror=\"" + mark + "\"></video>",
        "<noscript><p title=\"</noscript><img src=x onerror=" + mark + ">\"></noscript>",
        "<a href=\"link[Welcome:1]\" onclick=\"" + mark + "\">w</a>",
        "</div></div></span></font><b><i><u>unclosed",
        "<<<>>><div <img <a href=",
        "<!-- <script>" + mark + "</script> -->comment",
        std::string(1000, 'A'),
        [] { std::string s; for (int i = 0; i < 333; ++i) s += "啊"; return s; }(),
        gbkToUtf8(std::string("\x81\x20\xff\xfe\x80", 5)) + std::string("\xc3\x28\xed\xa0\x80", 5),
        "{" + missing.id + "} {" + present.id + "}",
        // Defacing and faking (each of these showed before the allow-list cleaning):
        "<div style=\"pos\\69tion:fixed;top:0;left:0;width:100%;height:100%;background:red\">cover</div>",
        "<div style=\"posi/**/tion:absolute;top:0\">cover2</div>",
        "<span style=\"display:inline-block;transform:translateY(-60px) scale(3)\">fake</span>",
        "<div class=\"SystemMsg2\"><span class=\"part1\">【系统提示】：</span><span class=\"part2\">faked</span></div>",
        "<span id=\"x\" class=\"part7\">(9:00:00)</span>",
        "<img src=\"http://127.222.0.1:9/remote.gif\"><img src=\"https://127.222.0.1:9/r.gif\">remote",
        "<div style=\"background-image:u\\72l(http://127.222.0.1:9/bg.png)\">bg</div>",
        "<a href=\"link[RoomID:1234]\">点我进房</a><a href=\"link[UserInfo:1]\">管理员</a>",
        "<img src=\"file://" + byUrl.chatFile + "\">",
        "<img src=\"file://" + app.path() + "Picture/../js/purify.min.js\">",
        "<b></b>&nbsp;",
    };
    for (const auto& m : corpus) {
        view.AddChatMsg(line(m));
        view.AddSystemMsg(2, "【系统提示】：", m);   // system HTML goes through the page's sanitiser too
        view.AddLine("<div class=\"PublicMsg\">" + m + "</div>"); // even unsanitised lines
    }
    view.AddSystemMsg(2, "T", "still-alive");
    QVERIFY(waitText(view, "still-alive"));
    QTest::qWait(300); // let image errors and load events happen

    QCOMPARE(eval(view, "document.title").toString(), title);
    QVERIFY(eval(view, "document.documentElement.getAttribute('data-pwned')").isNull());
    const QString audit = eval(view, R"JS((function(){
        var bad = [];
        document.querySelectorAll('*').forEach(function(e){
          var t = e.tagName.toLowerCase();
          if (['script','iframe','object','embed','form','meta','base','style','svg','math'].indexOf(t) >= 0 &&
              e.parentNode !== document.head && !(t==='style' && e.parentNode===document.head)) bad.push(t);
          for (var i = 0; i < e.attributes.length; ++i) {
            var a = e.attributes[i], n = a.name.toLowerCase(), v = a.value;
            if (n.indexOf('on') === 0) bad.push(t + '@' + n);
            if ((n==='href'||n==='src') && /^\s*(javascript|data)\s*:/i.test(v)) bad.push(t + '@' + n + '=' + v);
            if (n==='style' && /position|url\(|expression|transform/i.test(v)) bad.push(t + '@style');
          }
          if (document.body.contains(e) && e !== document.body) {
            var cs = getComputedStyle(e);
            if (cs.position !== 'static' || cs.transform !== 'none') bad.push(t + ':moved');
          }
          if (t === 'img' && !/^file:/.test(e.src)) bad.push('img=' + e.src);
        });
        // Member text keeps no class, id or link target.
        document.querySelectorAll('.part6 > font *').forEach(function(e){
          if (e.hasAttribute('class') || e.hasAttribute('id') || e.hasAttribute('href'))
            bad.push('member:' + e.outerHTML);
          if (e.tagName === 'IMG' && e.src.indexOf('/Picture/') < 0) bad.push('member-img:' + e.src);
        });
        return bad.join(' ');
    })())JS").toString();
    QVERIFY2(audit.isEmpty(), qPrintable(audit));
    // An emotion sent as a file: URL inside the Picture folder stays a picture.
    QVERIFY(eval(view, "document.querySelectorAll('.part6 img[src$=\"" + QString::fromStdString(byUrl.id) + ".png\"]').length")
                .toInt() > 0);
    // A member's internal link shows as text and does not act.
    QVERIFY(bodyText(view).contains("点我进房"));
    // The overlay did not cover the view; the walls wrap instead of widening the page.
    QVERIFY(eval(view, "document.documentElement.scrollWidth <= document.documentElement.clientWidth").toBool());
    // The missing emotion stays as its code; the present one became a picture.
    const QString text = bodyText(view);
    QVERIFY(text.contains(QString::fromStdString("{" + missing.id + "}")));
    QVERIFY(eval(view, "document.querySelectorAll('img[src$=\"" + QString::fromStdString(present.id) + ".png\"]').length")
                .toInt() > 0);
    QVERIFY(text.contains("unclosed"));
    // A chat line that cleans to nothing is not shown; every chat line shown has its text and
    // its time.
    const int chatLines = eval(view, "document.querySelectorAll('body > div.PublicMsg > .part5').length").toInt();
    QCOMPARE(eval(view, "document.querySelectorAll('body > div.PublicMsg > .part5 ~ .part7').length").toInt(), chatLines);
    QCOMPARE(eval(view, "[].filter.call(document.querySelectorAll('body > div.PublicMsg > .part6'), function(p){"
                        "return !p.innerText.trim() && !p.querySelector('img');}).length").toInt(), 0);
    QVERIFY(chatLines >= 20 && chatLines < int(corpus.size()));  // the script-only and empty ones went
    // Every line is its own div at body level: broken markup did not swallow the others.
    QCOMPARE(eval(view, "document.querySelectorAll('body > div.PublicMsg').length").toInt(),
             int(corpus.size()) + chatLines);
    // The fake system line and the covering styles did not make it.
    QVERIFY(eval(view, "document.querySelectorAll('.PublicMsg > .part6 .SystemMsg2').length").toInt() == 0);

    // The client's chat lines, hostile members' text included, keep to the page's list: the
    // page's walk took every one of them (none fell back to DOMPurify).
    QCOMPARE(eval(view, "window.__velCounts.purified").toInt(), 0);
    QVERIFY(eval(view, "window.__velCounts.walked").toInt() >= chatLines);

    // The page's own layer, on its own, holds to the same allow-list (as if the client's
    // cleaning had let something through): DOMPurify, and the walk over client-built lines.
    const QString secondLayer = eval(view, R"JS((function(){
        var member = function (m) { return '<div class="PublicMsg"><span class="part6"><font style="color:red">' + m +
                                           '</font></span></div>'; };
        var cases = [
          ['<img src=x onerror="document.title=1">', /onerror/],
          ['<script>document.title=1</script>', /script/],
          ['<a href="javascript:alert(1)">j</a>', /javascript/],
          ['<div style="pos\69tion:fixed;color:red">p</div>', /position|fixed|\69/],
          ['<span style="transform:scale(9)">t</span>', /transform/],
          ['<div style="background:u\72l(http://127.222.0.1:9/x)">u</div>', /url|127\.222/],
          ['<img src="http://127.222.0.1:9/x.gif">', /<img/],
          ['<svg><a href="link[UserInfo:1]">s</a></svg>', /svg|href/],
          [member('<span class="SystemMsg2" id="i">c</span>'), /SystemMsg2|id=/],
          [member('<a href="link[RoomID:1]">r</a>'), /href/],
          [member('<img src="/etc/hostname">'), /<img/],
          [member('<img src="file:///etc/hostname">'), /<img/],
          ['<!-- c --><b>x</b><!-- d -->', /<!--/],
          ['<font face="javascript:alert(1)" color="vbscript:x">f</font>', /script/],
          ['<span title="a--&gt;b">t</span><img src="x.png" alt="</textarea>">', /title|textarea/],
          ['<div><p><b>' + '<i>'.repeat(80) + 'deep</div><form><input></form>', /form|input/],
        ];
        var bad = [];
        cases.forEach(function (c) {
          [window.__velSanitize, window.__velCheck].forEach(function (clean, k) {
            var d = document.createElement('div');
            d.appendChild(clean(c[0]));
            if (c[1].test(d.innerHTML)) bad.push(['purify', 'walk'][k] + ': ' + c[0] + ' -> ' + d.innerHTML);
          });
        });
        return bad.join('\n');
    })())JS").toString();
    QVERIFY2(secondLayer.isEmpty(), qPrintable(secondLayer));

    // A notice that leaves markup open keeps the client's credit after the member's text.
    const std::string credit = "[阿强(42)发布]";
    for (const char* open : {"通知一<svg>", "通知二<!--", "通知三<textarea>", "通知四<div style=\"display:none\">"})
        view.AddLine(view.builder().BuildNoticeMsg("", open, credit));
    view.AddSystemMsg(2, "T", "after-notices");
    QVERIFY(waitText(view, "after-notices"));
    QCOMPARE(eval(view, "[].filter.call(document.querySelectorAll('.SystemMsg4 .part2'), function(p){"
                        "return /通知[\\s\\S]*\\[阿强\\(42\\)发布\\]$/.test(p.innerText.trim());}).length").toInt(), 4);
    if (const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS"); !shots.isEmpty()) {
        view.resize(520, 700);
        eval(view, "window.scrollTo(0, document.body.scrollHeight)");
        QTest::qWait(300);
        view.grab().save(shots + "/chat_view_hostile.png");
    }
}

// Real clicks: a member's name raises OnSelectUser (and OperatePop), a room link
// OnClickInRoom, "大家" selects ID 0 without OperatePop; an ordinary link and F5 leave the
// document as it is.
void ChatViewTest::linkClicks() {
    AppDir app;
    TvelWebChat view(app.path(), nullptr, nullptr);
    view.setUserID(7);
    view.setCssFile(app.qpath() + "/CSS/Style.css");
    view.resize(500, 300);
    view.show();
    QVERIFY(waitReady(view));
    std::vector<std::pair<int32_t, std::string>> selected;
    std::vector<int32_t> pops, rooms;
    view.OnGetUserNick = [](int32_t id, std::string& nick) { nick = id == 42 ? "阿强%20二号" : ""; };
    view.OnSelectUser = [&](TvelWebChat*, int32_t id, const std::string& nick) { selected.emplace_back(id, nick); };
    view.OperatePop = [&](int32_t id, int, int) { pops.push_back(id); };
    view.OnClickInRoom = [&](int32_t id) { rooms.push_back(id); };

    view.AddChatMsg(line("你好", 42, 0));
    LineParts room;
    room.part1 = roomLink(1234) + " <a class=\"out\" href=\"http://example.com/\">outside</a>";
    view.AddLine(BuildLine("RoomMsg", room));
    view.AddChatMsg(line("自己", 7, 42));
    QVERIFY(waitText(view, "1234"));

    QVERIFY(clickElement(view, ".PublicMsg .part2 a"));
    QVERIFY(waitFor([&] { return !selected.empty(); }, 5000));
    QCOMPARE(selected.back().first, 42);
    QCOMPARE(selected.back().second, std::string("阿强 二号"));
    QCOMPARE(pops, std::vector<int32_t>{42});

    QVERIFY(clickElement(view, ".PublicMsg .part4 a")); // 大家
    QVERIFY(waitFor([&] { return selected.size() == 2; }, 5000));
    QCOMPARE(selected.back(), (std::pair<int32_t, std::string>{0, "大家"}));
    QCOMPARE(pops.size(), size_t(1));

    QVERIFY(clickElement(view, ".RoomMsg a"));
    QVERIFY(waitFor([&] { return !rooms.empty(); }, 5000));
    QCOMPARE(rooms, std::vector<int32_t>{1234});

    QVERIFY(clickElement(view, ".PublicMsg .part2 a[href*='UserInfo:7']") ||
            clickElement(view, "div:nth-child(3) .part2 a")); // own name: nothing
    QVERIFY(clickElement(view, "a.out"));
    QTest::keyClick(view.focusProxy() ? view.focusProxy() : &view, Qt::Key_F5);
    QTest::qWait(400);
    QCOMPARE(selected.size(), size_t(2));
    QCOMPARE(eval(view, "document.body.childElementCount").toInt(), 3);
    QVERIFY(bodyText(view).contains("1234"));
}

// Select all and copy take every line of a long history, the lines out of sight included.
void ChatViewTest::copyHistory() {
    AppDir app;
    TvelWebChat view(app.path(), nullptr, nullptr);
    view.setCssFile(app.qpath() + "/CSS/Style.css");
    view.setMaxRow(0);
    view.resize(400, 300);
    view.show();
    QVERIFY(waitReady(view));
    constexpr int kLines = 450; // more than one slice of the page
    for (int i = 0; i < kLines; ++i) view.AddChatMsg(line(concat({"第", std::to_string(i), "行"})));
    QVERIFY(waitText(view, "第449行"));
    // As a user does it: the view takes focus with a click, then the menu's select all and copy.
    QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(390, 290));
    QGuiApplication::clipboard()->clear();
    view.SelectAll();
    QTRY_VERIFY(eval(view, "getSelection().toString().length").toInt() > 0);
    view.CopySelection();
    QTRY_VERIFY(QGuiApplication::clipboard()->text().contains(QString::fromUtf8("第449行")));
    const QString copied = QGuiApplication::clipboard()->text();
    std::vector<bool> seen(kLines);
    for (auto it = QRegularExpression(QString::fromUtf8("第(\\d+)行")).globalMatch(copied); it.hasNext();) {
        const int n = it.next().captured(1).toInt();
        if (n >= 0 && n < kLines) seen[n] = true;
    }
    const int missing = int(std::count(seen.begin(), seen.end(), false));
    QVERIFY2(missing == 0, qPrintable(QString("%1 lines missing from the copy").arg(missing)));
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ChatViewTest t;
    return QTest::qExec(&t, argc, argv);
}

// Chat lines in a font the system lacks (the default "宋体", other members' Windows fonts)
// are drawn in a CJK font that has a real bold face, so bold lines are bold.
void ChatViewTest::missingFontsFallBackToACjkFontWithABoldFace() {
    AppDir app;
    TvelWebChat view(app.path(), nullptr, nullptr);
    const QString family = chatFallbackFamily();
    QVERIFY2(!family.isEmpty(), "no CJK font installed (fonts-noto-cjk)");
    QVERIFY(QFontDatabase::styles(family).contains(QStringLiteral("Bold")));
    QWebEngineSettings* s = view.page()->settings();
    QCOMPARE(s->fontFamily(QWebEngineSettings::StandardFont), family);
    QCOMPARE(s->fontFamily(QWebEngineSettings::SansSerifFont), family);
}

#include "chat_view_test.moc"
