// The chat panel in two live room windows on communityd (in-process, own loopback address):
// a public line with an emotion and a font style, a whisper, the room's chat rules, a click on
// a member's name, a fun word, the dice and the room notice, each read back from the real
// chat documents. Also the panel's own pieces: quick replies, FONTCONFIG, the welcome style,
// the target box and the automatic reply.
//
// Screenshots of the busy room go to $ROOM_GUI_SHOTS when it is set.

#include "chat/emotion.h"
#include "core/codecs.h"
#include "core/gbk.h"
#include "hall/hall_session.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "room/room_session.h"
#include "server/communityd.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <memory>
#include <sstream>

#include "chat_test_util.h"
#include "hall_member.h"
#include "ui/chat/frame_chat.h"
#include "ui/chat/web_edit.h"
#include "ui/chat/web_view.h"
#include "ui/room/room_window.h"
#include "ui_fixture.h"

using namespace vel;
using namespace vel::test;

namespace {

// A member signed in on the hall; his room window is opened by the test.
struct Member : test::HallMember {
    Member(uint32_t server, int32_t id, const char* password, const std::string& appDir)
        : HallMember(server, id, password, appDir) {
        cfg.setCurrentUserId(id);
        QDir().mkpath(QString::fromStdString(cfg.userFolder(id)));
    }
    ~Member() {
        window.reset();
        hall->signOut();
    }
    void open(Clock& roomClock) {
        window = std::make_unique<RoomWindow>(RoomWindowContext{cfg, cipher, roomClock, hall->data()},
                                              view.admitted.back());
        window->resize(1000, 700);
        window->show();
        chat = window->findChild<TFrameChat*>();
    }
    TvelWebChat& pub() { return *chat->publicView(); }
    TvelWebChat& pri() { return *chat->privateView(); }

