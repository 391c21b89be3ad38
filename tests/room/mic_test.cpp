// The room's microphone side: requests and their refusals, the state table of a member's
// microphone kind, panels and the own sender, private microphones, the countdown on the
// fake clock, and hostile or odd server commands.
#include "room/mic_member_menu.h"
#include "room/mic_queue.h"
#include "room/rights.h"
#include "room_fixture.h"

namespace vel::test {
namespace {

using namespace proto;

struct RecordingMic final : MicPanelView, MicSendControl, MicDialogs {
    std::vector<std::string> log;
    int count = 0;
    bool audio = false;
    std::function<void(bool)> pendingAnswer;
    // Panels
    void StartPublic(int i, const MicStream& s) override {
        log.push_back("start " + std::to_string(i) + " " + std::to_string(s.userId) + (s.own ? " own" : ""));
    }
    void ClearPublic(int i) override { log.push_back("clear " + std::to_string(i)); }
    void SetPublicMode(int i, int m) override { log.push_back("mode " + std::to_string(i) + " " + std::to_string(m)); }
    void ShowPublicTime(int i, int32_t ms) override { log.push_back("time " + std::to_string(i) + " " + std::to_string(ms)); }
    void OpenPrivate(const MicStream& s) override {
        log.push_back("open " + std::to_string(s.userId) + (s.own ? " own" : "") + " " + std::to_string(s.relayPort));
    }
    void ClosePrivate(int32_t id) override { log.push_back("close " + std::to_string(id)); }
    // Sender
    void Start(uint32_t, uint16_t port) override {
        ++count;
        log.push_back("send-start " + std::to_string(port));
    }
    void Stop() override {
        --count;
        log.push_back("send-stop");
    }
    void StopAll() override {
        count = 0;
        log.push_back("send-stopall");
    }
    bool Active() const override { return count > 0; }
    void SetAudioOn(bool on) override { audio = on; }
    // Dialogs
    void AskVideoRequest(int32_t id, const std::string& text, std::function<void(bool)> answer) override {
        log.push_back("ask " + std::to_string(id) + " " + text);
        pendingAnswer = std::move(answer);
    }
    void ShowPrivateMicManager(const std::vector<MicViewer>& v) override {
        log.push_back("manager " + std::to_string(v.size()));
    }
    void ShowMicNotice(int32_t a, int32_t m, int nk, int ok, const std::string&, const std::string&) override {
        log.push_back("notice " + std::to_string(a) + " " + std::to_string(m) + " " + std::to_string(ok) + "->" +
                      std::to_string(nk));
    }
    bool has(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

MicTaken taken(int32_t actor, int32_t member, uint8_t oldKind, uint8_t newKind, int16_t index = -1,
               int32_t limit = 0, uint16_t port = 8500) {
    MicTaken t;
    t.firstId = member;
    t.secondId = actor;
    t.oldKind = oldKind;
    t.newKind = newKind;
    t.publicIndex = index;
    t.relayPort = port;
    t.timeLimit = limit;
    return t;
}

MicLeft left(int32_t actor, int32_t member, int16_t index, int16_t reason) {
    MicLeft l;
    l.actorId = actor;
    l.memberId = member;
    l.publicIndex = index;
    l.reason = reason;
    return l;
}

class Mic : public RoomFixture {
protected:
    Mic() {
        info.micCount = 3;
        conn.levelRights.micKinds = 0xFF;
        conn.levelRights.oneToOneVideo = 1;
        conn.levelRights.inviteMic[0] = 1; // the set {0}: no right
    }
    void begin() {
        start();
        mic = std::make_unique<RoomMic>(room, rec, rec, rec);
        addMembers({user(kOwnId, "我"), user(200, "甲"), user(300, "乙"), user(400, "丙")});
    }
    uint8_t kindOf(int32_t id) { return room.users().Peek(id)->micKind; }
    bool sysHas(const std::string& text) const {
        for (const auto& l : sink.log)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Members on each kind of microphone, for the member menu.
    void menuMembers();
    void checkMenu(bool admin);
    RecordingMic rec;
    std::unique_ptr<RoomMic> mic;
};

TEST_F(Mic, MenuRequestsRightsAndTakeAnswers) {
    conn.levelRights.micKinds = 0b01000010; // public and queue only
    begin();
    mic->MicMenu(3);
    EXPECT_EQ(port.count(code::kTakeMic), 0);
    EXPECT_TRUE(sysHas("sys 1 0 您的权限不够！"));
    mic->MicMenu(6);
    ASSERT_EQ(port.count(code::kTakeMic), 1);
    EXPECT_EQ(TakeMic::decode(port.last(code::kTakeMic)->bytes)->kind, 6);
    EXPECT_TRUE(room.timeouts().Pending(code::kTakeMic, kOwnId));
    mic->MicMenu(0);
    EXPECT_TRUE(sysHas("你没有上麦,不能下麦！"));
    EXPECT_EQ(port.count(code::kLeaveMic), 0);

    TakeMicAnswer a;
    a.result = 6;
    receive(a);
    EXPECT_FALSE(room.timeouts().Pending(code::kTakeMic, kOwnId));
    EXPECT_TRUE(sysHas("sys 2 0 本房间未开启自动排麦"));
    a.result = 99; // unknown code: nothing
    const size_t lines = sink.log.size();
    receive(a);
    EXPECT_EQ(sink.log.size(), lines);
}

// The state table of a member's kind: each event from a given kind to the next, with its
// side effects on the queue list and the panels.
TEST_F(Mic, MemberKindStateTable) {
    begin();
    struct Step {
        std::function<void()> event;
        uint8_t kind;
        std::vector<int32_t> queue;
        int32_t occupant0;
    };
    const int32_t m = 200;
    auto refreshWith = [&](uint8_t k) {
        MicStatusRefresh r;
        MicEntry e;
        e.userId = m;
        e.kind = k;
        e.publicIndex = -1;
        r.entries.push_back(e);
        receive(r);
    };
    const std::vector<Step> steps = {
        {[&] { receive(taken(m, m, 0, 6)); }, 6, {m}, 0},
        {[&] { receive(taken(m, m, 6, 1, 0)); }, 1, {}, m},
        {[&] { receive(left(m, m, 0, 0)); }, 0, {}, 0},
        {[&] { receive(taken(m, m, 0, 2)); }, 2, {}, 0},
        {[&] {
             PrivateMicTakenOff off;
             off.actorId = 300;
             off.memberId = m;
             receive(off);
         }, 0, {}, 0},
        {[&] {
             MicQueueList q;
             q.userIds = {300, m, 999 /* absent */};
             receive(q);
         }, 6, {300, m}, 0},
        {[&] { receive(left(m, m, 0, 0)); }, 0, {300}, 0},  // from the queue: no panel touched
        {[&] { refreshWith(4); }, 4, {300}, 0},
        {[&] { receive(taken(300, m, 4, 1, 0)); }, 1, {300}, m},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i].event();
        EXPECT_EQ(kindOf(m), steps[i].kind);
        EXPECT_EQ(mic->Queue(), steps[i].queue);
        EXPECT_EQ(mic->PublicOccupant(0), steps[i].occupant0);
    }
    EXPECT_FALSE(rec.has("clear 1"));
}

TEST_F(Mic, OwnPublicMicrophoneStartsAndStopsTheSenderOnce) {
    begin();
    mic->SetMicSwitch(true);
    mic->MicMenu(1);
    receive(taken(kOwnId, kOwnId, 0, 1, 1));
    MicGranted g;
    g.kind = 1;
    g.relayPort = 8600;
    receive(g);
    receive(g); // a second grant changes nothing
    EXPECT_EQ(rec.count, 1);
    EXPECT_TRUE(rec.has("start 1 100 own"));
    EXPECT_TRUE(rec.audio);
    EXPECT_EQ(mic->OwnKind(), 1);
    EXPECT_EQ(mic->OwnPublicIndex(), 1);

    // A private microphone as well: one more start, and leaving one keeps the other.
    mic->MicMenu(2);
    receive(taken(kOwnId, kOwnId, 1, 2));
    g.kind = 2;
    receive(g);
    EXPECT_EQ(rec.count, 2);
    EXPECT_TRUE(rec.has("open 100 own 8500"));
    receive(left(-3, kOwnId, 1, 1)); // time over
    EXPECT_EQ(rec.count, 1);
    EXPECT_TRUE(sysHas("sys 0 1 你 因上麦时间到下麦"));
    EXPECT_EQ(mic->OwnPublicIndex(), -1);
    EXPECT_EQ(mic->OwnKind(), 2);
    EXPECT_EQ(events.attentions, 1);

    // Closing the own private panel stops the sender and leaves the microphone.
    mic->ClosePrivatePanel(kOwnId);
    EXPECT_EQ(rec.count, 0);
    EXPECT_EQ(port.count(code::kLeaveMic), 1);
    EXPECT_EQ(mic->OwnKind(), 0);
}

TEST_F(Mic, GrantNotAskedForIsIgnored) {
    begin();
    MicGranted g;
    g.kind = 3;
    receive(g);
    g.kind = 6;
    receive(g);
    g.kind = 200;
    receive(g);
    EXPECT_EQ(rec.count, 0);
}

TEST_F(Mic, BadIndicesCountsAndMembers) {
    info.micFlags = 0b010001; // microphones 1 and 3 open
    begin();
    EXPECT_EQ(mic->PanelMode(0), 0);
    EXPECT_EQ(mic->PanelMode(1), 1);
    EXPECT_EQ(mic->PanelMode(2), 0);
    receive(taken(200, 200, 0, 1, 3)); // index == panel count
    EXPECT_TRUE(sysHas("sys 2 1 获得麦号失败，上麦失败！"));
    EXPECT_EQ(kindOf(200), 0);
    receive(taken(200, 200, 0, 1, -5));
    receive(taken(200, 999, 0, 1, 0)); // member not present
    receive(left(200, 200, 32000, 0));
    receive(left(999, 200, 0, 3));     // actor not present: skipped
    MicPanelEnabled e;
    e.publicIndex = 7;
    receive(e);
    e.publicIndex = -1;
    receive(e);
    e.publicIndex = 2;
    e.open = 1;
    receive(e);
    EXPECT_TRUE(rec.has("mode 2 0"));
    MicDetails d;
    d.entry.userId = 200;
    d.entry.publicIndex = 9;
    d.entry.kind = 1;
    receive(d);
    d.entry.userId = 12345;
    receive(d);

    // Negative and huge counts are refused by the decoder; an empty queue list keeps the list.
    receive(taken(300, 300, 0, 6));
    for (int32_t n : {-1, 1000000, INT32_MAX}) {
        Bytes b = MicQueueList{}.encode();
        storeLE<int32_t>(b.data() + 16, n);
        room.Dispatch(b);
        Bytes r = MicStatusRefresh{}.encode();
        storeLE<int32_t>(r.data() + 16, n);
        room.Dispatch(r);
    }
    receive(MicQueueList{});
    EXPECT_EQ(mic->Queue(), std::vector<int32_t>{300});
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mic->PublicOccupant(k), 0);
    EXPECT_FALSE(rec.has("start 0 200"));
    // Truncated records are dropped whole.
    Bytes t = taken(200, 200, 0, 1, 0).encode();
    t.resize(30);
    room.Dispatch(t);
    EXPECT_EQ(mic->PublicOccupant(0), 0);
}

TEST_F(Mic, CountdownOnTheFakeClock) {
    begin();
    receive(taken(200, 200, 0, 1, 0, 60000));
    receive(taken(300, 300, 0, 1, 1, -1)); // no countdown
    mic->onMicTimer();                      // first run only notes the time
    clock.advance(100);
    mic->onMicTimer();                      // under 200 ms: nothing
    EXPECT_FALSE(rec.has("time 0 59900"));
    clock.advance(150);
    mic->onMicTimer();
    EXPECT_TRUE(rec.has("time 0 59750"));
    EXPECT_EQ(room.users().Peek(200)->micTimeUsed, 250);
    for (const auto& l : rec.log) EXPECT_NE(l.rfind("time 1", 0), 0u) << l;
}

TEST_F(Mic, AdministrationNeedsItsRights) {
    begin();
    receive(taken(300, 300, 0, 6));
    receive(taken(400, 400, 0, 6));
    mic->InvitePullMic(200);
    mic->AddMicTime(200);
    mic->SetQueueSelection(400, 1);
    mic->MoveInQueue(0);
    EXPECT_EQ(port.count(code::kPullOn) + port.count(code::kAddMicTime) + port.count(code::kMoveInQueue), 0);
    EXPECT_TRUE(sysHas("sys 1 0 权限不够，调整麦序失败！"));
}

class MicAdmin : public Mic {
protected:
    MicAdmin() {
        conn.levelRights.inviteMic[0] = 0xFE;
        conn.levelRights.addMicTime = 1;
        conn.levelRights.arrangeQueue = 1;
    }
};

TEST_F(MicAdmin, PullAddTimeAndQueueMoves) {
    begin();
    receive(taken(200, 200, 0, 1, 0));
    mic->InvitePullMic(200); // on a microphone: pulled off
    mic->InvitePullMic(300); // on none: pulled on
    mic->InvitePullMic(kOwnId);
    EXPECT_EQ(PullOffMic::decode(port.last(code::kPullOff)->bytes)->memberId, 200);
    EXPECT_EQ(PullOnMic::decode(port.last(code::kPullOn)->bytes)->memberId, 300);
    EXPECT_EQ(port.count(code::kPullOff) + port.count(code::kPullOn), 2);

    room.users().FindUser(400)->micTimeLimit = 60000000;
    mic->AddMicTime(400);
    EXPECT_TRUE(sysHas("此麦是非自由麦，添加麦时操作失败"));
    mic->AddMicTime(12345);
    EXPECT_TRUE(sysHas("用户不在房间,操作失败！"));
    mic->AddMicTime(200);
    EXPECT_EQ(port.count(code::kAddMicTime), 1);
    MicTimeAdded added;
    added.memberId = 200;
    added.memberName = gbk("甲");
    added.actorId = kOwnId;
    receive(added);
    EXPECT_TRUE(sysHas("sys 0 1 你 给 甲(200) 增加5分钟麦时"));

    receive(taken(300, 300, 0, 6));
    receive(taken(400, 400, 0, 6));
    // Last entry down, first entry up, stale selection: nothing sent.
    mic->SetQueueSelection(400, 1);
    mic->MoveInQueue(2);
    mic->MoveInQueue(3);
    mic->SetQueueSelection(300, 0);
    mic->MoveInQueue(1);
    mic->SetQueueSelection(300, 1);
    mic->MoveInQueue(3);
    EXPECT_EQ(port.count(code::kMoveInQueue), 0);
    mic->SetQueueSelection(400, 1);
    mic->MoveInQueue(0);
    ASSERT_EQ(port.count(code::kMoveInQueue), 1);
    auto mv = MoveInQueue::decode(port.last(code::kMoveInQueue)->bytes);
    EXPECT_EQ(mv->memberId, 400);
    EXPECT_EQ(mv->queueIndex, 1);
    QueuePositionChanged moved;
    moved.actorId = kOwnId;
    moved.memberId = 400;
    moved.move = 0;
    receive(moved);
    EXPECT_EQ(mic->Queue(), (std::vector<int32_t>{400, 300}));
    EXPECT_TRUE(sysHas("sys 2 0 调整麦序成功！"));
    moved.move = 77; // unknown move: the list stays
    receive(moved);
    EXPECT_EQ(mic->Queue(), (std::vector<int32_t>{400, 300}));
}

// The member menu's microphone items: shown only where they can act, for an administrator
// and for a plain member, and each click sends its command for the member the menu was
// opened on.
struct MenuRow {
    int32_t id;
    std::vector<MicMemberMenu::Item> admin; // with invite, add-time, queue and one-to-one rights
    std::vector<MicMemberMenu::Item> plain; // a plain member with the one-to-one right only
};
using M = MicMemberMenu;
const MenuRow kMenuRows[] = {
    {200, {M::kPullOff, M::kAddTime}, {}},                           // free public microphone
    {250, {M::kPullOff}, {}},                                         // public, not free
    {300, {M::kPullOn, M::kMoveDown, M::kMoveBottom}, {}},            // first in the queue
    {400, {M::kPullOn, M::kMoveTop, M::kMoveUp}, {}},                 // last in the queue
    {500, {M::kConnectPrivate, M::kPullOff}, {M::kConnectPrivate}},   // private, for anyone
    {600, {M::kConnectPrivate, M::kPullOff}, {}},                     // private with confirmation
    {700, {M::kPullOn}, {}},                                          // no microphone
    {800, {}, {}},                                                    // a tourist
    {kOwnId, {}, {}},
    {12345, {}, {}},                                                  // not in the room
};

void Mic::menuMembers() {
    begin();
    addMembers({user(250, "丁"), user(500, "戊"), user(600, "己"), user(700, "庚"), user(800, "游客", kLevelTourist)});
    receive(taken(200, 200, 0, 1, 0));
    receive(taken(250, 250, 0, 1, 1, mic::kNotFreeLimitMs));
    receive(taken(300, 300, 0, 6));
    receive(taken(400, 400, 0, 6));
    receive(taken(500, 500, 0, 2));
    receive(taken(600, 600, 0, 4));
}

void Mic::checkMenu(bool admin) {
    MicMemberMenu menu(room, *mic);
    for (const auto& r : kMenuRows) {
        const M::Shown shown = menu.Prepare(r.id);
        M::Shown want{};
        for (M::Item i : admin ? r.admin : r.plain) want[i] = true;
        EXPECT_EQ(shown, want) << "member " << r.id;
    }
}

TEST_F(Mic, MemberMenuForAPlainMember) {
    menuMembers();
    checkMenu(false);
}

TEST_F(MicAdmin, MemberMenuForAnAdministratorAndItsClicks) {
    conn.roleKind = kRoleAdmin; // not a plain member: may ask for a confirmation microphone
    menuMembers();
    checkMenu(true);
    struct Click {
        int32_t id;
        M::Item item;
        int32_t code;
    };
    const Click clicks[] = {
        {200, M::kPullOff, code::kPullOff},    {700, M::kPullOn, code::kPullOn},
        {200, M::kAddTime, code::kAddMicTime}, {500, M::kConnectPrivate, code::kVideoRequest},
        {400, M::kMoveTop, code::kMoveInQueue},
    };
    MicMemberMenu menu(room, *mic);
    for (const auto& c : clicks) {
        port.sent.clear();
        menu.Prepare(c.id);
        menu.Act(c.item);
        ASSERT_EQ(port.sent.size(), 1u) << M::Caption(c.item);
        EXPECT_EQ(port.count(c.code), 1) << M::Caption(c.item);
    }
    const auto mv = MoveInQueue::decode(port.last(code::kMoveInQueue)->bytes);
    EXPECT_EQ(mv->memberId, 400);
    EXPECT_EQ(mv->queueIndex, 1);
    EXPECT_EQ(mv->move, 0);

    // The member leaves while the menu is open: the click does nothing.
    menu.Prepare(700);
    room.users().RemoveUser(700);
    port.sent.clear();
    menu.Act(M::kPullOn);
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(Mic, PrivateMicrophoneWithConfirmation) {
    begin();
    // As the owner of a confirmation microphone.
    mic->MicMenu(4);
    receive(taken(kOwnId, kOwnId, 0, 4));
    EXPECT_EQ(mic->OwnKind(), 4);
    VideoRequestFrom req;
    req.requesterId = 200;
    req.confirm = 1;
    receive(req);
    receive(req); // asked once only
    ASSERT_TRUE(rec.pendingAnswer);
    EXPECT_TRUE(rec.has("ask 200 甲(200)请求连接你的视频"));
    rec.pendingAnswer(true);
    rec.pendingAnswer(true); // a second answer sends nothing more
    ASSERT_EQ(port.count(code::kVideoAnswer), 1);
    EXPECT_EQ(VideoAnswer::decode(port.last(code::kVideoAnswer)->bytes)->accept, 1);
    ASSERT_EQ(mic->Viewers().size(), 1u);
    mic->ForbidViewer(200);
    EXPECT_TRUE(mic->Viewers().empty());
    EXPECT_EQ(ForbidViewer::decode(port.last(code::kForbidViewer)->bytes)->viewerId, 200);

    // As a viewer of another member's microphone.
    receive(taken(300, 300, 0, 2));
    mic->ConnectPrivateMic(300);
    EXPECT_TRUE(room.timeouts().Pending(code::kVideoRequest, 300));
    PrivateMicConnected c;
    c.ownerId = 300;
    c.relayPort = 8500;
    receive(c);
    EXPECT_TRUE(mic->PrivateOpen(300));
    EXPECT_FALSE(room.timeouts().Pending(code::kVideoRequest, 300));
    mic->ConnectPrivateMic(300);
    EXPECT_TRUE(sysHas("你已经打开了该用户的私麦！"));
    WatchForbidden w;
    w.ownId = kOwnId;
    w.ownerId = 300;
    receive(w);
    EXPECT_FALSE(mic->PrivateOpen(300));
    EXPECT_TRUE(sysHas("乙(300) 禁止你观看他(她)的私麦"));

    // A plain member may not connect to a confirmation microphone; kind 0, 1, 6 refused.
    receive(taken(400, 400, 0, 4));
    mic->ConnectPrivateMic(400);
    EXPECT_TRUE(sysHas("您是注册用户，不能连接需确认可连接的麦！"));
    EXPECT_EQ(port.count(code::kVideoRequest), 1);
}

TEST_F(Mic, LeavingMembersAndClosingTheRoom) {
    begin();
    receive(taken(200, 200, 0, 1, 0));
    receive(taken(kOwnId, kOwnId, 0, 1, 2));
    MicGranted g;
    g.kind = 1;
    receive(g);
    MemberLeft gone;
    gone.userId = 200;
    receive(gone);
    EXPECT_EQ(mic->PublicOccupant(0), 0);
    EXPECT_TRUE(rec.has("clear 0"));
    room.Close();
    EXPECT_EQ(rec.count, 0);
    EXPECT_EQ(port.count(code::kLeaveMic), 1);
    // The leave of the microphone goes before the leave of the room.
    EXPECT_EQ(port.sent.back().code(), code::kLeaveRoom);
}

} // namespace
} // namespace vel::test
