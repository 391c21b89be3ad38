// Room connection, dispatch, member commands and role changes.
#include "room/room_session.h"

#include "core/bytes.h"
#include "core/datetime.h"
#include "core/gbk.h"
#include "core/identity.h"
#include "core/text.h"
#include "room/mic_queue.h"
#include "room/rights.h"
#include "room/room_text.h"

namespace vel {

namespace code = proto::code;

// 0 stands for a selector outside 1..3; Start uses the result as the destination port for the
// whole stay.
uint16_t roomPortForSelector(int selector) {
    switch (selector) {
    case 1: return 20011;
    case 2: return 20022;
    case 3: return 20033;
    default: return 0;
    }
}

// Both times start now instead of at zero: the silence limit in onTick is then measured from
// construction, and a plain member's first chat line has to wait out the interval.
RoomSession::RoomSession(TvelChatCFG& cfg, CommandPort& port, Clock& clock, ChatSink& chat,
                         RoomEvents& events, const RoomContext& castle, PhraseSource& phrases)
    : cfg_(cfg), port_(port), clock_(clock), chat_(chat), events_(events), castle_(castle),
      phrases_(phrases), lastKeepAliveAnswer_(clock.tickMs()), lastChat_(clock.tickMs()),
      timeouts_(clock), timeText_(localTimeText) {
    // Captures `this`, so the session must stay at its address while timeouts_ can fire.
    timeouts_.SetCallback([this](const std::string& text) { sys(2, kPrivateScreen, text); });
}

// Built afresh on each call, because onJoinAnswer and onKeepAliveAnswer replace the ticket; a
// stored header would go on carrying the old pair.
proto::RoomHeader RoomSession::header() const {
    proto::RoomHeader h;
    h.id = {conn_.userId, info_.roomId, conn_.loginKey};
    h.ticketFirst = ticketFirst_;
    h.ticketSecond = ticketSecond_;
    return h;
}

// Tells the link watch of the send as well; a command given to port_ directly would go unnoticed
// by it.
void RoomSession::SendCommand(std::span<const uint8_t> record) {
    port_.send(serverAddress_, serverPort_, record);
    watch_.sent(clock_.tickMs());
}

// Call it before Start, which reads watchLink_ and starts the watch. A later call replaces the
// running watch by a fresh one that stays unstarted until the next Start.
void RoomSession::WatchLink(LinkWatch::Settings settings) {
    watchLink_ = true;
    watch_ = LinkWatch(settings);
}

void RoomSession::watchStep() {
    if (!watch_.running()) return;
    const uint32_t now = clock_.tickMs();
    // Not right before the regular keep-alive: two renewals of the ticket within one round
    // trip would leave commands carrying the first one refused.
    const bool regularDue = kKeepAliveTicks - tickCounter_ < kProbeQuietTicks;
    // The probe is a plain keep-alive, so its answer also renews the ticket and the time onTick
    // checks. It does not reset tickCounter_; the regular rhythm goes on.
    if (!regularDue && watch_.probeDue(now)) SendCommand(proto::RoomKeepAlive{header()}.encode());
    const uint64_t heard = port_.heardCount();
    switch (watch_.step(now, heard)) {
    case LinkWatch::Change::Lost:
        sys(2, kPrivateScreen, "与房间服务器的连接中断，正在等待恢复；此时发出的消息可能无法送达。");
        events_.connectionChanged(true);
        break;
    case LinkWatch::Change::Restored:
        sys(2, kPrivateScreen, "与房间服务器的连接已恢复。");
        events_.connectionChanged(false);
        break;
    case LinkWatch::Change::None: break;
    }
    const LinkWatch::Settled settled = watch_.settle(now, heard);
    for (uint64_t id : settled.delivered) unconfirmed_.erase(id);
    for (uint64_t id : settled.undelivered) {
        auto it = unconfirmed_.find(id);
        if (it == unconfirmed_.end()) continue;
        // A reference into the map entry, which is why the erase comes after the line has been
        // shown.
        const ChatLineView& line = it->second;
        chat_.ShowUndelivered(line, "未送达：您在" + line.time + "发给" + line.receiverName +
                                        "的消息没有得到房间服务器的确认。");
        unconfirmed_.erase(it);
    }
}

// Connection, address and port state are set before the join goes out, as SendCommand relies on
// them. The watch starts first too, so the join counts as watched traffic.
void RoomSession::Start(const proto::RoomConnection& connection, const proto::RoomInfo& info) {
    conn_ = connection;
    info_ = info;
    serverAddress_ = info.serverAddress;
    serverPort_ = roomPortForSelector(info.portSelector);
    port_.setActive(true);
    ticking_ = true;
    closed_ = false;
    if (watchLink_) watch_.start(clock_.tickMs(), port_.heardCount());

    proto::JoinRequest join;
    // Identity alone: the ticket pair arrives with the answer to this request.
    join.id = {conn_.userId, info_.roomId, conn_.loginKey};
    join.clientId = cfg_.clientId();
    join.adapterAddress = adapterAddress();
    SendCommand(join.encode());
}

// Setting closed_ first makes a second call, even one from inside RoomClosing, return at once. The
// microphone side is told while the port is still active, and the leave command goes out before
// the port is switched off. Chat lines still unconfirmed are dropped without a report.
void RoomSession::Close() {
    if (closed_) return;
    closed_ = true;
    ticking_ = false;
    watch_.stop();
    unconfirmed_.clear();
    if (mic_) mic_->RoomClosing();
    timeouts_.Clear();
    SendCommand(proto::LeaveRoom{header()}.encode());
    port_.setActive(false);
}

void RoomSession::leaveWith(const std::string& message) { events_.leave(info_.roomId, message); }

// One timer step: expired requests, link watch, keep-alive, then at most one incoming packet. A
// burst therefore drains over as many ticks as it has packets.
void RoomSession::onTick() {
    if (!ticking_) return;
    timeouts_.Step();
    watchStep();
    // The counter has to exceed the limit, so a keep-alive goes out on tick kKeepAliveTicks + 1:
    // with a limit of 3, on the 4th, 8th and 12th tick.
    if (++tickCounter_ > kKeepAliveTicks) {
        tickCounter_ = 0;
        SendCommand(proto::RoomKeepAlive{header()}.encode());
        // Keep-alive answers reset this time; other packets do not. The test runs once per
        // keep-alive round, so leaving can come up to a round after the limit. Ticking stops
        // before the event, which keeps it from being raised again.
        if (tickDiff(clock_.tickMs(), lastKeepAliveAnswer_) > kSilenceLimitMs) {
            ticking_ = false;
            watch_.stop();
            leaveWith("因网络连接超时退出房间！");
            return;
        }
    }
    if (auto packet = port_.takeOne()) Dispatch(*packet);
}

void RoomSession::Dispatch(std::span<const uint8_t> p) {
    // The size check must come first, since the command code is read at offset 4 before any
    // decoder has looked at the record. 9005 arrives there as 2D 23 00 00.
    if (p.size() < proto::kEnvelopeSize) return;
    const int32_t c = loadLE<int32_t>(p.data() + 4);
    switch (c) {
    case code::kJoinAnswer: onJoinAnswer(p); break;
    case code::kKeepAliveAnswer: onKeepAliveAnswer(p); break;
    case code::kUserList: onUserList(p); break;
    case code::kMemberEntered: onMemberEntered(p); break;
    case code::kMemberLeft: onMemberLeft(p); break;
    case code::kRoomInfoChanged: onRoomInfoChanged(p); break;
    case code::kRestartNotice: onRestartNotice(p); break;
    case code::kAdminAdded: onRoleChange<proto::AdminAdded>(p, kRoleAdmin, 0); break;
    case code::kTempAdminAdded: onRoleChange<proto::TempAdminAdded>(p, kRoleTempAdmin, 1); break;
    case code::kAdminRemoved: onRoleChange<proto::AdminRemoved>(p, 0, 2); break;
    case code::kTempAdminRemoved: onTempAdminRemoved(p); break;
    case code::kKickedOut: onKickedOut(p); break;
    case code::kKickAnswer: onKickAnswer(p); break;
    case code::kMuteNotice: onMuteNotice(p); break;
    case code::kChatLine: onChatLine(p); break;
    case code::kWhisperLine: onWhisperLine(p); break;
    case code::kChatRefusal: onChatRefusal(p); break;
    case code::kAnnouncement: onAnnouncement(p); break;
    case code::kNoticePublished: onNoticePublished(p); break;
    case code::kFunWordAnswer: onFunWordAnswer(p); break;
    case code::kFunWordLine: onFunWordLine(p); break;
    case code::kDiceResult: onDiceResult(p); break;
    case code::kRoomCollected: onRoomCollected(p); break;
    default:
        // Codes unknown here go to the microphone side first, which is optional; what it does not
        // take goes to the fallback, and without one the packet is dropped.
        if (mic_ && mic_->Handle(c, p)) break;
        if (fallback_) fallback_(c, p);
        break;
    }
}

// ---- Rights ----

proto::RightsRecord RoomSession::MyRights() const {
    // Computed on each call from the current level, role and castle, so a role change counts at
    // once. The lord is tested first: an ID that is both lord and lady gets the lord's rights.
    proto::RightsRecord r = mergeRights(conn_.levelRights, conn_.roleRights);
    // An empty castle (ID 0) grants nothing, whatever the own ID.
    if (castle_.lordId != 0 && conn_.userId == castle_.lordId) r = mergeRights(r, castle_.lordRights);
    else if (castle_.ladyId != 0 && conn_.userId == castle_.ladyId) r = mergeRights(r, castle_.ladyRights);
    return r;
}

bool RoomSession::CanSeeHidden(const proto::UserRecord& user) const {
    return isMemberOf(MyRights().seeHidden, user.levelKind, user.roleKind);
}

bool RoomSession::IsPlainMember() const { return isPlainMember(conn_.levelKind, conn_.roleKind); }

// Leaves the bracket open for the caller to close: member 42 gives "nick(42", and an unknown one
// "(42".
std::string RoomSession::label(int32_t userId) const {
    const auto* u = users_.Peek(userId);
    std::string name = u ? gbkToUtf8(u->nickname) : std::string();
    return name + "(" + std::to_string(userId);
}

// ---- Connection commands ----

void RoomSession::showJoinText(const std::string& gbkText, const char* picture) {
    if (trimBlanks(gbkText).empty()) return;
    std::string html = "<img src=\"" + cfg_.appPath(picture) + "\" /><font style=\"" +
                       gbkToUtf8(info_.welcomeStyle) + "\">" + gbkToUtf8(makePlain(gbkText)) +
                       "</font><br />";
    chat_.ShowHtml(html);
}

void RoomSession::onJoinAnswer(std::span<const uint8_t> p) {
    auto a = proto::JoinAnswer::decode(p);
    if (!a) return;
    ticketFirst_ = a->ticketFirst;
    ticketSecond_ = a->ticketSecond;
    showJoinText(info_.welcome, "Picture\\Room\\Welcome.gif");
    showJoinText(info_.notice, "Picture\\Room\\Node.gif");
    if (IsPlainMember() && info_.chatInterval > 0) {
        const std::string n = std::to_string(info_.chatInterval);
        const char* who = conn_.levelKind == kLevelRegistered ? "您是注册用户，您进房间" : "您是游客用户，您进房间";
        sys(2, kPrivateScreen, who + n + "秒后才能发公聊信息，公聊的间隔时间是" + n + "秒！");
    }
    if (!a->runway.empty()) events_.runwayAppended(a->runway);
}

void RoomSession::onKeepAliveAnswer(std::span<const uint8_t> p) {
    auto a = proto::KeepAliveAnswer::decode(p);
    if (!a) return;
    // Feeds the silence test in onTick. A record that fails to decode leaves the time and the old
    // ticket as they were.
    lastKeepAliveAnswer_ = clock_.tickMs();
    ticketFirst_ = a->ticketFirst;
    ticketSecond_ = a->ticketSecond;
}

void RoomSession::announceEntrance(const proto::UserRecord& user) {
    // Hidden members are announced to themselves and to those whose seeHidden set covers them; for
    // others the entrance passes without a line.
    if (user.hidden != 0 && user.userId != conn_.userId && !CanSeeHidden(user)) return;
    chat_.ShowEnterRoom(user, MyRights());
}

void RoomSession::requestMicDetails(int32_t userId) {
    // 20120 (30 bytes): identity, the member at 20, the ticket at 24 and 28.
    ByteWriter w(30);
    w.putAt<int32_t>(0, proto::kMagic);
    w.putAt<int32_t>(4, code::kMicDetailsRequest);
    w.putAt<int32_t>(8, conn_.userId);
    w.putAt<int32_t>(12, info_.roomId);
    w.putAt<int32_t>(16, conn_.loginKey);
    w.putAt<int32_t>(20, userId);
    w.putAt<int32_t>(24, ticketFirst_);
    // Two bytes at 28 end exactly at the 30 the writer was given.
    w.putAt<uint16_t>(28, ticketSecond_);
    SendCommand(w.take());
}

void RoomSession::onUserList(std::span<const uint8_t> p) {
    auto list = proto::UserList::decode(p);
    if (!list) return;
    for (const auto& u : list->users) {
        // The remaining time is measured on the server's clock and added to the local one, so a
        // difference between the clocks does not matter: expiry 100.5 at server time 100.0 leaves
        // 0.5 from the local now.
        if (u.userId == conn_.userId && u.sealId > 0 && u.sealExpiry > list->serverTime)
            events_.ownSealStarted(u.sealId, u.sealExpiry - list->serverTime + delphiNow());
        if (const auto* stored = users_.AddUser(u)) announceEntrance(*stored);
        if (u.micKind == 1) requestMicDetails(u.userId);
    }
    users_.Refresh();
    events_.refreshUserLists();
}

void RoomSession::onMemberEntered(std::span<const uint8_t> p) {
    auto m = proto::MemberEntered::decode(p);
    if (!m || m->userId == conn_.userId) return;
    if (const auto* stored = users_.AddUser(m->user)) announceEntrance(*stored);
    users_.Refresh();
    events_.refreshUserLists();
}

void RoomSession::onMemberLeft(std::span<const uint8_t> p) {
    auto m = proto::MemberLeft::decode(p);
    if (!m) return;
    // The nickname and the hidden flag come from the list entry, so the line has to be shown
    // before RemoveUser. The microphone side is also told before the entry goes.
    if (const auto* u = users_.Peek(m->userId)) {
        if (u->hidden == 0 || CanSeeHidden(*u)) chat_.ShowOutRoom(u->userId, gbkToUtf8(u->nickname));
    }
    if (mic_) mic_->MemberGone(m->userId);
    users_.RemoveUser(m->userId);
    events_.memberGone(m->userId);
    users_.Refresh();
    events_.refreshUserLists();
}

void RoomSession::onRoomInfoChanged(std::span<const uint8_t> p) {
    auto m = proto::RoomInfoChanged::decode(p);
    if (!m) return;
    proto::RoomInfo next = m->info;
    next.notice = cutGbk(makePlain(next.notice), 250);
    // The address fields of the joined room are carried over into the new record. Commands keep
    // going to serverAddress_ and serverPort_, which are set in Start.
    next.serverAddress = info_.serverAddress;
    next.serverPort = info_.serverPort;
    info_ = std::move(next);
    sys(2, kPublicScreen, "房间信息改变了！");
}

void RoomSession::onRestartNotice(std::span<const uint8_t> p) {
    auto m = proto::RestartNotice::decode(p);
    if (!m) return;
    std::string reason(trimBlanks(m->reason));
    std::string line = reason.empty() ? std::string() : "由于" + gbkToUtf8(reason) + ",";
    sys(2, kPrivateScreen, line + "10分钟之后房间重启！");
}

// ---- Role changes ----

template <class R>
void RoomSession::onRoleChange(std::span<const uint8_t> p, uint8_t modelKind, int which) {
    auto m = R::decode(p);
    if (!m) return;
    static const char* const kPhrase[] = {"加为本房间的管理员!", "加为本房间的临时管理员!",
                                          "取消本房间的管理员!"};
    const std::string phrase = kPhrase[which];
    const int32_t own = conn_.userId;
    // The three texts address the member concerned, the one who acted and everybody else; the last
    // goes to the public pane.
    if (m->memberId == own) sys(2, kPrivateScreen, label(m->actorId) + ") " + phrase);
    else if (m->actorId == own) sys(2, kPrivateScreen, label(m->memberId) + ") 被 你 " + phrase);
    else sys(2, kPublicScreen, label(m->memberId) + ") 被 " + label(m->actorId) + ") " + phrase);

    if (auto* u = m->memberId != 0 ? users_.FindUser(m->memberId) : nullptr) {
        u->roleKind = modelKind;
        u->role = m->role;
        u->roleExtra = m->roleExtra;
    }
    if (m->memberId == own) {
        // For an added administrator the own kind is the low byte of the role code, so code 5
        // gives 5 here while the list entry holds 13. Replacing roleRights below changes what
        // MyRights returns from the next call on.
        conn_.roleKind = which == 0 ? uint8_t(m->role.code & 0xFF) : modelKind;
        conn_.role = m->role;
        conn_.roleExtra = m->roleExtra;
        conn_.roleRights = m->rights;
    }
    users_.Refresh();
    events_.refreshUserLists();
}

void RoomSession::onTempAdminRemoved(std::span<const uint8_t> p) {
    auto m = proto::TempAdminRemoved::decode(p);
    if (!m) return;
    const int32_t own = conn_.userId;
    const std::string phrase = "取消临时管理员身份！";
    if (m->memberId == own) sys(1, kPrivateScreen, label(m->actorId) + ") " + phrase);
    else if (m->actorId == own) sys(1, kPrivateScreen, label(m->memberId) + ") 被你" + phrase);
    else sys(1, kPublicScreen, label(m->memberId) + ") 被 " + label(m->actorId) + ") " + phrase);

    if (auto* u = m->memberId != 0 ? users_.FindUser(m->memberId) : nullptr) {
        u->roleKind = 0;
        u->role = proto::Rank{};
        u->roleExtra = 0;
    }
    if (m->user.userId == own) {
        conn_.roleKind = m->user.roleKind;
        conn_.role = m->user.role;
        conn_.roleExtra = m->user.roleExtra;
    }
    users_.Refresh();
    events_.refreshUserLists();
}

// ---- Administration notices that end or change one's own stay ----

void RoomSession::onKickedOut(std::span<const uint8_t> p) {
    // 9005: 8 actor (-3 room closed, -4 the system), 16 kind, 17 member.
    ByteReader r(p);
    const int32_t actor = r.at<int32_t>(8);
    const uint8_t kind = r.at<uint8_t>(16);
    const int32_t member = r.at<int32_t>(17);
    if (!r.ok()) return;
    const int32_t own = conn_.userId;
    if (member == own) {
        std::string text;
        if (actor == -4) text = "被系统强制请出房间！";
        else if (actor == -3) text = "房间关闭，你被系统请出房间";
        else text = label(actor) + ") 踢出房间";
        events_.memberGone(own);
        leaveWith(text);
        return;
    }
    // Removals by the system (-3, -4) show no line for other members, but the member is still
    // taken out below.
    if (actor > 0) {
        const char* what = kind == 2 ? "踢出房间并禁止登陆" : kind == 3 ? "踢出房间并封闭IP" : "踢出房间";
        std::string by = actor == own ? std::string("你 ") : label(actor) + ") ";
        sys(2, actor == own ? kPrivateScreen : kPublicScreen, label(member) + ") 被 " + by + what);
    }
    if (mic_) mic_->MemberGone(member);
    events_.memberGone(member);
    users_.RemoveUser(member);
    users_.Refresh();
    events_.refreshUserLists();
}

void RoomSession::onKickAnswer(std::span<const uint8_t> p) {
    auto m = proto::KickAnswer::decode(p);
    if (!m) return;
    timeouts_.Cancel(code::kKick, m->memberId);
    // Reasons 10 and 4 end the own stay, independently of the result tested after them.
    if (m->reason == 10) leaveWith("你已在其它地方登录此房间");
    else if (m->reason == 4) leaveWith("房间关闭");
    if (m->result < 0) sys(2, kPrivateScreen, "踢用户出房间失败！");
}

void RoomSession::onMuteNotice(std::span<const uint8_t> p) {
    // 8007: 8 actor (0 the system), 16 kind (0 mute, 1 unmute), 17 int16 minutes, 19 member.
    ByteReader r(p);
    const int32_t actor = r.at<int32_t>(8);
    const uint8_t kind = r.at<uint8_t>(16);
    const int16_t minutes = r.at<int16_t>(17);
    const int32_t memberId = r.at<int32_t>(19);
    if (!r.ok()) return;
    if (memberId == 0) return;
    auto* member = users_.FindUser(memberId);
    // A notice naming an unknown actor is dropped whole, mute state included; 0 is exempt because
    // it stands for the system.
    if (!member || (actor != 0 && !users_.Peek(actor))) return;
    const int32_t own = conn_.userId;
    const std::string min = std::to_string(minutes);
    if (kind == 0) {
        if (memberId == own) {
            sys(1, kPrivateScreen, label(actor) + ") 禁言" + min + "分钟");
            events_.attention();
        } else if (actor == own) {
            sys(1, kPrivateScreen, label(memberId) + ") 被 你 禁言" + min + "分钟!");
        } else {
            sys(1, kPublicScreen, label(memberId) + ") 被 " + label(actor) + ") 禁言" + min + "分钟!");
        }
    } else {
        if (memberId == own) {
            sys(1, kPrivateScreen, actor == 0 ? std::string("你因为禁言时间过期而被系统解除禁言")
                                              : label(actor) + ") 解除禁言");
            events_.attention();
        } else if (actor == own) {
            sys(1, kPrivateScreen, label(memberId) + ") 被 你 解除禁言!");
        } else {
            sys(1, kPublicScreen, actor == 0 ? label(memberId) + ") 因为禁言时间过期而被系统解除禁言!"
                                             : label(memberId) + ") 被 " + label(actor) + ") 解除禁言!");
        }
    }
    member->muted = kind == 0 ? 1 : 0;
    // SendChatLine looks at conn_.muted, not at the list entry, so the own state has to be copied.
    if (memberId == own) conn_.muted = member->muted;
    users_.Refresh();
    events_.refreshUserLists();
}

void RoomSession::ClickRoomLink(int32_t roomId, const std::string& argument) {
    // A link to the current room does nothing.
    if (roomId != info_.roomId) events_.enterRoom(roomId, argument);
}

} // namespace vel