    std::unique_ptr<RoomWindow> window;
    TFrameChat* chat = nullptr;
};

std::string demoSeed() {
    std::ifstream in(DEMO_SEED_PATH, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool pumpUntil(const std::function<bool()>& done, const std::vector<Member*>& members, int limitMs = 15000) {
    return waitFor([&] {
        for (auto* m : members) m->hall->onTick();
        return done();
    }, limitMs);
}

// Clicks the first element matching `selector` in a view with the real mouse.
bool clickElement(TqlmWebBrowser& view, const QString& selector) {
    const QVariantList p = eval(view, "(function(){var e=document.querySelector(\"" + selector +
                                          "\");if(!e)return null;e.scrollIntoView();var b=e.getBoundingClientRect();"
                                          "return [b.left+b.width/2,b.top+b.height/2];})()")
                               .toList();
    if (p.size() != 2) return false;
    QTest::mouseClick(view.focusProxy() ? view.focusProxy() : &view, Qt::LeftButton, {},
                      QPoint(int(p[0].toDouble()), int(p[1].toDouble())));
    return true;
}

int count(TqlmWebBrowser& view, const QString& selector) {
    return eval(view, "document.querySelectorAll(\"" + selector + "\").length").toInt();
}

} // namespace

class ChatRoomTest : public QObject {
    Q_OBJECT
private slots:
    void panelPieces();
    void liveChat();
};

// Quick replies, FONTCONFIG, the welcome style, the target box and the automatic reply.
void ChatRoomTest::panelPieces() {
    // Quick-reply captions: 26 GBK bytes and "..." for longer phrases, whole characters.
    QCOMPARE(TShortcut::Caption("短句"), std::string("短句"));
    QCOMPARE(TShortcut::Caption("一二三四五六七八九十一二三四五"), std::string("一二三四五六七八九十一二三...")); // 30 bytes
    QCOMPARE(TShortcut::Caption("a一二三四五六七八九十一二三"), std::string("a一二三四五六七八九十一二..."));   // 27 bytes: cut before a split character
    QTemporaryDir dir;
    TShortcut s;
    s.phrases = {"你好", "一二三四五六七八九十一二三四五"};
    QVERIFY(s.Save(dir.filePath("Shortcut.dat").toStdString()));
    QFile raw(dir.filePath("Shortcut.dat"));
    QVERIFY(raw.open(QIODevice::ReadOnly));
    QCOMPARE(raw.readAll(), QByteArray::fromStdString(gbk("你好\r\n一二三四五六七八九十一二三四五\r\n")));
    TShortcut back;
    back.Load(dir.filePath("Shortcut.dat").toStdString());
    QCOMPARE(back.phrases, s.phrases);

    // FONTCONFIG: defaults, then bold and underline written with the trailing comma.
    const std::string ini = dir.filePath("Config.ini").toStdString();
    QCOMPARE(ReadFontConfig(ini), (FontSpec{"宋体", 12, 0, 0}));
    QVERIFY(WriteFontConfig(ini, FontSpec{"黑体", 14, 0x0000FF, 1 | 4}));
    QCOMPARE(IniFile(ini).readString("FONTCONFIG", "FontStyles", ""), std::string("fsBold,fsUnderline,"));
    QCOMPARE(ReadFontConfig(ini), (FontSpec{"黑体", 14, 0x0000FF, 1 | 4}));

    // The welcome style text.
    const WelcomeStyle red{"黑体", 2, 12, 0x0000FF};
    QCOMPARE(ParseWelcomeStyle("font:bold 12pt 黑体;color:#FF0000"), red);
    QCOMPARE(BuildWelcomeStyle(red), QString("font:bold 12pt 黑体;color:#FF0000"));
    QCOMPARE(ParseWelcomeStyle("font:italic 13pt 宋体"), (WelcomeStyle{"宋体", 1, 9, 0xFF0000}));
    QCOMPARE(ParseWelcomeStyle("junk"), WelcomeStyle{});

    // The panel: target box, whisper rule, quick replies sent whole, automatic reply.
    AppDir app;
    TvelChatCFG cfg(app.path(), noServerList());
    cfg.load();
    QDir().mkpath(QString::fromStdString(cfg.userFolder(77)));
    {
        TShortcut sc;
        sc.phrases = {"一二三四五六七八九十一二三四五"};
        sc.Save(cfg.userFolder(77) + "Shortcut.dat");
    }
    TFrameChat panel(FrameChatContext{cfg, nullptr, nullptr, 77, false});
    struct Sent { int32_t to; bool whisper; std::string html; bool autoReply; };
    std::vector<Sent> sent;
    panel.OnSendChat = [&](int32_t to, bool w, const std::string& h, const FontSpec&, bool a) {
        sent.push_back({to, w, h, a});
    };
    panel.whisperBox()->setChecked(true);
    panel.SendChat({}, false, panel.targetId(), "hi"); // to 大家: never a whisper
    QCOMPARE(sent.back().to, 0);
    QCOMPARE(sent.back().whisper, false);
    panel.AddTarget(5, "阿五");
    panel.AddTarget(6, "阿六");
    panel.AddTarget(5, "ignored");
    QCOMPARE(panel.targetBox()->count(), 3);
    QCOMPARE(panel.targetId(), 5);
    QCOMPARE(panel.shortcutMenu()->actions().front()->text(), QString("一二三四五六七八九十一二三..."));
    panel.shortcutMenu()->actions().front()->trigger();
    QCOMPARE(sent.back().html, std::string("一二三四五六七八九十一二三四五"));
    QCOMPARE(sent.back().whisper, true);
    panel.ClearTargets();
    QCOMPARE(panel.targetBox()->count(), 1);

    panel.setAutoReply(true, "<b>不在</b>\r\n第二行");
    QCOMPARE(panel.autoReplyText(), std::string("不在"));
    ChatLineView in;
    in.senderId = 9;
    in.receiverId = 77;
    in.html = "在吗";
    sent.clear();
    panel.ShowPrivateChat(in);
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(sent.back().to, 9);
    QCOMPARE(sent.back().autoReply, true);
    in.autoReply = true; // another member's automatic reply is not answered
    panel.ShowPrivateChat(in);
    QCOMPARE(sent.size(), size_t(1));
    QCOMPARE(panel.funWordMenu()->actions().size(), 24);
    std::vector<int32_t> fun;
    panel.OnSendFunWord = [&](int32_t, int32_t n) { fun.push_back(n); };
    panel.funWordMenu()->actions()[23]->trigger();
    QCOMPARE(fun, std::vector<int32_t>{4024});
}

void ChatRoomTest::liveChat() {
    const uint32_t address = 127 | 79 << 8 | 52 << 16 | 1u << 24;
    FakeClock serverClock(5000);
    server::CommunitydOptions o;
    o.config.address = address;
    o.config.addressText = "127.79.52.1";
    o.seedSql = demoSeed();
    o.http = false;
    server::Communityd server(o, serverClock);
    server.start();

    AppDir app;
    Member me(address, 10003, "pass123", app.path());     // plain registered member
    Member owner(address, 10000, "owner123", app.path()); // the room's owner
    std::vector<Member*> both{&me, &owner};
    QVERIFY(pumpUntil([&] { return me.hall->state() == HallSession::State::SignedIn &&
                                   owner.hall->state() == HallSession::State::SignedIn; }, both));
    // Room 1004: registered members may not whisper; a 5-second interval for plain members.
    me.hall->enterRoomFromRoom(1004);
    owner.hall->enterRoomFromRoom(1004);
    QVERIFY(pumpUntil([&] { return !me.view.admitted.empty() && !owner.view.admitted.empty(); }, both));
    ShiftClock myClock;
    myClock.freeze(); // the 5-second interval below must not run out while the machine is busy
    me.open(myClock);
    QVERIFY(me.chat);
    QVERIFY(waitText(me.pri(), "请慢慢聊"));  // the room's welcome
    owner.open(SystemClock::instance());
    QVERIFY(waitText(me.pub(), "阿福(10000)"));  // the owner's entrance, with its welcome link
    QCOMPARE(count(me.pub(), "a[href='link[Welcome:10000]']"), 1);

    // The owner types a line with an emotion in bold and presses Enter.
    const TEmotion& emotions = sharedEmotions(app.path());
    const TEmotionInfo smile = emotions.Groups()[0].entries[0];
    TvelWebEdit* edit = owner.chat->editor();
    QVERIFY(waitReady(*edit));
    edit->setFontStyles(1);
    edit->InsertHtml("晚上好 &lt;大家&gt;");
    edit->InsertPicture(smile.chatFile);
    QVERIFY(waitFor([&] { return count(*edit, "img") == 1; }));
    edit->setFocus();
    QTest::keyClick(edit->focusProxy(), Qt::Key_Return);
    const QString line = "晚上好 <大家>";
    QVERIFY(waitText(me.pub(), line));
    QVERIFY(waitText(owner.pri(), line)); // one's own line shows on one's private screen at once
    const QString smileImg = "img[src$='" + QString::fromStdString(smile.id) + ".png']";
    for (TvelWebChat* v : {&me.pub(), &owner.pri()}) {
        QCOMPARE(count(*v, ".PublicMsg .part6 font " + smileImg), 1);
        QCOMPARE(eval(*v, "getComputedStyle(document.querySelector('.PublicMsg .part6 font')).fontWeight").toString(),
                 QString("700"));
    }
    QVERIFY(waitFor([&] { return count(*edit, "img") == 0; })); // the editor was emptied

    // The member's own lines fall under the room's rules: refusals are system lines.
    me.chat->AddTarget(10000, "阿福");
    me.chat->whisperBox()->setChecked(true);
    me.chat->SendChat(FontSpec{"宋体", 12, 0, 0}, false, me.chat->targetId(), "悄悄话");
    QVERIFY(waitText(me.pri(), "本房间不允许注册用户私聊！您所发送的信息未发出！"));
    me.chat->whisperBox()->setChecked(false);
    me.chat->SendChat(FontSpec{"宋体", 12, 0, 0}, false, 0, "太快了");
    QVERIFY(waitText(me.pri(), "注册用户的公聊间隔时间还没有到！"));
    myClock.advance(6000);
    serverClock.advance(6000); // the server keeps the interval too
    me.chat->SendChat(FontSpec{"宋体", 12, 0, 0}, false, 0, "现在可以了");
    QVERIFY(waitText(owner.pub(), "现在可以了"));

    // A whisper from the owner shows on the two private screens only.
    owner.chat->AddTarget(10003, "小明");
    owner.chat->whisperBox()->setChecked(true);
    owner.chat->SendChat(FontSpec{"宋体", 12, 0, 0}, false, owner.chat->targetId(), "只给你看");
    QVERIFY(waitText(me.pri(), "只给你看"));
    QVERIFY(waitText(owner.pri(), "只给你看"));
    QCOMPARE(count(me.pri(), ".WhisperMsg"), 1);
    QVERIFY(!bodyText(me.pub()).contains("只给你看"));
    QVERIFY(!bodyText(owner.pub()).contains("只给你看"));

    // Clicking the owner's name in the chat makes him the person spoken to.
    me.chat->ClearTargets();
    QCOMPARE(me.chat->targetId(), 0);
    QVERIFY(clickElement(me.pub(), ".PublicMsg .part2 a[href='link[UserInfo:10000]']"));
    QVERIFY(waitFor([&] { return me.chat->targetId() == 10000; }, 5000));
    QCOMPARE(me.chat->targetBox()->currentText(), QString("阿福"));

    // A fun word from the flower menu shows its phrases on both clients.
    owner.chat->AddTarget(10003, "小明");
    owner.chat->flowerMenu()->actions()[0]->trigger(); // 鲜花: fun word 4101
    QVERIFY(waitText(me.pri(), "献上一束美丽的鲜花"));
    QVERIFY(waitText(owner.pub(), "献上一束美丽的鲜花"));

    // The dice: both public screens.
    owner.chat->findChild<QWidget*>("btnGame")->metaObject(); // the button exists
    owner.chat->OnGame();
    QVERIFY(waitText(me.pub(), "掷出骰子"));
    QVERIFY(waitText(owner.pub(), "掷出骰子"));
    QCOMPARE(count(me.pub(), ".velDice"), 2);

    // The room notice from the notice window reaches every client.
    owner.chat->openRoomNotify();
    TfrmRoomNotify* notify = owner.chat->roomNotify();
    QVERIFY(notify && notify->windowTitle() == "房间公告");
    QVERIFY(waitReady(*notify->editor()));
    notify->editor()->InsertHtml("今晚八点<b>歌会</b>");
    QVERIFY(waitFor([&] { return count(*notify->editor(), "b") == 1; }));
    notify->confirm();
    QVERIFY(waitText(me.pri(), "今晚八点歌会"));
    QVERIFY(waitText(owner.pri(), "今晚八点歌会"));
    QVERIFY(waitText(me.pri(), "阿福(10000)发布"));

    if (qEnvironmentVariableIsSet("ROOM_GUI_SHOTS")) {
        // A busy chat: many members' lines, system lines and a long one.
        for (int i = 0; i < 40; ++i) {
            ChatLineView l;
            l.senderId = 10000;
            l.senderName = "阿福";
            l.receiverName = "大家";
            l.time = "21:0" + std::to_string(i % 10) + ":1" + std::to_string(i % 6);
            l.html = i % 3 == 0 ? "今天的歌真好听 {" + smile.id + "}" : i % 3 == 1 ? "欢迎新朋友！" : std::string(60, 'w');
            l.font = FontSpec{"宋体", 10 + i % 4, int32_t(i % 2 ? 0x0000CC : 0x990000), uint8_t(i % 4)};
            me.chat->ShowPublicChat(l);
        }
        me.chat->ShowSystemMsg(2, kPublicScreen, "房间信息改变了！");
        QVERIFY(waitText(me.pub(), "房间信息改变了"));
        QTest::qWait(1500);
        const QString shots = qEnvironmentVariable("ROOM_GUI_SHOTS");
        QDir().mkpath(shots);
        me.window->grab().save(shots + "/room_busy_chat.png");
        owner.window->grab().save(shots + "/room_busy_chat_owner.png");
        me.chat->editor()->ShowEmotionPicker(me.window->mapToGlobal(QPoint(300, 300)));
        QTest::qWait(300);
        if (auto* picker = me.chat->editor()->picker()) picker->grab().save(shots + "/emotion_picker.png");
    }

    owner.window.reset();
    me.window.reset();
    server.stop();
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ChatRoomTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "chat_room_test.moc"
