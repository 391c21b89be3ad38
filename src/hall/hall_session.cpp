/*
 * Drives a hall client as a state machine fed by clock steps and received packets. Discovery asks
 * the configured servers; the first answer fixes currentServer_ and sends the sign-in, whose
 * answer replaces user_ and opens the hall page. Packets leave the queue through dispatch(), which
 * hands them to a handler or stores pushed data in data_. Entering a room takes two exchanges: the
 * hall server names an entry type, then that type's port on the same server admits or refuses. The
 * keep-alive values in user_ change with keep-alive answers and go into later hall requests. Once
 * the state is Ended, the timer steps and dispatch() do nothing.
 */
#include "hall/hall_session.h"

#include <algorithm>
#include <random>

#include "core/bytes.h"
#include "core/gbk.h"
#include "core/log.h"
#include "core/text.h"
#include "hall/login.h"

namespace vel {

namespace {

constexpr const char* kLoginCaption = "登录";
constexpr const char* kEnterCaption = "进入房间";

// A step is due when `now` has reached `due` (ticks wrap; compare through tickDiff).
bool reached(uint32_t now, uint32_t due) { return tickDiff(now, due) < 0x80000000u; }

// Moves `due` past `now` by whole periods; a late caller does not get a burst of steps.
void advance(uint32_t& due, uint32_t now, uint32_t period) {
    // With due 1000, period 100 and now 1250 the difference 250 gives 2 whole periods, plus 1
    // makes 3, so due becomes 1300 and stays on the original grid. Call it only once due is
    // reached: before that the unsigned difference wraps to a huge number.
    due += period * (tickDiff(now, due) / period + 1);
}

// Null for a status without a text: onRoomServerAnswer then shows no message but still hides the
// entry status.
const char* roomServerStatusText(int32_t status) {
    switch (status) {
    case 1: return "房间不存在！";
    case 2: return "房间服务器关闭！";
    case 3: return "用户未登陆大厅！";
    case 4: return "您的号码只能进人气房间！";
    default: return nullptr;
    }
}

} // namespace

std::string hallPageUrl(const std::string& page, int32_t userId, const std::string& password, uint8_t hidden) {
    bool none = password.empty();
    // One test decides both fields, so ID 5 with an empty password and hidden 1 ends in
    // "?UserID=0&password=0&IsHide=1".
    return page + "?UserID=" + (none ? std::string("0") : std::to_string(userId)) +
           "&password=" + (none ? std::string("0") : password) + "&IsHide=" + std::to_string(int(hidden));
}

// The 0 doubles as a stop sign: onRoomServerAnswer sends no entry request for it.
uint16_t entryPortForType(int32_t entryType) {
    switch (entryType) {
    case 1: return 20011;
    case 2: return 20022;
    case 3: return 20033;
    default: return 0;
    }
}

void prepareRoomInfo(std::vector<uint8_t>& info, uint32_t entryAddress, uint16_t entryPort) {
    // All offsets below are fixed, so a record of another size is left untouched.
    if (info.size() != proto::RoomInfo::kSize) return;
    constexpr size_t kStyle = 1134, kStyleMax = 100;
    // The style is a length byte followed by room for 100 bytes. The cap keeps a larger length
    // byte from pulling the fields behind it into the text.
    size_t len = std::min<size_t>(info[kStyle], kStyleMax);
    std::string_view raw(reinterpret_cast<const char*>(info.data() + kStyle + 1), len);
    // This must be a copy, since raw points into the very bytes that are cleared next.
    std::string style(trimBlanks(raw));
    // Clears the length byte and all 100 text bytes, so no tail of a longer text stays behind the
    // trimmed one.
    std::fill(info.begin() + kStyle, info.begin() + kStyle + 1 + kStyleMax, uint8_t{0});
    info[kStyle] = static_cast<uint8_t>(style.size());
    std::copy(style.begin(), style.end(), info.begin() + kStyle + 1);
    storeLE<uint32_t>(info.data() + 1240, entryAddress);
    storeLE<uint16_t>(info.data() + 1244, entryPort);
}

void HallSession::stampSourceAddress(std::vector<uint8_t>& packet, uint32_t addr, uint16_t port) {
    // Runs on the packet before dispatch() sees it. The address stamped here is what onServerInfo
    // takes as currentServer_, so later hall traffic goes to the host that really answered.
    if (packet.size() < proto::ServerInfoAnswer::kSize) return;
    if (loadLE<int32_t>(packet.data() + 4) != proto::code::kServerInfoAnswer) return;
    storeLE<uint32_t>(packet.data() + 22, addr);
    storeLE<uint16_t>(packet.data() + 26, port);
}

HallSession::HallSession(CommandPort& port, Clock& clock, HallView& view, TvelChatCFG& cfg, HallSetup setup,
                         proto::SignedInUser user)
    : port_(port), clock_(clock), view_(view), cfg_(cfg), setup_(std::move(setup)), user_(std::move(user)) {
    // A caller may set localNow to an empty function, and onCastleEvent calls it without a test.
    if (!setup_.localNow) setup_.localNow = delphiNow;
}

void HallSession::start() {
    // Works once per object: an ended session does not return to Idle, so signing in anew needs a
    // new HallSession.
    if (state_ != State::Idle) return;
    const uint32_t now = clock_.tickMs();
    state_ = State::Discovering;
    queueEnabled_ = keepAliveEnabled_ = discoveryEnabled_ = true;
    // Both clocks start here, so the keep-alive silence is measured from start() until a first
    // answer comes.
    lastKeepAliveAnswer_ = lastEntryAttempt_ = now;
    // Only a preliminary value; onServerInfo replaces it with the server that answered.
    currentServer_ = setup_.servers.empty() ? 0 : setup_.servers.front();
    discoveryTag_ = 0;
    nextQueue_ = now + kQueueIntervalMs;
    nextDiscovery_ = now + kDiscoveryIntervalMs;
    nextKeepAlive_ = now + kKeepAliveIntervalMs;
    onDiscoveryTick();
}

void HallSession::onTick() {
    if (state_ == State::Idle) return;
    // Tells watchStep that nextKeepAlive_ is being kept up to date and may be relied on.
    tickDriven_ = true;
    const uint32_t now = clock_.tickMs();
    // Each step tests its own flag just before running, because an earlier step can clear it: a
    // server answer taken from the queue here switches discovery off before the test below.
    if (queueEnabled_ && reached(now, nextQueue_)) {
        advance(nextQueue_, now, kQueueIntervalMs);
        onQueueTick();
    }
    if (discoveryEnabled_ && reached(now, nextDiscovery_)) {
        advance(nextDiscovery_, now, kDiscoveryIntervalMs);
        onDiscoveryTick();
    }
    if (keepAliveEnabled_ && reached(now, nextKeepAlive_)) {
        advance(nextKeepAlive_, now, kKeepAliveIntervalMs);
        onKeepAliveTick();
    }
}

void HallSession::sendToHall(const std::vector<uint8_t>& record) {
    // currentServer_ must be set before this is used. The send is also reported to the link watch;
    // sendRoomEntry, which uses another port, reports its own.
    port_.send(currentServer_, kHallPort, record);
    watch_.sent(clock_.tickMs());
}

void HallSession::watchLink(LinkWatch::Settings settings) {
    // Only onSignInAnswer starts the watch, so this has to be called before that answer arrives.
    watchLink_ = true;
    watch_ = LinkWatch(settings);
}

void HallSession::watchStep() {
    if (!watch_.running()) return;
    const uint32_t now = clock_.tickMs();
    // Tourists send no keep-alive: their link is judged by what they send anyway. A probe
    // right before the regular keep-alive would renew the server's keep-alive values twice
    // within one round trip (a request still carrying the first would be refused): the
    // regular one probes then.
    const bool regularDue = tickDriven_ && keepAliveEnabled_ &&
                            (reached(now, nextKeepAlive_) || tickDiff(nextKeepAlive_, now) < kProbeQuietMs);
    // With the regular keep-alive due at 30000, a probe at 28900 may go (1100 ms ahead), while one
    // at 29200 is held back (800 is under 1000). An owner with its own timers leaves
    // nextKeepAlive_ unmoved, so the quiet time does not apply there.
    if (user_.userId != 0 && !regularDue && watch_.probeDue(now)) sendKeepAlive();
    switch (watch_.step(now, port_.heardCount())) {
    case LinkWatch::Change::Lost: view_.connectionChanged(true); break;
    case LinkWatch::Change::Restored: view_.connectionChanged(false); break;
    case LinkWatch::Change::None: break;
    }
}

int32_t HallSession::nonce() {
    static thread_local std::mt19937 gen{std::random_device{}()};
    uint32_t r = std::uniform_int_distribution<uint32_t>(0, 9999999)(gen);
    // The sum is unsigned, so it wraps without harm, and the result may be negative.
    return static_cast<int32_t>(r + clock_.tickMs());
}

void HallSession::onDiscoveryTick() {
    if (!discoveryEnabled_) return;
    // Counting from start(), rounds go out at 0, 3000 and 6000 ms, and the step at 9000 ms finds
    // the tag at 3 and gives up. The last round thus gets a full interval to be answered.
    if (discoveryTag_ >= kDiscoveryRounds) {
        discoveryTag_ = 0;
        discoveryEnabled_ = queueEnabled_ = keepAliveEnabled_ = false;
        state_ = State::Ended;
        view_.showMessageThenRestart(kLoginCaption, "服务器连接超时！");
        return;
    }
    if (!connected_) {
        view_.setHallStatus("获取服务器信息中");
        proto::ServerInfoRequest req;
        req.sessionValue = user_.sessionValue;
        req.userId = user_.userId;
        const Bytes rec = req.encode();
        // Every configured server gets the same bytes. With an empty list nothing is sent and the
        // session runs into the timeout above.
        for (uint32_t server : setup_.servers) port_.send(server, kHallPort, rec);
    }
    ++discoveryTag_;
}

void HallSession::onQueueTick() {
    if (!queueEnabled_) return;
    watchStep();
    if (auto packet = port_.takeOne()) dispatch(*packet);
}

void HallSession::onKeepAliveTick() {
    // User ID 0 is a tourist: no keep-alive goes out, so the silence rule below must not apply
    // either.
    if (!keepAliveEnabled_ || !connected_ || user_.userId == 0) return;
    sendKeepAlive();
    // Without a single answer since start(), the step at 180000 ms passes and the one at 210000 ms
    // ends the sign-in.
    if (tickDiff(clock_.tickMs(), lastKeepAliveAnswer_) > kKeepAliveSilenceMs)
        endSignIn("网络连接超时，是否重新登录？");
}

void HallSession::sendKeepAlive() {
    // Carries the latest pair of keep-alive values. watchStep uses this as its link probe too, so
    // the answer to a probe also renews the pair and the silence clock.
    proto::HallKeepAlive ka;
    ka.userId = user_.userId;
    ka.sessionValue = user_.sessionValue;
    ka.keepAliveA = user_.keepAliveA;
    ka.keepAliveB = user_.keepAliveB;
    sendToHall(ka.encode());
}

void HallSession::endSignIn(const char* question) {
    // Everything is stopped before the view is told, so a call back from signInLost finds the
    // session already ended. connected_ stays set, and a later signOut() still sends its record.
    keepAliveEnabled_ = queueEnabled_ = discoveryEnabled_ = false;
    watch_.stop();
    state_ = State::Ended;
    view_.signInLost(question);
}

void HallSession::signOut() {
    // True from the first server answer on, so a sign-out also goes out while the sign-in is still
    // unanswered. Clearing it makes a second call send nothing.
    if (connected_) {
        proto::SignOut so;
        so.sessionValue = user_.sessionValue;
        so.userId = user_.userId;
        so.keepAliveA = user_.keepAliveA;
        so.keepAliveB = user_.keepAliveB;
        sendToHall(so.encode());
        connected_ = false;
    }
    keepAliveEnabled_ = queueEnabled_ = discoveryEnabled_ = false;
    watch_.stop();
    state_ = State::Ended;
}

void HallSession::dispatch(const std::vector<uint8_t>& p) {
    if (state_ == State::Idle || state_ == State::Ended) return;
    // The size test comes first because the magic at 0 and the code at 4 are read straight from
    // the bytes.
    if (p.size() < proto::kEnvelopeSize || loadLE<int32_t>(p.data()) != proto::kMagic) return;
    namespace c = proto::code;
    const std::span<const uint8_t> s(p);
    switch (loadLE<int32_t>(p.data() + 4)) {
    case c::kServerInfoAnswer: onServerInfo(p); break;
    case c::kSignInAnswer: onSignInAnswer(p); break;
    case c::kKeepAliveAnswer: onKeepAliveAnswer(p); break;
    case c::kSignedInElsewhere: onSignedInElsewhere(p); break;
    case c::kWeekStarList:
        // A pushed list replaces the old one as a whole; one that fails to decode leaves the old
        // list in place.
        if (auto l = proto::WeekStarList::decode(s)) data_.weekStars = std::move(l->pairs);
        break;
    case c::kMonthStarList:
        if (auto l = proto::MonthStarList::decode(s)) data_.monthStars = std::move(l->pairs);
        break;
    case c::kCastleEvent: onCastleEvent(p); break;
    case c::kCastleRights:
        if (auto r = proto::CastleRights::decode(s)) {
            data_.lordRights = r->lord;
            data_.ladyRights = r->lady;
        }
        break;
    case c::kPersonalInfoAnswer:
        if (auto a = proto::PersonalInfoAnswer::decode(s)) view_.personalInfoResult(a->result);
        break;
    case c::kRoomServerAnswer: onRoomServerAnswer(p); break;
    case c::kRoomEntryAnswer: onRoomEntryAnswer(p); break;
    default: break;
    }
}

void HallSession::onServerInfo(const std::vector<uint8_t>& p) {
    if (connected_ || state_ != State::Discovering) return; // the first answer wins
    auto a = proto::ServerInfoAnswer::decode(p);
    if (!a) return;
    view_.setHallStatus("得到应答，与服务器建立连接");
    discoveryEnabled_ = false;
    // From here the keep-alive step is active, even before the sign-in is answered. currentServer_
    // has to be set before sendToHall below, which addresses the request with it.
    connected_ = true;
    state_ = State::SigningIn;
    currentServer_ = a->sourceAddress;
    proto::SignInRequest req;
    req.nonce = nonce();
    req.userId = user_.userId;
    req.password = user_.password;
    req.adapterAddress = setup_.adapterAddress;
    sendToHall(req.encode());
}

void HallSession::onSignInAnswer(const std::vector<uint8_t>& p) {
    // Only the answer to our own sign-in counts: a second one arriving once signed in
    // (a copy, or a forged one) must not sign in again nor end the session.
    if (state_ != State::SigningIn) return;
    auto a = proto::SignInAnswer::decode(p);
    if (!a) return;
    view_.setHallStatus("正在初始化大厅页面");
    // A non-empty error text is how the server refuses the sign-in; the user record is then left
    // as it was.
    if (!a->errorText.empty()) {
        keepAliveEnabled_ = queueEnabled_ = discoveryEnabled_ = false;
        state_ = State::Ended;
        view_.showMessageThenRestart(kLoginCaption, gbkToUtf8(a->errorText));
        return;
    }
    // The ID used at login, taken before user_ is replaced by the server's record; 0 means a
    // tourist, for whom nothing is remembered.
    const int32_t heldId = user_.userId;
    if (heldId != 0) {
        rememberUserId(loginInfoPath(cfg_), heldId);
        cfg_.savePassword(heldId, cfg_.savePwd() ? cfg_.loginPassword() : std::string());
    }
    cfg_.loadUserSettings();
    cfg_.signIn().mediaSession = a->mediaSession;
    cfg_.signIn().chatFilter = a->filterText;
    cfg_.signIn().webAddress2 = a->webAddress;
    user_ = a->user;
    // The local camera finding overrides the received field, and sendRoomEntry passes it on with
    // each entry request.
    user_.cameraPresent = setup_.cameraPresent ? 1 : 0;

    const std::string site = gbkToUtf8(cfg_.site().siteName);
    const std::string nick = gbkToUtf8(user_.nickname);
    if (user_.userId != 0)
        view_.setTitles(site + " " + nick + "(" + std::to_string(user_.userId) + ")", site + "(" + nick + ")",
                        "昵称：" + nick);
    else
        view_.setTitles(site + " 游客", site + "(游客)", "昵称：" + nick);
    hallUrl_ = hallPageUrl(gbkToUtf8(a->hallPage), user_.userId, gbkToUtf8(user_.password), user_.hidden);
    // Set before the view is called, so a view that acts from navigateHall or signedIn meets a
    // signed-in session.
    state_ = State::SignedIn;
    if (watchLink_) watch_.start(clock_.tickMs(), port_.heardCount());
    view_.navigateHall(hallUrl_);
    view_.signedIn();
}

void HallSession::onKeepAliveAnswer(const std::vector<uint8_t>& p) {
    auto a = proto::KeepAliveAnswer::decode(p);
    if (!a) return;
    // The new pair goes into the next keep-alive, room server request and sign-out. An answer that
    // does not decode changes neither the pair nor the silence clock.
    user_.keepAliveA = a->ticketFirst;
    user_.keepAliveB = a->ticketSecond;
    lastKeepAliveAnswer_ = clock_.tickMs();
}

void HallSession::onSignedInElsewhere(const std::vector<uint8_t>& p) {
    auto a = proto::SignedInElsewhere::decode(p);
    // A notice that names another user ID is ignored.
    if (!a || a->userId != user_.userId) return;
    endSignIn("用户在别处登录，被迫下线。是否重新登录？");
}

void HallSession::onCastleEvent(const std::vector<uint8_t>& p) {
    auto e = proto::CastleEvent::decode(p);
    if (!e) return;
    const DelphiTime local = setup_.localNow();
    int64_t offset = secondsBetween(local, e->serverTime);
    // The difference comes without a sign, so the direction is added here. Local 12:00:00 against
    // server 12:00:30 gives -30, and a castle time of 11:00:30 becomes 11:00:00 local.
    if (e->serverTime > local) offset = -offset;
    proto::CastleRecord castle = e->castle;
    castle.takenAt = addSeconds(offset, castle.takenAt);
    castle.secondTime = addSeconds(offset, castle.secondTime);
    data_.castle = castle;
    data_.clockOffsetSeconds = offset;
    // Unlike the stored castle times, serverTime is passed on unshifted, on the server's clock.
    view_.castleEvent(e->eventType, e->troopsAdded, e->serverTime);
}

// ---- Room entry ----

void HallSession::enterRoomFromLink(int32_t roomId, uint8_t entryMode) {
    // Kept for sendRoomEntry, which runs only after the hall server has answered.
    // enterRoomFromRoom does not set it, so such an entry reuses the mode of the last link.
    entryMode_ = entryMode;
    const uint32_t now = clock_.tickMs();
    // A refused link does not move lastEntryAttempt_: after one accepted at 5000, a link at 6500
    // is refused and one at 7000 goes through.
    if (tickDiff(now, lastEntryAttempt_) < kEntryIntervalMs) {
        view_.showMessage(kEnterCaption, "进入房间过快，请稍后再试！");
        return;
    }
    // Recorded before the tests below, so a link that only activates an open room or meets the
    // room limit also starts the waiting time.
    lastEntryAttempt_ = now;
    if (view_.isRoomOpen(roomId)) {
        view_.activateRoom(roomId);
        return;
    }
    if (view_.openRoomCount() >= user_.maxRooms) {
        view_.showMessage(kEnterCaption, "您不能进入更多房间, 请先退出一个房间!");
        return;
    }
    requestRoomServer(roomId);
}

void HallSession::enterRoomFromRoom(int32_t roomId) {
    if (view_.isRoomOpen(roomId)) {
        view_.activateRoom(roomId);
        return;
    }
    if (view_.openRoomCount() >= user_.maxRooms) {
        // The request pauses here; the view resumes it through continueEnterRoom after closing a
        // room.
        view_.askLeaveCurrentRoom(roomId, "您不能进入更多房间，是否退出当前房间？");
        return;
    }
    requestRoomServer(roomId);
}

// Does not test the room limit again, so the view must have closed a room first.
void HallSession::continueEnterRoom(int32_t roomId) { requestRoomServer(roomId); }

// First exchange of a room entry; onRoomServerAnswer carries on from its answer.
void HallSession::requestRoomServer(int32_t roomId) {
    view_.setEntryStatus("正在获取服务器信息");
    proto::RoomServerRequest req;
    req.sessionValue = user_.sessionValue;
    req.userId = user_.userId;
    req.roomId = roomId;
    req.keepAliveA = user_.keepAliveA;
    req.keepAliveB = user_.keepAliveB;
    sendToHall(req.encode());
}

void HallSession::sendRoomEntry(int32_t roomId, uint32_t addr, uint16_t port, const std::string& roomPasswordGbk) {
    proto::RoomEntryRequest req;
    req.userId = user_.userId;
    req.roomId = roomId;
    req.sessionValue = user_.sessionValue;
    req.password = user_.password;
    req.roomPassword = roomPasswordGbk;
    req.cameraPresent = user_.cameraPresent;
    req.entryMode = entryMode_;
    req.entryAddress = addr;
    req.entryPort = port;
    // Goes to the entry port instead of kHallPort, which is why sendToHall cannot be used.
    port_.send(addr, port, req.encode());
    watch_.sent(clock_.tickMs());
}

void HallSession::onRoomServerAnswer(const std::vector<uint8_t>& p) {
    auto a = proto::RoomServerAnswer::decode(p);
    if (!a) return;
    view_.setEntryStatus("得到服务器应答");
    if (a->status != 0) {
        if (const char* text = roomServerStatusText(a->status)) view_.showMessage(kEnterCaption, text);
        view_.hideEntryStatus();
        return;
    }
    const uint16_t port = entryPortForType(a->entryType);
    if (port == 0) return;
    view_.setEntryStatus("请求得到房间信息");
    // If an earlier request with a typed password was left unanswered, its mark would still stand,
    // and a password error for this try would wrongly count as a refusal of typed input.
    if (passwordSentFor_ == a->roomId) passwordSentFor_ = 0; // a fresh first try, without a password
    sendRoomEntry(a->roomId, currentServer_, port, {});
}

void HallSession::onRoomEntryAnswer(const std::vector<uint8_t>& p) {
    auto a = proto::RoomEntryAnswer::decode(p);
    if (!a) return;
    view_.setEntryStatus("得到房间信息");
    constexpr size_t kConnection = 71, kInfo = 952;
    // The two raw records adjoin: 71 + 881 = 952, and 952 + 1246 = 2198. The copies have no length
    // test of their own and rely on decode() accepting only packets that reach that far.
    std::vector<uint8_t> info(p.begin() + kInfo, p.begin() + kInfo + proto::RoomInfo::kSize);
    prepareRoomInfo(info, a->entryAddress, a->entryPort);
    // Read before the mark is cleared, since it decides whether the new prompt reports a refused
    // password.
    const bool typedPassword = passwordSentFor_ == a->roomId;
    if (typedPassword) passwordSentFor_ = 0;
    if (!a->errorText.empty()) {
        // Compared as GBK bytes, the encoding of the wire text, with surrounding blanks ignored.
        if (trimBlanks(a->errorText) == gbk("房间密码错误")) {
            // Stored before the view is asked, so roomPasswordRefused() and an immediate
            // submitRoomPassword() find it. There is one slot: a prompt for another room replaces
            // it.
            pendingPassword_ = PendingPassword{a->roomId, a->entryAddress, a->entryPort, typedPassword};
            view_.askRoomPassword(a->roomId);
        } else {
            view_.showMessage(kEnterCaption, gbkToUtf8(a->errorText));
        }
        return;
    }
    // A repeated answer for a room that is already open must not open it twice.
    if (view_.isRoomOpen(a->roomId)) return;
    AdmittedRoom room;
    room.roomId = a->roomId;
    room.name = gbkToUtf8(a->info.name);
    room.connection.assign(p.begin() + kConnection, p.begin() + kConnection + proto::RoomConnection::kSize);
    room.info = std::move(info);
    view_.openRoom(room);
    view_.setEntryStatus("正在初始化房间");
    view_.hideEntryStatus();
}

void HallSession::submitRoomPassword(int32_t roomId, const std::string& roomPassword) {
    if (!pendingPassword_ || pendingPassword_->roomId != roomId) return;
    // Copied out because the slot is emptied before the address and port are used; a second submit
    // for the same prompt then does nothing.
    const PendingPassword to = *pendingPassword_;
    pendingPassword_.reset();
    // Marks the room so that onRoomEntryAnswer can tell a refused password from a first request
    // for one.
    passwordSentFor_ = roomId;
    sendRoomEntry(roomId, to.addr, to.port, utf8ToGbk(roomPassword));
}

void HallSession::cancelRoomPassword(int32_t roomId) {
    // A late cancel for another room leaves the current prompt and its status alone.
    if (!pendingPassword_ || pendingPassword_->roomId != roomId) return;
    pendingPassword_.reset();
    view_.hideEntryStatus();
}

void HallSession::roomClosed(int32_t roomId, const std::string& roomName) {
    view_.showMessage("退出房间", "退出" + std::to_string(roomId) + "房间：" + roomName);
}

void HallSession::sendGameRequest(const std::string& gameName, int32_t first, int32_t second) {
    proto::GameRequest req;
    req.userId = user_.userId;
    // Already GBK, as texts in user_ are kept in wire form; only the game name needs converting.
    req.nickname = user_.nickname;
    req.gameName = utf8ToGbk(gameName);
    req.firstNumber = first;
    req.secondNumber = second;
    sendToHall(req.encode());
}

void HallSession::applyPersonalInfo(const std::string& nickname, const std::string& newPassword) {
    // Changes only the local record and sends nothing; later game requests carry the new nickname.
    user_.nickname = utf8ToGbk(nickname);
    // A password of blanks alone counts as no change. Otherwise the digest is taken of the text as
    // typed, untrimmed, and later room entry requests use it.
    if (!trimBlanks(newPassword).empty()) user_.password = passwordDigest(newPassword);
}

} // namespace vel
