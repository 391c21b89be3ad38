// The microphone side of a room: requests, the server's microphone commands, the queue,
// private microphones and the countdown.
#include "room/mic_queue.h"

#include <algorithm>

#include "core/gbk.h"
#include "room/rights.h"
#include "room/room_session.h"
#include "room/room_text.h"

namespace vel {

namespace code = proto::code;
namespace mic = proto::mic;

// Registers itself with the session, which must outlive this object because the destructor calls
// it again to detach.
RoomMic::RoomMic(RoomSession& session, MicPanelView& panels, MicSendControl& sender, MicDialogs& dialogs)
    : room_(session), panels_(panels), sender_(sender), dialogs_(dialogs) {
    room_.AttachMic(this);
}

// Brings public_ to the current panel count. It has to run before code that indexes public_ up to
// PanelCount(), because those loops make no size check of their own.
void RoomMic::syncPanels() {
    // The count comes with the room record (Start) and may change with it (8013).
    const size_t n = size_t(PanelCount());
    // Surplus panels are cleared from the end before they are popped, so the view is told and
    // one's own sending stops. Going from 4 panels to 2 clears index 3, then 2; a bare resize
    // would drop the occupants silently.
    while (public_.size() > n) {
        clearPublic(int(public_.size()) - 1);
        public_.pop_back();
    }
    public_.resize(n);
}

// Dialog callbacks hold a weak_ptr to alive_ and test the flag as well, so an answer that comes
// after this point does nothing.
RoomMic::~RoomMic() {
    *alive_ = false;
    // If another RoomMic has been attached in the meantime, its attachment is left in place.
    if (room_.mic() == this) room_.AttachMic(nullptr);
}

// Read anew from the room record at each call, so the result can change between calls; the clamp
// keeps a negative or oversized count from reaching the panel vector.
int RoomMic::PanelCount() const {
    return std::clamp<int>(room_.roomInfo().micCount, 0, kMaxPublicPanels);
}

// Each panel takes two bits of micFlags and the lower one is read here: index 2 tests bit 4. A set
// bit gives mode 0; a clear bit or an index out of range gives mode 1.
int RoomMic::PanelMode(int index) const {
    if (index < 0 || index >= kMaxPublicPanels) return 1;
    return (room_.roomInfo().micFlags >> (2 * index)) & 1 ? 0 : 1;
}

// 0 means an empty panel as well as an index outside the list, so callers need no range check.
int32_t RoomMic::PublicOccupant(int index) const {
    return index >= 0 && size_t(index) < public_.size() ? public_[size_t(index)].userId : 0;
}

void RoomMic::sys(int kind, int screen, const std::string& text) { room_.chat().ShowSystemMsg(kind, screen, text); }

bool RoomMic::present(int32_t userId) const { return userId != 0 && room_.users().Peek(userId) != nullptr; }

// User records hold the nickname in GBK, while panels, dialogs and messages here take UTF-8. An
// absent member gives an empty string.
std::string RoomMic::nick(int32_t userId) const {
    const auto* u = room_.users().Peek(userId);
    return u ? gbkToUtf8(u->nickname) : std::string();
}

std::string RoomMic::label(int32_t userId) const { return nick(userId) + "(" + std::to_string(userId) + ")"; }

void RoomMic::refresh() {
    room_.users().Refresh();
    room_.events().refreshUserLists();
}

// ---- Operations ----

void RoomMic::MicMenu(int kind) {
    // Leaving needs no right, so it is settled before the rights test that taking a microphone has
    // to pass.
    if (kind == mic::kNone) {
        if (ownKind_ == 0) return sys(2, kPrivateScreen, "你没有上麦,不能下麦！");
        return LeaveMic();
    }
    if (kind < 1 || kind > 6) return;
    // micKinds has one bit per kind, numbered by the kind itself: kind 3 tests 1 << 3 = 8. The
    // range check above keeps the shift between 1 and 6.
    if (!(room_.MyRights().micKinds & (1u << kind))) return sys(1, kPrivateScreen, "您的权限不够！");
    if (kind == mic::kPrivatePaid) {
        // The gift dialog may answer after this object is gone, so the callback checks alive_
        // before it touches `this`. Without a positive gift ID and count no request is sent.
        std::weak_ptr<bool> alive = alive_;
        dialogs_.AskPaidMicGift([this, alive](int16_t giftId, int16_t count) {
            if (auto a = alive.lock(); a && *a && giftId > 0 && count > 0) sendTake(mic::kPrivatePaid, giftId, count);
        });
        return;
    }
    sendTake(uint8_t(kind), 0, 0);
}

void RoomMic::sendTake(uint8_t kind, int16_t giftId, int16_t giftCount) {
    proto::TakeMic take;
    take.header = room_.header();
    take.kind = kind;
    take.giftId = giftId;
    take.giftCount = giftCount;
    // Remembered so that onGranted can recognise the grant that answers this request. It is reset
    // by that grant, or by a refusal in onTakeAnswer.
    requested_ = kind;
    room_.SendCommand(take.encode());
    // Keyed by one's own ID, so repeated requests share one timeout entry, which keeps the time of
    // the first.
    room_.timeouts().Register(code::kTakeMic, room_.ownId());
}

void RoomMic::LeaveMic() {
    if (ownKind_ == 0 && ownIndex_ == -1) return sys(2, kPrivateScreen, "你没有上麦！");
    // The own state is dropped at once, without waiting for the server. An open panel and the
    // sender are not touched here; onLeft closes them when the server reports the departure.
    ownKind_ = 0;
    ownIndex_ = -1;
    room_.SendCommand(proto::LeaveMic{room_.header()}.encode());
}

void RoomMic::InvitePullMic(int32_t userId) {
    if (!HasRight(room_.MyRights().inviteMic)) return sys(1, kPrivateScreen, "您的权限不够！");
    if (userId == room_.ownId() || userId == 0) return;
    const auto* u = room_.users().Peek(userId);
    // Whoever holds a microphone is pulled off; a member who is idle, queued or not in the user
    // list falls through to the pull-on request. For the last case the server's answer has its own
    // text in onPullAnswer.
    if (u && u->micKind >= mic::kPublic && u->micKind <= mic::kPrivatePaid) {
        proto::PullOffMic off;
        off.header = room_.header();
        off.memberId = userId;
        room_.SendCommand(off.encode());
        return;
    }
    proto::PullOnMic on;
    on.header = room_.header();
    on.memberId = userId;
    room_.SendCommand(on.encode());
}

void RoomMic::AddMicTime(int32_t userId) {
    if (!room_.MyRights().addMicTime) return sys(1, kPrivateScreen, "您的权限不够！");
    const auto* u = room_.users().Peek(userId);
    if (!u) return sys(1, kPrivateScreen, "用户不在房间,操作失败！");
    // The limit alone is tested here, not whether the microphone is public; a member who is not on
    // a public one is refused by the server, with result 3 in onAddTimeAnswer.
    if (u->micTimeLimit >= mic::kNotFreeLimitMs) return sys(1, kPrivateScreen, "此麦是非自由麦，添加麦时操作失败");
    proto::AddMicTime add;
    add.header = room_.header();
    add.memberId = userId;
    room_.SendCommand(add.encode());
}

// Stored unchecked: the queue may change before the move is clicked, so MoveInQueue compares the
// pair with queue_ at that time.
void RoomMic::SetQueueSelection(int32_t userId, int index) {
    selUser_ = userId;
    selIndex_ = index;
}

void RoomMic::MoveInQueue(int move) {
    if (!room_.MyRights().arrangeQueue) return sys(1, kPrivateScreen, "权限不够，调整麦序失败！");
    if (move < 0 || move > 3) return;
    const int n = int(queue_.size());
    if (n < 2) return;
    // The selection must still name that member at that place in the list.
    if (selIndex_ < 0 || selIndex_ >= n || queue_[size_t(selIndex_)] != selUser_) return;
    // Moves that would change nothing are not sent: 0 and 1 (top, up) for the first member, 2 and
    // 3 (down, bottom) for the last.
    if ((move == 0 || move == 1) && selIndex_ == 0) return;
    if ((move == 2 || move == 3) && selIndex_ == n - 1) return;
    // queue_ keeps its order here. It changes when the server reports the move and onQueueMoved
    // applies it, so a refused move needs no undoing.
    proto::MoveInQueue m;
    m.header = room_.header();
    m.memberId = selUser_;
    m.queueIndex = selIndex_;
    m.move = uint8_t(move);
    room_.SendCommand(m.encode());
}

void RoomMic::ConnectPrivateMic(int32_t ownerId) {
    if (!room_.MyRights().oneToOneVideo) return sys(2, kPrivateScreen, "您的权限不够,连接失败！");
    if (PrivateOpen(ownerId)) return sys(2, kPrivateScreen, "你已经打开了该用户的私麦！");
    const auto* u = room_.users().Peek(ownerId);
    if (!u || ownerId == room_.ownId()) return;
    const int kind = u->micKind;
    if (room_.IsPlainMember() && kind == mic::kPrivateConfirm)
        return sys(2, kPrivateScreen, "您是注册用户，不能连接需确认可连接的麦！");
    if (kind == mic::kNone) return sys(2, kPrivateScreen, "该用户没有上麦，不能连接！");
    if (kind == mic::kPublic) return sys(2, kPrivateScreen, "该用户已经上了公麦！");
    if (kind == mic::kQueued) return sys(2, kPrivateScreen, "该用户已经在排麦, 不能连接！");
    // The known kinds that cannot be watched were refused with a text above; a kind outside the
    // known ones ends here without one.
    if (!mic::isPrivate(kind)) return;
    proto::VideoRequest req;
    req.header = room_.header();
    req.ownerId = ownerId;
    room_.SendCommand(req.encode());
    // Keyed by the owner, so requests to several owners wait side by side. The entry goes when the
    // request fails, is refused or leads to a connection; an acceptance alone does not remove it.
    room_.timeouts().Register(code::kVideoRequest, ownerId);
    sys(2, kPrivateScreen, "请求单连操作成功，等待连接中。。。");
}

void RoomMic::ManagePrivateMic() {
    if (ownKind_ <= 1) return sys(2, kPrivateScreen, "你没有上私麦！");
    dialogs_.ShowPrivateMicManager(viewers_);
}

void RoomMic::ForbidViewer(int32_t viewerId) {
    // The viewer leaves the local list right away; no reply is waited for.
    removeViewer(viewerId);
    proto::ForbidViewer f;
    f.id = room_.header().id;
    f.viewerId = viewerId;
    room_.SendCommand(f.encode());
}

void RoomMic::ClosePrivatePanel(int32_t ownerId) {
    if (!PrivateOpen(ownerId)) return;
    // Closing one's own panel means leaving the microphone, while closing another member's only
    // stops watching him.
    if (ownerId == room_.ownId()) {
        closePrivate(ownerId);
        // LeaveMic would answer with a "not on a microphone" message if nothing were held, so it
        // is called only when some own state remains.
        if (ownKind_ != 0 || ownIndex_ != -1) LeaveMic();
        return;
    }
    proto::StopWatching stop;
    stop.id = room_.header().id;
    stop.ownerId = ownerId;
    room_.SendCommand(stop.encode());
    closePrivate(ownerId);
}

void RoomMic::SetMicSwitch(bool open) {
    // Kept as well as passed on, because onGranted, startPublic and openPrivate apply the switch
    // again whenever one's own microphone starts.
    micOpen_ = open;
    sender_.SetAudioOn(open);
}

// ---- Panels ----

MicStream RoomMic::stream(int32_t userId, uint32_t relayAddr, uint16_t relayPort) const {
    // The fields common to public and private panels. timeUsed and timeLimit keep their defaults,
    // and startPublic sets them afterwards.
    MicStream s;
    s.userId = userId;
    s.nick = nick(userId);
    s.session = room_.cfg().signIn().mediaSession;
    s.relayAddress = relayAddr;
    s.relayPort = relayPort;
    s.own = userId == room_.ownId();
    return s;
}

void RoomMic::startPublic(int index, int32_t userId, uint32_t relayAddr, uint16_t relayPort, int32_t used,
                          int32_t limit) {
    if (index < 0 || size_t(index) >= public_.size()) return;
    Panel& p = public_[size_t(index)];
    // A panel holds one member, so the former occupant is cleared first, even if he is the same
    // one. For one's own panel this also stops the sending and frees its slot for the next grant.
    if (p.userId != 0) clearPublic(index);
    MicStream s = stream(userId, relayAddr, relayPort);
    s.timeUsed = used;
    s.timeLimit = limit;
    p.userId = userId;
    p.own = s.own;
    panels_.StartPublic(index, s);
    // This just applies the switch; the sending itself is started by onGranted, which has the
    // relay address for it.
    if (s.own) sender_.SetAudioOn(micOpen_);
}

void RoomMic::clearPublic(int index) {
    if (index < 0 || size_t(index) >= public_.size()) return;
    Panel& p = public_[size_t(index)];
    // An empty panel returns before the view is told, so clearing twice has no second effect.
    if (p.userId == 0) return;
    // Read before the reset below wipes it; otherwise one's own sender would keep running after
    // the panel is gone.
    const bool own = p.own;
    p = Panel{};
    panels_.ClearPublic(index);
    if (own) stopOwnSender(sendingPublic_);
}

void RoomMic::openPrivate(int32_t ownerId, uint32_t relayAddr, uint16_t relayPort) {
    const MicStream s = stream(ownerId, relayAddr, relayPort);
    // This set is the record of open private panels: closePrivate finds its work in it, and
    // RoomClosing walks it to close what is left.
    privatePanels_.insert(ownerId);
    panels_.OpenPrivate(s);
    if (s.own) sender_.SetAudioOn(micOpen_);
}

void RoomMic::closePrivate(int32_t ownerId) {
    // The erase doubles as the test for an open panel, so onTaken, onLeft and MemberGone can call
    // this for a member who has none.
    if (privatePanels_.erase(ownerId) == 0) return;
    panels_.ClosePrivate(ownerId);
    // One's own panel takes the private kind, the viewer list and the private sending with it.
    // ownKind_ is left to the callers, since a public microphone may still be held.
    if (ownerId == room_.ownId()) {
        ownPrivateKind_ = 0;
        viewers_.clear();
        stopOwnSender(sendingPrivate_);
    }
}

// slot is sendingPublic_ or sendingPrivate_, set by onGranted. A clear slot means nothing was
// started for that kind, so the sender is left alone: it may be running for the other one.
void RoomMic::stopOwnSender(bool& slot) {
    if (!slot) return;
    slot = false;
    if (sender_.Active()) sender_.Stop();
}

void RoomMic::removeFromQueue(int32_t userId) {
    const auto before = queue_.size();
    std::erase(queue_, userId);
    // The view is told only if somebody was really removed, so callers need not check first
    // whether the member was queued.
    if (queue_.size() != before) panels_.QueueChanged(queue_);
}

// The same viewer can be reported by onRequestFrom and again by onViewerWatching; he is listed
// once, under the nickname that came first.
void RoomMic::addViewer(int32_t userId, const std::string& nickUtf8) {
    for (const auto& v : viewers_)
        if (v.userId == userId) return;
    viewers_.push_back({userId, nickUtf8});
}

void RoomMic::removeViewer(int32_t userId) {
    std::erase_if(viewers_, [&](const MicViewer& v) { return v.userId == userId; });
}

// ---- Server commands ----

bool RoomMic::Handle(int32_t c, std::span<const uint8_t> p) {
    // The room record may have changed since the last command, and the handlers index public_ by
    // PanelCount().
    syncPanels();
    // True means that the code belongs to the microphone side, even if its payload does not decode
    // or the handler ignores it.
    switch (c) {
    case code::kTakeMicAnswer: onTakeAnswer(p); return true;
    case code::kMicGranted: onGranted(p); return true;
    case code::kMicTaken: onTaken(p); return true;
    case code::kMicLeft: onLeft(p); return true;
    case code::kMicPanelEnabled: onPanelEnabled(p); return true;
    case code::kMicQueue: onQueue(p, false); return true;
    case code::kMicQueue2: onQueue(p, true); return true;
    case code::kMicStatusRefresh: onRefresh(p); return true;
    case code::kMicDetails: onDetails(p); return true;
    case code::kPullOffAnswer: onPullAnswer(p, false); return true;
    case code::kPullOnAnswer: onPullAnswer(p, true); return true;
    case code::kPrivateMicTakenOff: onPrivateTakenOff(p); return true;
    case code::kMicTimeAdded: onTimeAdded(p); return true;
    case code::kAddMicTimeAnswer: onAddTimeAnswer(p); return true;
    case code::kQueuePositionChanged: onQueueMoved(p); return true;
    case code::kQueueMoveAnswer: onQueueMoveAnswer(p); return true;
    case code::kVideoClosed: onVideoClosed(p); return true;
    case code::kFeePrivateMicNotice: onFeeNotice(p); return true;
    case code::kVideoRequestFailed: onRequestFailed(p); return true;
    case code::kVideoRequestFrom: onRequestFrom(p); return true;
    case code::kVideoAnswerFrom: onAnswerFrom(p); return true;
    case code::kPrivateMicConnected: onConnected(p); return true;
    case code::kViewerLeft: onViewerLeft(p); return true;
    case code::kWatchForbidden: onWatchForbidden(p); return true;
    case code::kViewerWatching: onViewerWatching(p); return true;
    case code::kPaidMicGiftFailed: onPaidGiftFailed(p); return true;
    default: return false;
    }
}

void RoomMic::onTakeAnswer(std::span<const uint8_t> p) {
    auto a = proto::TakeMicAnswer::decode(p);
    if (!a) return;
    // A refusal ends the wait just as a success does; otherwise a timeout would be reported on top
    // of it.
    room_.timeouts().Cancel(code::kTakeMic, room_.ownId());
    // Indexed by the result. The first two places are empty because 0 shows nothing and 1 is shown
    // below as a different kind of message.
    static const char* const kTexts[] = {
        nullptr,
        nullptr,
        "你已在麦序",
        "上麦间隔时间未到",
        "你被禁止上私麦",
        "你已经在私麦上了,并且当前状态和请求的状态一致",
        "本房间未开启自动排麦，麦序已满，请先将麦上用户抱下或有空麦时再上麦",
        "当前麦状态和你请求一样，请求失败！",
        "麦序已满，你已在排麦列表等待",
    };
    // 0 and 8 keep the request open because a grant may still follow: with 8 the member waits in
    // the queue and gets his microphone later.
    if (a->result != 0 && a->result != 8) requested_.reset();
    if (a->result == 1) sys(1, kPrivateScreen, "权限不够");
    else if (a->result >= 2 && a->result <= 8) sys(2, kPrivateScreen, kTexts[a->result]);
}

void RoomMic::onGranted(std::span<const uint8_t> p) {
    auto g = proto::MicGranted::decode(p);
    if (!g) return;
    const int kind = g->kind;
    if (kind == mic::kQueued || kind < mic::kPublic || kind > mic::kQueued) return;
    // A grant counts only for a microphone one asked for or was given (8033 came first);
    // a repeated grant for a microphone already sending changes nothing.
    const bool publicKind = kind == mic::kPublic;
    // After MicMenu(kPublic) the grant matches requested_. After being pulled onto a public panel
    // requested_ may be empty, but onTaken has already set ownIndex_ to 0 or more, which is
    // enough.
    const bool expected = (requested_ && *requested_ == kind) ||
                          (publicKind ? ownIndex_ >= 0 : ownPrivateKind_ == kind);
    bool& slot = publicKind ? sendingPublic_ : sendingPrivate_;
    if (!expected || slot) return;
    requested_.reset();
    // Marks which kind the sender was started for, so that clearPublic or closePrivate stops it
    // later.
    slot = true;
    sender_.Start(g->relayAddress, g->relayPort);
    sender_.SetAudioOn(micOpen_);
}

void RoomMic::onTaken(std::span<const uint8_t> p) {
    auto t = proto::MicTaken::decode(p);
    if (!t) return;
    // Different IDs arrive as (member, actor); the same ID is a member acting himself.
    const int32_t actor = t->secondId;
    const int32_t member = t->firstId;
    if (!present(actor) || !present(member)) return;
    const int32_t own = room_.ownId();
    const int newKind = t->newKind;
    const int oldKind = t->oldKind;
    // Shown before any state changes, so the notice also appears for a command that is given up
    // further down for a bad panel number or an unknown kind.
    dialogs_.ShowMicNotice(actor, member, newKind, oldKind, nick(member), nick(actor));
    if (oldKind == mic::kQueued) removeFromQueue(member);
    if ((actor != member && member == own) || (actor == member && oldKind == mic::kQueued)) room_.events().attention();

    if (newKind == mic::kPublic) {
        const int i = t->publicIndex;
        // The number comes from the server, so it is tested before it indexes public_.
        if (i < 0 || i >= PanelCount()) return sys(2, kPublicScreen, "获得麦号失败，上麦失败！");
        // The member leaves any other public panel and his private panel.
        for (int k = 0; k < PanelCount(); ++k)
            if (k != i && public_[size_t(k)].userId == member) clearPublic(k);
        // As with the panels cleared above, this frees the sending slot too. A slot left set would
        // make onGranted take a later grant of that kind for a repeat and ignore it.
        closePrivate(member);
        startPublic(i, member, t->relayAddress, t->relayPort, t->timeUsed, t->timeLimit);
        if (member == own) {
            ownIndex_ = i;
            ownKind_ = mic::kPublic;
        }
    } else if (newKind == mic::kQueued) {
        // A member already in the list, for instance from onQueue, keeps his place and is not
        // entered twice.
        if (std::find(queue_.begin(), queue_.end(), member) == queue_.end()) {
            queue_.push_back(member);
            panels_.QueueChanged(queue_);
        }
        if (member == own) ownKind_ = mic::kQueued;
    } else if (mic::isPrivate(newKind)) {
        // The panel opens here only for one's own microphone, taken by oneself. Another member's
        // private panel opens in onConnected, after a request to watch it.
        if (actor == own && member == own) {
            ownPrivateKind_ = newKind;
            // Switching from one private kind to another keeps the open panel and its stream.
            if (!PrivateOpen(own)) openPrivate(own, t->relayAddress, t->relayPort);
            ownKind_ = newKind;
        } else if (newKind == mic::kPrivatePaid && PrivateOpen(member)) {
            // Reaches only those who have the member's private panel open, as the others have
            // nothing to pay for.
            sys(0, kPrivateScreen, label(member) + " 转为收费私麦15秒之后开始收费！");
        }
    } else {
        return; // kind 0 or beyond 6: nothing to show
    }
    // Written only for the kinds handled above; the early returns leave the user record as it was.
    if (auto* u = room_.users().FindUser(member)) {
        u->micKind = uint8_t(newKind);
        u->micTimeUsed = t->timeUsed;
        u->micTimeLimit = t->timeLimit;
    }
    refresh();
}

void RoomMic::onLeft(std::span<const uint8_t> p) {
    auto l = proto::MicLeft::decode(p);
    if (!l) return;
    const int32_t actor = l->actorId;
    const int32_t member = l->memberId;
    // These two actor IDs stand for the system, so they are exempt from the test that the actor is
    // in the room.
    const bool systemActor = actor == -2 || actor == -3;
    if (!present(member) || (!systemActor && !present(actor))) return;
    const int32_t own = room_.ownId();
    const std::string actorText = actor == own ? "你" : systemActor ? "系统" : label(actor);
    std::string memberText = member == own ? "你" : label(member);
    if (actor == -2) memberText += " 因重新登陆房间";
    std::string reason;
    switch (l->reason) {
    case 1: reason = " 因上麦时间到下麦"; break;
    case 2: reason = " 因网络通讯差下麦"; break;
    case 3: reason = " 被 " + actorText + " 强制下麦"; break;
    case 4: reason = " 因 " + actorText + " 上麦而下麦"; break;
    case 5: reason = " 因为上排麦而下公麦"; break;
    case 6: reason = " 因为上排麦而下私麦"; break;
    case 7: reason = " 被 " + actorText + " 强制下私麦，邀请上公麦"; break;
    case 8: reason = " 因为上公麦而下私麦"; break;
    case 9: reason = " 因为上私麦而下公麦"; break;
    case 10: reason = " 因为上私麦而下排麦"; break;
    case 11: reason = " 因为上公麦而下排麦"; break;
    case 12: reason = " 被 " + actorText + " 由排麦抱上公麦"; break;
    case 13: reason = "因为公麦被关闭而强制下麦"; break;
    default: reason = " 下麦成功"; break;
    }
    sys(0, kPublicScreen, memberText + reason);
    const int r = l->reason;
    // These are endings one did not choose: the time ran out, somebody forced or moved one off, or
    // the panel was closed. Changes that follow from one's own choice raise no attention.
    if (member == own && (r == 1 || r == 3 || r == 7 || r == 12 || r == 13)) room_.events().attention();

    auto* u = room_.users().FindUser(member);
    // Taken before the record is reset, because it decides below whether the member left the queue
    // or a panel.
    const int oldKind = u ? u->micKind : 0;
    if (u) {
        u->micKind = 0;
        u->micTimeUsed = 0;
        u->micTimeLimit = 0;
    }
    refresh();
    if (oldKind == mic::kQueued) {
        removeFromQueue(member);
        // If ownKind_ has already moved on from waiting to another kind, it is kept.
        if (member == own && ownKind_ == mic::kQueued) ownKind_ = 0;
        return;
    }
    const int i = l->publicIndex;
    // -1 marks a private microphone. If one still has a public index, the own kind falls back to
    // kPublic, otherwise to 0.
    if (i == -1) {
        closePrivate(member);
        if (member == own) ownKind_ = ownIndex_ >= 0 ? int(mic::kPublic) : 0;
        return;
    }
    if (member == own) {
        ownIndex_ = -1;
        // The own kind follows what is still held (a private panel, or nothing).
        ownKind_ = PrivateOpen(own) ? ownPrivateKind_ : 0;
    }
    // The occupant is compared because another member may have the panel by now, and his stream
    // must not be cut.
    if (i >= 0 && i < PanelCount() && public_[size_t(i)].userId == member) clearPublic(i);
}

void RoomMic::onPanelEnabled(std::span<const uint8_t> p) {
    auto e = proto::MicPanelEnabled::decode(p);
    if (!e) return;
    const int i = e->publicIndex;
    if (i < 0 || i >= PanelCount()) return;
    // Same coding as PanelMode: 0 for open, 1 for closed. Only the view is told; the flags in the
    // room record are not written here.
    panels_.SetPublicMode(i, e->open ? 0 : 1);
}

void RoomMic::onQueue(std::span<const uint8_t> p, bool second) {
    std::optional<std::vector<int32_t>> q;
    if (second) {
        if (auto r = proto::MicQueueList2::decode(p)) q = std::move(r->userIds);
    } else if (auto r = proto::MicQueueList::decode(p)) {
        q = std::move(r->userIds);
    }
    // A list that is empty or does not decode leaves the queue as it stands; members then leave it
    // one at a time through removeFromQueue.
    if (!q || q->empty()) return;
    queue_.clear();
    for (int32_t id : *q) {
        auto* u = present(id) ? room_.users().FindUser(id) : nullptr;
        // Absent members and repeats are skipped: the list 7, 9, 7 with 9 not in the room gives a
        // queue of just 7.
        if (!u || std::find(queue_.begin(), queue_.end(), id) != queue_.end()) continue;
        u->micKind = mic::kQueued;
        queue_.push_back(id);
    }
    panels_.QueueChanged(queue_);
    refresh();
}

void RoomMic::onRefresh(std::span<const uint8_t> p) {
    auto r = proto::MicStatusRefresh::decode(p);
    if (!r) return;
    // Only the user records are brought up to date; unlike onDetails, this starts no panel.
    for (const auto& e : r->entries) {
        if (!present(e.userId)) continue;
        auto* u = room_.users().FindUser(e.userId);
        u->micKind = e.kind;
        u->micTimeUsed = e.timeUsed;
        u->micTimeLimit = e.timeLimit;
    }
    refresh();
}

void RoomMic::onDetails(std::span<const uint8_t> p) {
    auto d = proto::MicDetails::decode(p);
    if (!d || !present(d->entry.userId)) return;
    const auto& e = d->entry;
    auto* u = room_.users().FindUser(e.userId);
    u->micKind = e.kind;
    u->micTimeUsed = e.timeUsed;
    u->micTimeLimit = e.timeLimit;
    // Starts the stream of a microphone in use that is not yet shown. A panel already showing this
    // member runs on without a restart, and one's own panel is left to onTaken.
    if (e.publicIndex >= 0 && e.publicIndex < PanelCount() && e.userId != room_.ownId() &&
        PublicOccupant(e.publicIndex) != e.userId)
        startPublic(e.publicIndex, e.userId, e.relayAddress, e.relayPort, e.timeUsed, e.timeLimit);
    refresh();
}

void RoomMic::onPullAnswer(std::span<const uint8_t> p, bool on) {
    int32_t result = 0;
    // The two answers are separate messages. Every path of this branch returns, so a pull-on
    // payload never reaches the pull-off decoder below; results without a text end silently.
    if (on) {
        auto a = proto::PullOnAnswer::decode(p);
        if (!a) return;
        result = a->result;
        switch (result) {
        case 1: return sys(1, kPrivateScreen, "抱用户上麦操作失败,只能操作比自己等级低的用户");
        case 3: return sys(2, kPrivateScreen, "麦序已满，请先将麦上用户抱下或有空麦时再抱用户上麦");
        case 4: return sys(2, kPrivateScreen, "被抱用户不存在");
        case 5: return sys(2, kPrivateScreen, "被抱用户已经在公麦");
        case 6: return sys(2, kPrivateScreen, "被抱用户已经在私麦");
        case -2: return sys(2, kPrivateScreen, "不能抱游客上麦");
        default: return;
        }
    }
    auto a = proto::PullOffAnswer::decode(p);
    if (!a) return;
    if (a->result == 0) sys(2, kPrivateScreen, "成功抱用户下麦");
    else if (a->result == 1) sys(1, kPrivateScreen, "抱用户下麦失败,只能操作比自己等级低的用户");
}

void RoomMic::onPrivateTakenOff(std::span<const uint8_t> p) {
    auto m = proto::PrivateMicTakenOff::decode(p);
    if (!m) return;
    const int32_t own = room_.ownId();
    // A failure concerns the one who gave the order, so everyone else ignores it.
    if (m->result != 0) {
        if (m->actorId != own) return;
        const char* text = m->result == 2   ? "被操作用户已不在线,取消私麦操作失败"
                           : m->result == 3 ? "被操作用户上的不是私麦,取消私麦操作失败"
                           : m->result == 4 ? "不能操作与自己权限相等或者比自己权限高的用户"
                                            : nullptr;
        if (text) sys(1, kPublicScreen, text);
        return;
    }
    if (!present(m->actorId) || !present(m->memberId)) return;
    if (m->memberId == own) sys(2, kPrivateScreen, label(m->actorId) + " 抱下私麦!");
    else if (m->actorId == own) sys(2, kPrivateScreen, label(m->memberId) + " 被你抱下私麦!");
    else sys(2, kPublicScreen, label(m->memberId) + " 被用户 " + label(m->actorId) + " 抱下私麦!");
    // For one's own microphone this also empties the viewer list and stops the sending; for
    // another's it closes the panel one was watching, if open.
    closePrivate(m->memberId);
    if (auto* u = room_.users().FindUser(m->memberId)) u->micKind = 0;
    // A public microphone may still be held beside the private one, so the own kind falls back to
    // it rather than straight to 0.
    if (m->memberId == own) ownKind_ = ownIndex_ >= 0 ? int(mic::kPublic) : 0;
    refresh();
}

void RoomMic::onTimeAdded(std::span<const uint8_t> p) {
    auto m = proto::MicTimeAdded::decode(p);
    if (!m) return;
    const int32_t own = room_.ownId();
    // The names come with the command, so the text can be built for members who are not in the
    // user list. makePlain works on the GBK text, before the conversion.
    auto text = [&](int32_t id, const std::string& name) {
        return id == own ? std::string("你") : gbkToUtf8(makePlain(name)) + "(" + std::to_string(id) + ")";
    };
    // Only the message is shown; the limit in the user record is not changed here.
    sys(0, kPublicScreen, text(m->actorId, m->actorName) + " 给 " + text(m->memberId, m->memberName) + " 增加5分钟麦时");
}

void RoomMic::onAddTimeAnswer(std::span<const uint8_t> p) {
    auto a = proto::AddMicTimeAnswer::decode(p);
    if (!a) return;
    if (a->result == 1) sys(2, kPrivateScreen, "对方用户不存在！");
    else if (a->result == 2) sys(1, kPrivateScreen, "权限不够，添加麦时失败！");
    else if (a->result == 3) sys(2, kPrivateScreen, "被操作用户不在公麦上，操作失败！");
}

void RoomMic::onQueueMoved(std::span<const uint8_t> p) {
    auto m = proto::QueuePositionChanged::decode(p);
    if (!m || !present(m->actorId) || !present(m->memberId)) return;
    auto it = std::find(queue_.begin(), queue_.end(), m->memberId);
    if (it != queue_.end() && m->move <= 3) {
        // The ID and the place are saved first, because the erase invalidates the iterator.
        const int32_t id = *it;
        size_t at = size_t(it - queue_.begin());
        queue_.erase(it);
        // The target counts in the list without the member. With B moved in A B C D, at is 1 and A
        // C D remains: move 0 or 1 inserts at 0, move 2 at 2 for A C B D, and move 3 at 3, the
        // end. The minimum keeps a last member who moves down in place.
        size_t to = m->move == 0 ? 0 : m->move == 1 ? (at > 0 ? at - 1 : 0) : m->move == 2 ? std::min(at + 1, queue_.size()) : queue_.size();
        queue_.insert(queue_.begin() + long(to), id);
        panels_.QueueChanged(queue_);
    }
    if (m->actorId == room_.ownId()) sys(2, kPrivateScreen, "调整麦序成功！");
    else sys(2, kPublicScreen, label(m->actorId) + "调整麦序成功！");
}

void RoomMic::onQueueMoveAnswer(std::span<const uint8_t> p) {
    auto a = proto::QueueMoveAnswer::decode(p);
    if (a && a->result == 1) sys(1, kPrivateScreen, "权限不够，调整麦序失败！");
}

void RoomMic::onVideoClosed(std::span<const uint8_t> p) {
    auto m = proto::VideoClosed::decode(p);
    if (!m || m->memberId == room_.ownId()) return;
    // A message and nothing more: an open panel is not closed here.
    sys(2, kPublicScreen, gbkToUtf8(makePlain(m->nickname)) + "(" + std::to_string(m->memberId) + ")" + "关闭了视频");
}

void RoomMic::onFeeNotice(std::span<const uint8_t> p) {
    auto m = proto::FeePrivateMicNotice::decode(p);
    // ownId names the viewer who ran out of money; a notice meant for somebody else is ignored.
    if (!m || m->ownId != room_.ownId()) return;
    closePrivate(m->ownerId);
    sys(2, kPrivateScreen, "用户因虚拟币不够而无法继续观看" + gbkToUtf8(makePlain(m->ownerName)) + "(" +
                               std::to_string(m->ownerId) + ")" + "的收费私麦");
}

void RoomMic::onRequestFailed(std::span<const uint8_t> p) {
    auto m = proto::VideoRequestFailed::decode(p);
    if (!m) return;
    // Done before the reason is looked at, so a failure without a text of its own does not turn
    // into a timeout report later.
    room_.timeouts().Cancel(code::kVideoRequest, m->ownerId);
    if (m->reason == 1) sys(2, kPrivateScreen, "被请求用户已不再线，单连请求操作失败");
    else if (m->reason == 2) sys(2, kPrivateScreen, "请求对方好友私麦操作失败，请确认自己是否是对方好友");
}

void RoomMic::onRequestFrom(std::span<const uint8_t> p) {
    auto m = proto::VideoRequestFrom::decode(p);
    if (!m || !present(m->requesterId)) return;
    const int32_t requester = m->requesterId;
    // One is asked only when the own microphone needs confirmation and the request calls for it.
    // Otherwise the requester is listed as a viewer at once and no answer is sent.
    if (ownKind_ == mic::kPrivateConfirm && m->confirm) {
        if (!pendingRequests_.insert(requester).second) return; // already asking
        std::weak_ptr<bool> alive = alive_;
        // Copied now, because the requester may no longer be in the user list when the dialog is
        // answered.
        const std::string name = nick(requester);
        dialogs_.AskVideoRequest(requester, label(requester) + "请求连接你的视频",
                                 [this, alive, requester, name](bool accept) {
                                     auto a = alive.lock();
                                     if (!a || !*a) return;
                                     // MemberGone removes the request when its sender leaves, so
                                     // an answer given after that is not sent and adds no viewer.
                                     if (pendingRequests_.erase(requester) == 0) return;
                                     proto::VideoAnswer ans;
                                     ans.id = room_.header().id;
                                     ans.requesterId = requester;
                                     ans.accept = accept ? 1 : 0;
                                     room_.SendCommand(ans.encode());
                                     if (accept) addViewer(requester, name);
                                 });
        return;
    }
    addViewer(requester, nick(requester));
}

void RoomMic::onAnswerFrom(std::span<const uint8_t> p) {
    auto m = proto::VideoAnswerFrom::decode(p);
    if (!m) return;
    const std::string who = (present(m->ownerId) ? nick(m->ownerId) : std::string()) + "(" + std::to_string(m->ownerId) + ")";
    // An acceptance leaves the timeout running until onConnected cancels it, so a connection that
    // never comes is still reported.
    if (!m->accepted) room_.timeouts().Cancel(code::kVideoRequest, m->ownerId);
    sys(2, kPrivateScreen, who + (m->accepted ? "同意你的单连视频请求" : "拒绝你的单连视频请求"));
}

void RoomMic::onConnected(std::span<const uint8_t> p) {
    auto m = proto::PrivateMicConnected::decode(p);
    if (!m) return;
    // Cancelled ahead of the tests below, so the wait also ends when the owner has left or his
    // panel is already open.
    room_.timeouts().Cancel(code::kVideoRequest, m->ownerId);
    if (!present(m->ownerId) || m->ownerId == room_.ownId()) return;
    if (PrivateOpen(m->ownerId)) return sys(2, kPrivateScreen, "你已经打开了该用户的私麦！");
    sys(2, kPrivateScreen, "单连视频成功！");
    openPrivate(m->ownerId, m->relayAddress, m->relayPort);
}

void RoomMic::onViewerLeft(std::span<const uint8_t> p) {
    auto m = proto::ViewerLeft::decode(p);
    if (m) removeViewer(m->viewerId);
}

void RoomMic::onWatchForbidden(std::span<const uint8_t> p) {
    auto m = proto::WatchForbidden::decode(p);
    // The panel has to be open, so a repeated command neither closes nor says anything.
    if (!m || m->ownId != room_.ownId() || !PrivateOpen(m->ownerId)) return;
    closePrivate(m->ownerId);
    sys(2, kPrivateScreen, label(m->ownerId) + " 禁止你观看他(她)的私麦");
}

void RoomMic::onViewerWatching(std::span<const uint8_t> p) {
    auto m = proto::ViewerWatching::decode(p);
    if (!m) return;
    // 1 means that the viewer has started watching; any other value takes him off the list.
    if (m->flag == 1) {
        const std::string name = gbkToUtf8(makePlain(m->viewerName));
        addViewer(m->viewerId, name);
        sys(0, kPrivateScreen, name + "(" + std::to_string(m->viewerId) + ") 观看您的私麦");
    } else {
        removeViewer(m->viewerId);
    }
}

void RoomMic::onPaidGiftFailed(std::span<const uint8_t> p) {
    auto m = proto::PaidMicGiftFailed::decode(p);
    if (!m) return;
    if (m->reason == 1) sys(2, kPrivateScreen, "当前用户已经不在收费麦，送礼失败，连接收费麦失败！");
    else if (m->reason == 19) sys(2, kPrivateScreen, "余额不够，发送收费麦礼品失败，连接收费麦失败！");
}

// ---- Timers and room events ----

void RoomMic::onMicTimer() {
    syncPanels();
    const uint32_t now = room_.clock().tickMs();
    // The first call only sets the starting point; otherwise the time before it would be charged
    // to every occupant.
    if (!countdownStarted_) {
        countdownStarted_ = true;
        lastCountdown_ = now;
        return;
    }
    // The time really passed is charged rather than a fixed kCountdownMs, so a timer that fires
    // late loses nothing.
    const uint32_t elapsed = tickDiff(now, lastCountdown_);
    if (elapsed < kCountdownMs) return;
    lastCountdown_ = now;
    for (int i = 0; i < PanelCount(); ++i) {
        const int32_t id = public_[size_t(i)].userId;
        auto* u = id ? room_.users().FindUser(id) : nullptr;
        // Limits of -1 and 0 have no countdown, so neither the used time nor the display changes.
        if (!u || u->micTimeLimit == -1 || u->micTimeLimit == 0) continue;
        // Added in 64 bits, since a used time near INT32_MAX would overflow in 32; the stored
        // value stops at INT32_MAX.
        const int64_t used = int64_t(u->micTimeUsed) + elapsed;
        u->micTimeUsed = int32_t(std::min<int64_t>(used, INT32_MAX));
        // The remainder goes below zero once the time is up: a limit of 300000 with 301000 used
        // shows -1000. Nobody is taken off here; that follows from the server's command in onLeft.
        panels_.ShowPublicTime(i, int32_t(std::clamp<int64_t>(int64_t(u->micTimeLimit) - u->micTimeUsed, INT32_MIN, INT32_MAX)));
    }
}

void RoomMic::MemberGone(int32_t userId) {
    if (userId == room_.ownId()) return; // the room itself is ending
    syncPanels();
    for (int i = 0; i < PanelCount(); ++i)
        if (public_[size_t(i)].userId == userId) clearPublic(i);
    closePrivate(userId);
    removeFromQueue(userId);
    removeViewer(userId);
    pendingRequests_.erase(userId);
}

void RoomMic::RoomClosing() {
    syncPanels();
    const int32_t own = room_.ownId();
    bool ownHeld = false;
    // Walks a copy, because closePrivate erases from privatePanels_ and would invalidate the
    // iterator of a loop over the set itself.
    for (int32_t owner : std::vector<int32_t>(privatePanels_.begin(), privatePanels_.end())) {
        ownHeld |= owner == own;
        closePrivate(owner);
    }
    for (int i = 0; i < PanelCount(); ++i) {
        // Noted before clearPublic resets the panel and its own flag.
        ownHeld |= public_[size_t(i)].own;
        clearPublic(i);
    }
    // ownKind_ covers waiting in the queue, where no panel is held. The command is sent directly
    // because LeaveMic() would refuse, with a message, if only a panel were left.
    if (ownHeld || ownKind_ != 0 || ownIndex_ != -1) {
        ownKind_ = 0;
        ownIndex_ = -1;
        room_.SendCommand(proto::LeaveMic{room_.header()}.encode());
    }
    // The slots are not consulted here: whatever is still running stops. They are cleared next, so
    // a later grant is not taken for a repeat.
    if (sender_.Active()) sender_.StopAll();
    sendingPublic_ = sendingPrivate_ = false;
    queue_.clear();
    viewers_.clear();
}

} // namespace vel
