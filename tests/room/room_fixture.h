/*
 * Runs a RoomSession without network, real time or windows. A test adjusts conn and info, calls
 * start(), feeds records through receive() or the port's inbox, and then compares what the session
 * did: lines in the sink, entries in the events, packets in the port. The recorders do their work
 * inside the call, so results can be read straight afterwards. The join packet is discarded by
 * start(), which leaves the sent list to what the test itself causes.
 */
#pragma once
// A room session wired to a recording port, a fake clock and recording views.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/gbk.h"
#include "core/identity.h"
#include "room/room_session.h"
#include "support/fake_port.h"

namespace vel::test {

// Every panel call as one line of text.
struct RecordingSink final : ChatSink {
    std::vector<std::string> log;
    void ShowSystemMsg(int kind, int screen, const std::string& text) override {
        log.push_back("sys " + std::to_string(kind) + " " + std::to_string(screen) + " " + text);
    }
    // Gives for example "甲(5)->乙(6) w 9:05:07 text"; w marks a whisper, a an automatic reply, and
    // without them the time follows the receiver directly.
    static std::string chat(const ChatLineView& l) {
        return l.senderName + "(" + std::to_string(l.senderId) + ")->" + l.receiverName + "(" +
               std::to_string(l.receiverId) + ")" + (l.whisper ? " w" : "") + (l.autoReply ? " a" : "") +
               " " + l.time + " " + l.html;
    }
    void ShowPublicChat(const ChatLineView& l) override { log.push_back("public " + chat(l)); }
    void ShowPrivateChat(const ChatLineView& l) override {
        log.push_back("private " + chat(l));
        // Keeps the latest private line as a view, so its fields can be checked without taking the
        // text apart.
        lastLine = l;
    }
    void ShowHtml(const std::string& html) override { log.push_back("html " + html); }
    void ShowPayMsg(int screen, const std::string& html) override {
        log.push_back("pay " + std::to_string(screen) + " " + html);
    }
    // The rights passed in do not reach the log.
    void ShowEnterRoom(const proto::UserRecord& u, const proto::RightsRecord&) override {
        log.push_back("enter " + std::to_string(u.userId));
    }
    void ShowOutRoom(int32_t id, const std::string& name) override {
        log.push_back("out " + std::to_string(id) + " " + name);
    }
    void ShowDice(const std::string& text, int32_t a, int32_t b) override {
        log.push_back("dice " + text + " " + std::to_string(a) + " " + std::to_string(b));
    }
    void ShowInterest(int32_t s, const std::string& sn, const std::string& rn, int32_t n, bool toMe) override {
        log.push_back("interest " + std::to_string(s) + " " + sn + " " + rn + " " + std::to_string(n) +
                      (toMe ? " me" : ""));
    }
    ChatLineView lastLine;
};

struct RecordingEvents final : RoomEvents {
    std::vector<std::string> leaves;
    std::vector<std::string> boxes;
    int attentions = 0;
    int refreshes = 0;
    std::vector<int32_t> entered;
    void leave(int32_t, const std::string& m) override { leaves.push_back(m); }
    void attention() override { ++attentions; }
    void enterRoom(int32_t id, const std::string&) override { entered.push_back(id); }
    void refreshUserLists() override { ++refreshes; }
    void messageBox(const std::string& t, const std::string& m) override { boxes.push_back(t + "|" + m); }
    std::vector<bool> links; // connectionChanged: true lost, false back
    void connectionChanged(bool lost) override { links.push_back(lost); }
    int linesShown = 0; // lines handed on for the tray and notifications
    void lineShown(const ChatLineView&) override { ++linesShown; }
};

struct FakePhrases final : PhraseSource {
    // The number comes back in the text, 5 as "phrase5", so a test can tell which phrase was asked
    // for.
    std::string GetStr(int32_t n) override { return "phrase" + std::to_string(n); }
};

// Takes the nickname as UTF-8 and stores it as GBK. The default level 15 is not a tourist's,
// unlike 16.
inline proto::UserRecord user(int32_t id, const char* nickUtf8, uint8_t level = 15, uint8_t role = 0) {
    proto::UserRecord u;
    u.userId = id;
    u.nickname = gbk(nickUtf8);
    u.levelKind = level;
    u.roleKind = role;
    return u;
}

inline constexpr int32_t kOwnId = 100;
inline constexpr int32_t kRoomId = 555;
// 127.0.0.9 in network byte order.
inline constexpr uint32_t kServerAddr = 0x0900007Fu;

class RoomFixture : public ::testing::Test {
protected:
    // Sets values without starting the session, so a test or derived fixture can still change conn
    // and info before start().
    RoomFixture() : cfg("/app/"), room(cfg, port, clock, sink, events, castle, phrases) {
        conn.userId = kOwnId;
        conn.loginKey = 77;
        conn.nickname = gbk("我");
        conn.levelKind = 15;
        info.roomId = kRoomId;
        info.portSelector = 2;
        info.serverAddress = kServerAddr;
        info.chatPermissions = 0b1111;
        // A fixed time text keeps expected chat lines the same from run to run.
        room.SetTimeSource([] { return std::string("9:05:07"); });
    }
    // May be called again after changing conn, as the hidden member test does. The sink and event
    // logs are not emptied.
    void start() {
        room.Start(conn, info);
        port.sent.clear();
    }
    // Dispatches a received record at once.
    template <class R>
    void receive(const R& r) { room.Dispatch(r.encode()); }
    // Puts members straight into the model, past Dispatch, so no "enter" line is logged and the
    // sink stays empty.
    void addMembers(std::initializer_list<proto::UserRecord> users) {
        for (const auto& u : users) room.users().AddUser(u);
    }

    TvelChatCFG cfg;
    FakePort port;
    FakeClock clock;
    RecordingSink sink;
    RecordingEvents events;
    RoomContext castle;
    FakePhrases phrases;
    proto::RoomConnection conn;
    proto::RoomInfo info;
    // Declared last because it is built from members above: C++ initialises members in declaration
    // order and destroys them in reverse, so those objects outlive the session.
    RoomSession room;
};

} // namespace vel::test
