/*
 * Runs a chat client without windows: it signs in to the hall, opens rooms, sends chat and moves
 * audio and video, printing what happens as text lines. The caller issues commands, then keeps
 * calling step(), with idleMs() telling how long it may wait in between. The hall session answers
 * through callbacks on Bot, and an admitted room becomes a Tab that owns its link, session and
 * microphone. Hall and room sessions run on the session clock, which may be scaled, while channels
 * and media run on the system clock. entry_ follows one room entry from Pending to Joined or
 * Failed across these callbacks.
 */
#include "bot.h"

#include <algorithm>

#include <filesystem>

#include "core/gbk.h"
#include "core/identity.h"
#include "hall/login.h"
#include "video.h"
#include "mic.h"
#include "voice.h"

namespace vel::bot {

namespace {

// A step is due when `now` has reached `due` (ticks wrap; compare through tickDiff).
bool reached(uint32_t now, uint32_t due) { return tickDiff(now, due) < 0x80000000u; }

std::string userLabel(const std::string& name, int32_t id) { return name + "(" + std::to_string(id) + ")"; }

// Builds one printed line, for example "[private] Ann(5) -> Bob(7) (whisper): hello".
std::string chatLine(const char* prefix, const ChatLineView& l) {
    std::string s = std::string(prefix) + " " + userLabel(l.senderName, l.senderId) + " -> " +
                    userLabel(l.receiverName, l.receiverId);
    if (l.whisper) s += " (whisper)";
    // An automatic reply whose font size is negative is printed without the mark.
    if (l.autoReply && l.font.size >= 0) s += " (auto)";
    return s + ": " + plainText(l.html);
}

} // namespace

ScaledClock::ScaledClock(double scale) : scale_(scale), start_(SystemClock::instance().tickMs()) {}

// Time starts at 1000 and runs scale_ times as fast as the system clock: with a scale of 10, 50 ms
// after construction it reads 1000 + 500 = 1500.
uint32_t ScaledClock::tickMs() const {
    const uint32_t real = tickDiff(SystemClock::instance().tickMs(), start_);
    return 1000u + static_cast<uint32_t>(static_cast<double>(real) * scale_);
}

// Makes one printable line from chat HTML: tags are dropped, line breaks become spaces, known
// entities are decoded and trailing spaces are cut. "a<br>b &lt;c" gives "a b <c".
std::string plainText(const std::string& html) {
    std::string out;
    out.reserve(html.size());
    for (size_t i = 0; i < html.size();) {
        const char c = html[i];
        if (c == '<') {
            const size_t close = html.find('>', i);
            // A '<' that is never closed ends the text; what follows it is dropped.
            if (close == std::string::npos) break;
            std::string tag = html.substr(i + 1, close - i - 1);
            for (auto& ch : tag) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            // Tags are matched by their beginning, so "br/" and "p align=left" also give a space,
            // while "/p" gives none.
            if (tag.rfind("br", 0) == 0 || tag.rfind("/br", 0) == 0 || tag.rfind("p", 0) == 0) out += ' ';
            i = close + 1;
        } else if (c == '&') {
            static const std::pair<const char*, const char*> kEntities[] = {
                {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
            bool done = false;
            for (const auto& [name, text] : kEntities) {
                if (html.compare(i, std::char_traits<char>::length(name), name) == 0) {
                    out += text;
                    // Moving past the whole entity keeps it from being decoded twice: "&amp;lt;"
                    // becomes "&lt;", not "<".
                    i += std::char_traits<char>::length(name);
                    done = true;
                    break;
                }
            }
            // An '&' that starts no known entity is kept as it is, and scanning goes on with the
            // next character.
            if (!done) out += html[i++];
        } else if (c == '\r' || c == '\n' || c == '\t') {
            out += ' ';
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Escapes typed text so that it shows literally as HTML; plainText() turns these entities back.
// Working character by character keeps the '&' of a new entity from being escaped again.
std::string typedHtml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Falls back to a numbered label when the table has no text, so number 12 gives "趣语12" and the
// line is never blank.
std::string FunWordPhrases::GetStr(int32_t number) {
    std::string phrase = table_.GetStr(number);
    return phrase.empty() ? "趣语" + std::to_string(number) : phrase;
}

// One open room: its own channel and session, and the printers of what the room shows.
struct Bot::Tab final : ChatSink, RoomEvents {
    Bot& bot;
    int32_t roomId;
    std::string name;
    // The order of these members matters: port refers to link, session to port, and mic to
    // session. They are built from top to bottom and destroyed from bottom to top, so each one
    // outlives its user.
    CommandLink link;
    CommandLinkPort port;
    RoomSession session;
    std::unique_ptr<BotMic> mic;
    // Due time of the next session tick, on the session clock; openRoom() sets it before the
    // session starts.
    uint32_t nextTick = 0;
    // Set by the first refreshUserLists() and not cleared again, so the joined line is printed
    // once per Tab.
    bool joined = false;

    // The link takes the system clock even when the session clock is scaled, so speeding up a
    // session does not speed up the timing of its channel. The references between members also
    // mean that a Tab must stay at one address, which is why rooms_ holds it by pointer.
    Tab(Bot& b, const AdmittedRoom& room)
        : bot(b), roomId(room.roomId), name(room.name), link(b.cipher_, SystemClock::instance()), port(link),
          session(b.cfg_, port, b.clock_, *this, *this, b.castle_, b.phrases_),
          mic(std::make_unique<BotMic>(session, MicSetup{b.mediaSession(), b.cfg_.keys().registration, b.dropper_.get()},
                                       b.out_)) {}

    void print(const std::string& s) { bot.print(s); }

    // ChatSink
    void ShowSystemMsg(int, int, const std::string& text) override { print("[system] " + text); }
    void ShowPublicChat(const ChatLineView& line) override { print(chatLine("[public]", line)); }
    void ShowPrivateChat(const ChatLineView& line) override { print(chatLine("[private]", line)); }
    void ShowHtml(const std::string& html) override { print("[room] " + plainText(html)); }
    void ShowPayMsg(int, const std::string& html) override { print("[notice] " + plainText(html)); }
    void ShowEnterRoom(const proto::UserRecord& user, const proto::RightsRecord&) override {
        print("[enter] " + userLabel(gbkToUtf8(user.nickname), user.userId) + " 进入房间");
    }
    void ShowOutRoom(int32_t userId, const std::string& n) override {
        print("[leave] " + userLabel(n, userId) + " 离开房间");
    }
    void ShowDice(const std::string& text, int32_t v1, int32_t v2) override {
        print("[dice] " + text + " " + std::to_string(v1) + " " + std::to_string(v2));
    }
    void ShowInterest(int32_t senderId, const std::string& senderName, const std::string& receiverName, int32_t number,
                      bool toMe) override {
        print(std::string(toMe ? "[private]" : "[public]") + " " + userLabel(senderName, senderId) + " -> " +
              receiverName + ": 趣语动画" + std::to_string(number));
    }

    // RoomEvents
    void leave(int32_t id, const std::string& message) override {
        print("[room] " + std::to_string(id) + " " + message);
        // Only noted here, because the session is still running the code that made this call and
        // closing the room would destroy it. step() closes the noted rooms once all ticks are
        // done.
        bot.closing_.push_back(id);
    }
    void attention() override {}
    void enterRoom(int32_t id, const std::string&) override {
        // A move to another room goes through the hall, which then calls openRoom() if it admits
        // the user.
        if (bot.hall_) bot.hall_->enterRoomFromRoom(id);
    }
    void refreshUserLists() override {
        // The first user list is taken as the sign that the room was really joined; later
        // refreshes print nothing.
        if (joined) return;
        joined = true;
        print("[bot] joined " + std::to_string(roomId) + " " + name + " members " +
              std::to_string(session.users().Count()));
        // Another room may have become the pending one meanwhile, and its entry must not be marked
        // as joined by this room.
        if (bot.pendingRoom_ == roomId && bot.entry_ == Entry::Pending) bot.entry_ = Entry::Joined;
    }
    void messageBox(const std::string& title, const std::string& text) override {
        print("[box] " + title + ": " + text);
    }
};

// cfg_ and phrases_ are built from options_, not from the moved-from parameter, so options_ must
// be declared ahead of them in the class.
Bot::Bot(TEncrypt& cipher, Clock& sessionClock, BotOptions options, LineSink& out)
    : cipher_(cipher), clock_(sessionClock), options_(std::move(options)), out_(out),
      cfg_(options_.appDir, ChatCfgOptions{"", options_.appDir + "/keys"}),
      phrases_(options_.phraseTable) {
    // This overload throws if the folder cannot be created, so construction fails before any
    // settings are loaded.
    std::filesystem::create_directories(options_.appDir);
    cfg_.load();
    nextChannelStep_ = SystemClock::instance().tickMs();
    // With a percentage of 0 dropper_ stays null, and the senders and receivers are handed that
    // null pointer.
    if (options_.dropMediaPercent > 0)
        dropper_ = std::make_unique<MediaDropper>(options_.dropMediaPercent, options_.dropSeed);
}

// Releases users before what they use: media, then rooms, then for both registration and hall the
// session, its port and its link. No sign-out is sent from here; quit() does that and has to be
// called first.
Bot::~Bot() {
    stopVideo();
    voiceSend_.reset();
    voiceRecv_.reset();
    rooms_.clear();
    registration_.reset();
    regPort_.reset();
    regLink_.reset();
    hall_.reset();
    hallPort_.reset();
    hallLink_.reset();
}

// Replaces the current sign-in, if there is one, with a new link and hall session. Only starts the
// exchange: the result arrives later through signedIn() or the message callbacks.
void Bot::startHall(proto::SignedInUser user) {
    if (hall_) {
        stopAudio();
        closeAllRooms();
        hall_->signOut();
    }
    // The old session and port go before hallLink_ is assigned, since that assignment destroys the
    // link they refer to.
    hall_.reset();
    hallPort_.reset();
    hallLink_ = std::make_unique<CommandLink>(cipher_, SystemClock::instance());
    hallLink_->setStampHook(&HallSession::stampSourceAddress);
    hallLink_->channel().setActive(true);
    hallPort_ = std::make_unique<CommandLinkPort>(*hallLink_);
    HallSetup setup;
    setup.servers = options_.servers;
    setup.adapterAddress = adapterAddress();
    hall_ = std::make_unique<HallSession>(*hallPort_, clock_, *this, cfg_, std::move(setup), std::move(user));
    hallStart_ = lastLink_ = clock_.tickMs();
    linked_ = false;
    // These three due times are used only when the keep-alive interval differs from the hall's
    // standard one; see step().
    nextHallQueue_ = hallStart_ + HallSession::kQueueIntervalMs;
    nextHallDiscovery_ = hallStart_ + HallSession::kDiscoveryIntervalMs;
    nextHallKeepAlive_ = hallStart_ + options_.hallKeepAliveMs;
    hall_->start();
    lastLink_ = clock_.tickMs(); // read after start(): never earlier than the hall's own mark
}

// Fills in a login check by hand, already marked ok, so the account and password go straight into
// the sign-in record.
void Bot::login(int32_t userId, const std::string& password) {
    LoginCheck check;
    check.ok = true;
    check.userId = userId;
    check.password = password;
    startHall(acceptLogin(cfg_, check, false));
}

void Bot::tourist() { startHall(touristLogin()); }

// Registration has a link of its own, so it works without a hall session and leaves an existing
// one alone. The new number arrives later through registered().
void Bot::registerUser(const std::string& nickname, const std::string& password) {
    registration_.reset();
    regPort_.reset();
    regLink_ = std::make_unique<CommandLink>(cipher_, SystemClock::instance());
    regLink_->channel().setActive(true);
    regPort_ = std::make_unique<CommandLinkPort>(*regLink_);
    registration_ = std::make_unique<RegistrationSession>(*regPort_, clock_, *this, options_.servers, adapterAddress(),
                                                          loginInfoPath(cfg_));
    // Clears the number of an earlier registration so that it cannot be mistaken for the result of
    // this one.
    registeredId_.reset();
    RegistrationForm form;
    form.nickname = nickname;
    form.password = password;
    form.passwordAgain = password;
    registration_->submit(form);
}

// Time left, on the session clock, before the next entry request is due. If the interval were 1000
// ms and 300 ms had passed since lastLink_, the result would be 700; once the interval is over it
// is 0.
uint32_t Bot::entryWaitMs() const {
    const uint32_t elapsed = tickDiff(clock_.tickMs(), lastLink_);
    return elapsed >= HallSession::kEntryIntervalMs ? 0 : HallSession::kEntryIntervalMs - elapsed;
}

// Asks the hall for a room and returns at once; the outcome shows up in entry_ through later
// callbacks. The pending fields are set before the hall is called, because a callback made during
// that call reads them.
void Bot::enter(int32_t roomId, const std::string& roomPassword) {
    if (!hall_ || !isSignedIn()) {
        print("[error] not signed in");
        entry_ = Entry::Failed;
        return;
    }
    pendingRoom_ = roomId;
    pendingPassword_ = roomPassword;
    passwordOffered_ = false;
    entry_ = Entry::Pending;
    // A room that is already open becomes the current one right away, and counts as joined if its
    // user list has been seen. The hall is still asked below.
    if (rooms_.count(roomId)) {
        current_ = roomId;
        entry_ = rooms_[roomId]->joined ? Entry::Joined : Entry::Pending;
    }
    hall_->enterRoomFromLink(roomId, 0);
    lastLink_ = clock_.tickMs(); // after the hall's own mark, as above
}

// The pointer is good only until the room closes, so callers fetch it anew for each command.
RoomSession* Bot::room(int32_t roomId) {
    auto it = rooms_.find(roomId);
    return it == rooms_.end() ? nullptr : &it->second->session;
}

RoomSession* Bot::currentSession() {
    RoomSession* r = current_ ? room(*current_) : nullptr;
    if (!r) print("[error] not in a room");
    return r;
}

// The result tells only that there was a room to speak in, not that the line was delivered. The
// same holds for the commands below.
bool Bot::say(const std::string& text) {
    RoomSession* r = currentSession();
    if (r) r->SendChatLine(0, false, typedHtml(text), options_.font, false);
    return r != nullptr;
}

bool Bot::whisper(int32_t to, const std::string& text) {
    RoomSession* r = currentSession();
    if (r) r->SendChatLine(to, true, typedHtml(text), options_.font, false);
    return r != nullptr;
}

bool Bot::funWord(int32_t to, int32_t number) {
    RoomSession* r = currentSession();
    if (r) r->SendFunWord(to, number);
    return r != nullptr;
}

bool Bot::dice() {
    RoomSession* r = currentSession();
    if (r) r->RollDice();
    return r != nullptr;
}

bool Bot::notice(const std::string& text) {
    RoomSession* r = currentSession();
    if (r) r->PublishNotice(typedHtml(text));
    return r != nullptr;
}

bool Bot::leave() {
    if (!currentSession()) return false;
    // Copied first, because closeRoom() changes or clears current_.
    const int32_t id = *current_;
    closeRoom(id);
    print("[bot] left " + std::to_string(id));
    return true;
}

// Closes the session before erasing its Tab. If it was the current room, the last remaining one in
// map order takes over: with 3, 8 and 12 open, closing 12 makes 8 current. Closing another room
// leaves current_ alone, and an unknown id does nothing.
void Bot::closeRoom(int32_t roomId) {
    auto it = rooms_.find(roomId);
    if (it == rooms_.end()) return;
    it->second->session.Close();
    rooms_.erase(it);
    if (current_ == roomId) current_ = rooms_.empty() ? std::nullopt : std::optional<int32_t>(rooms_.rbegin()->first);
}

void Bot::closeAllRooms() {
    while (!rooms_.empty()) closeRoom(rooms_.begin()->first);
}

// Starts sending to the given relay and replaces a sender that is already running. A zero address
// means the server the hall is using, and a zero port the default one, each chosen separately.
bool Bot::sendAudio(const std::string& source, MediaEndpoint relay) {
    if (!isSignedIn()) {
        print("[error] not signed in");
        return false;
    }
    // The old sender goes before the new one is built, so a failed start leaves no sender at all.
    voiceSend_.reset();
    VoiceSender::Setup s;
    s.source = source;
    s.relayAddr = relay.addr ? relay.addr : hall_->currentServer();
    s.relayPort = relay.port ? relay.port : kDefaultMediaRelayPort;
    s.session = mediaSession();
    s.registrationKey = cfg_.keys().registration;
    // A plain pointer to the one dropper that Bot owns and all media share, so media objects must
    // not outlive it.
    s.dropper = dropper_.get();
    auto sender = std::make_unique<VoiceSender>(std::move(s), out_);
    if (!sender->start()) return false;
    voiceSend_ = std::move(sender);
    return true;
}

// Counterpart of sendAudio(): it is given a relay directory instead of a relay, with the same
// fallback for a zero address or port.
bool Bot::recvAudio(int32_t userId, const std::string& outPath, MediaEndpoint directory, uint32_t seconds,
                    int64_t frames, int64_t dropFrom) {
    if (!isSignedIn()) {
        print("[error] not signed in");
        return false;
    }
    voiceRecv_.reset();
    VoiceReceiver::Setup s;
    s.userId = userId;
    s.outPath = outPath;
    s.directoryAddr = directory.addr ? directory.addr : hall_->currentServer();
    s.directoryPort = directory.port ? directory.port : kDefaultRelayDirectoryPort;
    s.session = mediaSession();
    s.registrationKey = cfg_.keys().registration;
    s.seconds = seconds;
    s.frames = frames;
    s.dropFrom = dropFrom;
    s.dropper = dropper_.get();
    auto receiver = std::make_unique<VoiceReceiver>(std::move(s), out_);
    if (!receiver->start()) return false;
    voiceRecv_ = std::move(receiver);
    return true;
}

// Passes the command to the current room's microphone. Without a current room it returns false and
// leaves error untouched.
bool Bot::micCommand(const std::string& cmd, const std::string& rest, std::string& error) {
    auto it = current_ ? rooms_.find(*current_) : rooms_.end();
    if (it == rooms_.end()) return false;
    return it->second->mic->command(cmd, rest, error);
}

// Can be called at any time, also twice, since empty pointers are skipped.
void Bot::stopAudio() {
    if (voiceSend_) voiceSend_->stop();
    if (voiceRecv_) voiceRecv_->stop();
    voiceSend_.reset();
    voiceRecv_.reset();
}

// Follows the same steps as sendAudio(), with an added audio source, and holds its sender
// separately, so voice and video can run side by side.
bool Bot::sendVideo(const std::string& source, const std::string& audio, MediaEndpoint relay) {
    if (!isSignedIn()) {
        print("[error] not signed in");
        return false;
    }
    videoSend_.reset();
    VideoSender::Setup s;
    s.source = source;
    s.audio = audio;
    s.relayAddr = relay.addr ? relay.addr : hall_->currentServer();
    s.relayPort = relay.port ? relay.port : kDefaultMediaRelayPort;
    s.session = mediaSession();
    s.registrationKey = cfg_.keys().registration;
    s.dropper = dropper_.get();
    auto sender = std::make_unique<VideoSender>(std::move(s), out_);
    if (!sender->start()) return false;
    videoSend_ = std::move(sender);
    return true;
}

bool Bot::recvVideo(int32_t userId, const std::string& outPath, MediaEndpoint directory, uint32_t seconds,
                    bool frameLines) {
    if (!isSignedIn()) {
        print("[error] not signed in");
        return false;
    }
    videoRecv_.reset();
    VideoReceiver::Setup s;
    s.userId = userId;
    s.outPath = outPath;
    s.directoryAddr = directory.addr ? directory.addr : hall_->currentServer();
    s.directoryPort = directory.port ? directory.port : kDefaultRelayDirectoryPort;
    s.session = mediaSession();
    s.registrationKey = cfg_.keys().registration;
    s.seconds = seconds;
    s.frameLines = frameLines;
    s.dropper = dropper_.get();
    auto receiver = std::make_unique<VideoReceiver>(std::move(s), out_);
    if (!receiver->start()) return false;
    videoRecv_ = std::move(receiver);
    return true;
}

void Bot::stopVideo() {
    if (videoSend_) videoSend_->stop();
    if (videoRecv_) videoRecv_->stop();
    videoSend_.reset();
    videoRecv_.reset();
}

// Shuts down from the inside out: media and rooms end while the hall session is still there, and
// signing out comes last.
void Bot::quit() {
    stopVideo();
    stopAudio();
    closeAllRooms();
    if (hall_) hall_->signOut();
    // A last resend step so that the leave and sign-out commands get their best chance.
    if (hallLink_) hallLink_->channel().onTimer();
}

size_t Bot::roomBacklog() const {
    size_t n = 0;
    for (const auto& [id, tab] : rooms_) n += tab->link.queued();
    return n;
}

// One round of the main loop: hall, registration, room ticks, closing of finished rooms, then
// media and channels. Callbacks into Bot can be made from within the session calls, so the state
// may change between these parts.
void Bot::step() {
    const uint32_t now = clock_.tickMs();
    if (hall_) {
        // With the standard interval the hall does its own timing in onTick(). Otherwise its three
        // parts are called from here, so that only the keep-alive runs at the chosen pace.
        if (options_.hallKeepAliveMs == HallSession::kKeepAliveIntervalMs) {
            hall_->onTick();
        } else {
            if (reached(now, nextHallQueue_)) {
                // Counted from now, not from the missed due time, so a late loop runs this step
                // once instead of in a burst.
                nextHallQueue_ = now + HallSession::kQueueIntervalMs;
                hall_->onQueueTick();
            }
            if (reached(now, nextHallDiscovery_)) {
                nextHallDiscovery_ = now + HallSession::kDiscoveryIntervalMs;
                hall_->onDiscoveryTick();
            }
            if (reached(now, nextHallKeepAlive_)) {
                nextHallKeepAlive_ = now + options_.hallKeepAliveMs;
                hall_->onKeepAliveTick();
            }
        }
        if (!rooms_.empty()) refreshCastle(); // 12020 may come after 11020
    }
    if (registration_) registration_->onTick();
    // The cap on lateness needs both tests: for a due time still ahead, tickDiff() wraps to a huge
    // value that also exceeds 1000, and only reached() tells the two cases apart.
    for (auto& [id, tab] : rooms_) {
        // The 30 ms connection tick from the session clock; a late loop catches up by at
        // most a second of ticks.
        if (tickDiff(now, tab->nextTick) > 1000 && reached(now, tab->nextTick)) tab->nextTick = now - 1000;
        // Running is tested before each tick, because a tick may end the session.
        while (reached(now, tab->nextTick) && tab->session.running()) {
            // Advances from the due time, so lost time is made up: at 30 ms, a tick due at 900 and
            // a clock at 1000 give ticks for 900, 930, 960 and 990, and the next is due at 1020.
            tab->nextTick += RoomSession::kTickMs;
            tab->session.onTick();
        }
    }
    // Done after the loop above because erasing a room there would invalidate its iterator.
    for (int32_t id : closing_) {
        auto it = rooms_.find(id);
        // An id may have been noted twice, or its room closed in the meantime.
        if (it == rooms_.end()) continue;
        // A copy, since closeRoom() destroys the Tab that holds the name.
        const std::string name = it->second->name;
        closeRoom(id);
        if (hall_) hall_->roomClosed(id, name);
    }
    closing_.clear();
    // When the hall has ended before admitting the room, no callback will settle the entry, so it
    // is failed here.
    if (entry_ == Entry::Pending && !rooms_.count(pendingRoom_) && hallEnded()) entry_ = Entry::Failed;

    const uint32_t real = SystemClock::instance().tickMs();
    if (voiceSend_) voiceSend_->step(real);
    if (voiceRecv_) voiceRecv_->step(real);
    if (videoSend_) videoSend_->step(real);
    if (videoRecv_) videoRecv_->step(real);
    for (auto& [id, tab] : rooms_) tab->mic->step(real);
    // One system-clock timer drives every channel; the rooms get it through their ports, the hall
    // and registration links directly.
    if (reached(real, nextChannelStep_)) {
        nextChannelStep_ = real + TPackUdp::kTimerMs;
        if (hallLink_) hallLink_->channel().onTimer();
        if (regLink_) regLink_->channel().onTimer();
        for (auto& [id, tab] : rooms_) tab->port.onChannelTimer();
    }
}

// How long the caller may sleep before the next step(), in milliseconds and never less than 1, so
// the loop does not spin.
uint32_t Bot::idleMs() const {
    if (voiceSend_ || voiceRecv_ || videoSend_ || videoRecv_ || registration_)
        return 1; // media and registration pace themselves
    for (const auto& [id, tab] : rooms_)
        if (tab->mic->busy()) return 1;
    const auto* scaled = dynamic_cast<const ScaledClock*>(&clock_);
    // The waits below treat session time as real time, which a scaled clock breaks, so the loop
    // just polls.
    if (scaled && scaled->scale() != 1.0) return 1;
    const uint32_t real = SystemClock::instance().tickMs();
    // Checked first because tickDiff() on a due time already passed would wrap to a wait of weeks.
    if (reached(real, nextChannelStep_)) return 1;
    uint32_t wait = tickDiff(nextChannelStep_, real); // at most the channels' 500 ms step
    bool queued = hallLink_ && hallLink_->queued();
    for (const auto& [id, tab] : rooms_) queued = queued || tab->link.queued() > 0;
    if (!queued) return std::max<uint32_t>(wait, 1); // ticks missed meanwhile run on waking
    // Commands to dispatch: the room's 30 ms ticks and the hall's 100 ms queue step.
    wait = std::min<uint32_t>(wait, 25);
    const uint32_t now = clock_.tickMs();
    for (const auto& [id, tab] : rooms_) {
        if (reached(now, tab->nextTick)) return 1;
        // The earliest room tick wins: with commands queued, a channel step 400 ms away and a room
        // tick 12 ms away, the wait goes from 400 to 25 to 12.
        wait = std::min(wait, tickDiff(tab->nextTick, now));
    }
    return std::max<uint32_t>(wait, 1);
}

// ---- HallView ----

void Bot::setHallStatus(const std::string& text) {
    if (options_.verbose) print("[status] " + text);
}

void Bot::showMessage(const std::string& caption, const std::string& text) {
    print("[hall] " + caption + ": " + text);
    // A refused entry is recognised only by this caption, so the text must match the hall's
    // exactly.
    if (caption == "进入房间" && entry_ == Entry::Pending) entry_ = Entry::Failed;
}

void Bot::showMessageThenRestart(const std::string& caption, const std::string& text) {
    // Nothing is restarted here; the printed lines are the only effect.
    print("[hall] " + caption + ": " + text);
    print("[bot] hall ended");
}

void Bot::signInLost(const std::string& question) {
    // hall_ itself is kept, because this call comes from inside it; the next startHall() replaces
    // it.
    stopAudio();
    closeAllRooms();
    print("[hall] " + question);
    print("[bot] hall ended");
}

void Bot::signedIn() {
    const auto& u = hall_->user();
    print("[bot] signed in " + userLabel(gbkToUtf8(u.nickname), u.userId));
}

// The question is answered with no: the open room stays and the pending entry fails.
void Bot::askLeaveCurrentRoom(int32_t roomId, const std::string& question) {
    print("[hall] 进入房间: " + question + " (no)");
    if (entry_ == Entry::Pending) entry_ = Entry::Failed;
}

void Bot::askRoomPassword(int32_t roomId) {
    // The stored password is offered once per enter(). If the hall asks again it was wrong, and
    // the entry fails instead of going round in circles.
    if (!passwordOffered_ && !pendingPassword_.empty() && roomId == pendingRoom_) {
        passwordOffered_ = true;
        print("[hall] 进入房间: 房间密码错误 (password sent)");
        hall_->submitRoomPassword(roomId, pendingPassword_);
        return;
    }
    print("[hall] 进入房间: 房间密码错误");
    if (entry_ == Entry::Pending && roomId == pendingRoom_) entry_ = Entry::Failed;
}

// Called by the hall once a room is admitted. Both records must decode before a Tab is made;
// otherwise the rooms already open stay as they are.
void Bot::openRoom(const AdmittedRoom& admitted) {
    auto connection = proto::RoomConnection::decode(admitted.connection);
    auto info = proto::RoomInfo::decode(admitted.info);
    if (!connection || !info) {
        print("[error] room records of " + std::to_string(admitted.roomId) + " unreadable");
        return;
    }
    auto tab = std::make_unique<Tab>(*this, admitted);
    Tab& t = *tab;
    rooms_[admitted.roomId] = std::move(tab);
    current_ = admitted.roomId;
    print("[bot] admitted " + std::to_string(admitted.roomId) + " " + admitted.name);
    t.nextTick = clock_.tickMs() + RoomSession::kTickMs;
    // Started last, so that callbacks from the session find the room in rooms_, already current
    // and with its first tick set.
    t.session.Start(*connection, *info);
}

void Bot::castleEvent(uint8_t, int32_t, DelphiTime) { refreshCastle(); }

// Copies the hall's castle data into the object handed to the room sessions. The two ids fall back
// to 0 when there is no castle, while rights keep their last values until the hall has new ones.
void Bot::refreshCastle() {
    if (!hall_) return;
    const HallData& d = hall_->data();
    castle_.lordId = d.castle ? d.castle->lordId : 0;
    castle_.ladyId = d.castle ? d.castle->ladyId : 0;
    if (d.lordRights) castle_.lordRights = *d.lordRights;
    if (d.ladyRights) castle_.ladyRights = *d.ladyRights;
}

// ---- RegistrationView ----

void Bot::showMessage(const std::string& text) { print("[register] " + text); }

void Bot::registered(int32_t newUserId, const std::string&) {
    registeredId_ = newUserId;
    print("[bot] registered " + std::to_string(newUserId));
}

} // namespace vel::bot
