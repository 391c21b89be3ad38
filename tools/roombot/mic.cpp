/*
 * Turns script commands about microphones into calls on RoomMic and carries out what RoomMic calls
 * back for: panel lines, a media sender and the receiver behind `hear`. command() parses and
 * forwards, while Start and Stop create and drop the one sender, which is voice alone or video
 * with a tone. A `hear` command only stores a panel and a path; StartPublic opens the receiver
 * when that panel gets another member's stream. step() has to run regularly, since it drives the
 * countdown, the sender and the receiver.
 */
#include "mic.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "core/gbk.h"
#include "core/text.h"
#include "room/room_session.h"
#include "voice.h"

namespace vel::bot {
namespace {

// Accepts a whole decimal number. Trailing characters refuse it, so "12x" fails at *end and out
// keeps its old value. strtoll clamps on overflow instead of failing, so callers must check the
// range, as id() in command() does.
bool toInt(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end) return false;
    out = v;
    return true;
}

// Cuts the next word off the front of rest. The blank after the word stays and is skipped by the
// next call: " 12 out.wav" gives "12" and leaves " out.wav". An empty result means no words are
// left.
std::string word(std::string& rest) {
    const size_t b = rest.find_first_not_of(" \t");
    if (b == std::string::npos) {
        rest.clear();
        return {};
    }
    const size_t e = rest.find_first_of(" \t", b);
    std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
    rest = e == std::string::npos ? std::string() : rest.substr(e);
    return w;
}

std::string addressText(uint32_t addr, uint16_t port) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    // addr is stored unchanged, so it must be in network byte order, while port is printed as a
    // host-order number.
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
}

// OUT.wav for the first stream heard, OUT-2.wav, OUT-3.wav ... for the next ones.
std::string numbered(const std::string& path, int n) {
    if (n <= 1) return path;
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory, not to an extension: with n = 2,
    // "run.1/out" becomes "run.1/out-2" and "run.1/out.wav" becomes "run.1/out-2.wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + "-" + std::to_string(n);
    return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

} // namespace

// mic_ receives this object as its view, send control and dialogs. The switch is set in the body,
// when the members declared after mic_, such as source_ and count_, are initialised and a callback
// would find them ready.
BotMic::BotMic(RoomSession& session, MicSetup setup, LineSink& out)
    : session_(session), setup_(std::move(setup)), out_(out), mic_(session, *this, *this, *this) {
    mic_.SetMicSwitch(true); // a bot on a microphone speaks
}

BotMic::~BotMic() {
    stopHearing();
    if (voice_) voice_->stop();
    if (video_) video_->stop();
}

static std::string label(RoomSession& s, int32_t id) {
    // When Peek finds no entry the label is just "(id)".
    const auto* u = s.users().Peek(id);
    return (u ? gbkToUtf8(u->nickname) : std::string()) + "(" + std::to_string(id) + ")";
}

// The list must match the branches of command(), or a caller that asks here first would never
// reach a new command.
bool BotMic::handles(const std::string& cmd) {
    for (const char* c : {"mic", "mic-release", "pull", "add-time", "queue-move", "connect-private", "close-private",
                          "accept-private", "refuse-private", "hear", "stop-hear"})
        if (cmd == c) return true;
    return false;
}

bool BotMic::command(const std::string& cmd, std::string rest, std::string& error) {
    int64_t a = 0, b = 0;
    // Each call takes the next word from rest, so queue-move must run id(a) before id(b). Values
    // outside int32_t, and INT32_MIN itself, are refused, which keeps the casts below exact.
    auto id = [&](int64_t& v) { return toInt(word(rest), v) && v > INT32_MIN && v <= INT32_MAX; };
    if (cmd == "mic") {
        // The comma operator stores the usage text and makes the result false. That text tells a
        // bad command from an unknown one, as the last branch leaves error untouched.
        if (!id(a) || a < 0 || a > 6) return error = "mic KIND [SOURCE]", false;
        // The source is kept for later mic commands that name none. It is set before MicMenu
        // because Start reads source_; a sender already running keeps the one it was made with.
        if (const std::string src = word(rest); !src.empty()) source_ = src;
        mic_.MicMenu(int(a));
    } else if (cmd == "mic-release") {
        mic_.MicMenu(0);
    } else if (cmd == "pull") {
        if (!id(a)) return error = "pull ID", false;
        mic_.InvitePullMic(int32_t(a));
    } else if (cmd == "add-time") {
        if (!id(a)) return error = "add-time ID", false;
        mic_.AddMicTime(int32_t(a));
    } else if (cmd == "queue-move") {
        if (!id(a) || !id(b) || b < 0 || b > 3) return error = "queue-move ID MOVE(0-3)", false;
        const auto& q = mic_.Queue();
        // Stays -1 when the member is not queued, and is passed on like that.
        int index = -1;
        for (size_t i = 0; i < q.size(); ++i)
            if (q[i] == a) index = int(i);
        mic_.SetQueueSelection(int32_t(a), index);
        mic_.MoveInQueue(int(b));
    } else if (cmd == "connect-private") {
        if (!id(a)) return error = "connect-private ID", false;
        mic_.ConnectPrivateMic(int32_t(a));
    } else if (cmd == "close-private") {
        if (!id(a)) return error = "close-private ID", false;
        mic_.ClosePrivatePanel(int32_t(a));
    } else if (cmd == "accept-private" || cmd == "refuse-private") {
        if (!id(a)) return error = cmd + " ID", false;
        for (auto it = asks_.begin(); it != asks_.end(); ++it) {
            if (it->first != a) continue;
            // The answer is moved out and its entry erased before the call, because a callback
            // that reached AskVideoRequest would append to asks_ and could invalidate the
            // iterator. Only the oldest request from this member is answered; a second one waits
            // for another command.
            auto answer = std::move(it->second);
            asks_.erase(it);
            answer(cmd == "accept-private");
            return true;
        }
        print("[mic] no request from " + std::to_string(a));
    } else if (cmd == "hear") {
        if (!id(a) || a < 1 || a > RoomMic::kMaxPublicPanels) return error = "hear MIC(1-3) OUT.wav", false;
        const std::string path = word(rest);
        if (path.empty()) return error = "hear MIC OUT.wav", false;
        // The old receiver is closed before the path changes. MIC 1 is panel index 0, and the
        // cleared stream count lets the next stream use the bare path again.
        stopHearing();
        hearIndex_ = int(a) - 1;
        hearPath_ = path;
        hearStreams_ = 0;
        print("[mic] hearing panel " + std::to_string(a) + " into " + path);
    } else if (cmd == "stop-hear") {
        stopHearing();
        hearIndex_ = -1;
    } else {
        return false;
    }
    return true;
}

void BotMic::step(uint32_t realNow) {
    // The countdown follows the session's clock while the media objects get realNow, so the two
    // must not be mixed. lastTimer_ takes the current tick: a loop 350 ms late makes one
    // onMicTimer call, not three.
    if (tickDiff(session_.clock().tickMs(), lastTimer_) >= 100) {
        lastTimer_ = session_.clock().tickMs();
        mic_.onMicTimer();
    }
    if (voice_) voice_->step(realNow);
    if (video_) video_->step(realNow);
    if (hearing_) hearing_->step(realNow);
}

// ---- Panels ----

void BotMic::StartPublic(int index, const MicStream& s) {
    print("[mic] panel " + std::to_string(index + 1) + " shows " + label(session_, s.userId) +
          (s.own ? " (own)" : "") + " relay " + addressText(s.relayAddress, s.relayPort));
    if (index == hearIndex_ && !s.own) startHearing(s);
}

void BotMic::ClearPublic(int index) {
    print("[mic] panel " + std::to_string(index + 1) + " empty");
    // hearIndex_ stays set, so the next stream on this panel is heard too, into the next numbered
    // file.
    if (index == hearIndex_) stopHearing();
}

void BotMic::SetPublicMode(int index, int mode) {
    print("[mic] panel " + std::to_string(index + 1) + (mode == 0 ? " open" : " closed"));
}

void BotMic::ShowPublicTime(int index, int32_t remainingMs) {
    // Every whole 10 seconds, and the end.
    if (remainingMs > 0 && remainingMs % 10000 >= int32_t(RoomMic::kCountdownMs) + 100) return;
    // Seconds are cut, not rounded: 20050 ms prints as 20 s. Zero or less skips the test above and
    // prints 0 s.
    print("[mic] panel " + std::to_string(index + 1) + " time left " + std::to_string(std::max(0, remainingMs) / 1000) +
          " s");
}

void BotMic::OpenPrivate(const MicStream& s) {
    print("[mic] private panel " + label(session_, s.userId) + (s.own ? " (own)" : "") + " open relay " +
          addressText(s.relayAddress, s.relayPort));
}

void BotMic::ClosePrivate(int32_t ownerId) { print("[mic] private panel " + label(session_, ownerId) + " closed"); }

void BotMic::QueueChanged(const std::vector<int32_t>& ids) {
    std::string line = "[mic] queue";
    for (int32_t id : ids) {
        line += ' ';
        line += std::to_string(id);
    }
    print(line);
}

// ---- The own voice ----

void BotMic::Start(uint32_t relayAddress, uint16_t relayPort) {
    // Starts are counted, so two of them need two Stops. Only the first creates a sender, and the
    // relay given to a later one is not used.
    if (count_++ > 0) return;
    // For a source under four characters size() - 4 would wrap and compare() would throw, hence
    // the size test.
    if (source_ == "synthetic" || (source_.size() > 4 && source_.compare(source_.size() - 4, 4, ".y4m") == 0)) {
        // Audio and video of one member share one send channel.
        VideoSender::Setup v;
        v.source = source_;
        v.audio = "tone:440";
        v.relayAddr = relayAddress;
        v.relayPort = relayPort;
        v.session = setup_.session;
        v.registrationKey = setup_.registrationKey;
        v.dropper = setup_.dropper;
        video_ = std::make_unique<VideoSender>(std::move(v), out_);
        print("[mic] sending " + source_ + " to " + addressText(relayAddress, relayPort));
        // A sender that fails to start is dropped, so step() and busy() do not see it.
        if (!video_->start()) video_.reset();
        return;
    }
    VoiceSender::Setup s;
    s.source = source_;
    s.relayAddr = relayAddress;
    s.relayPort = relayPort;
    s.session = setup_.session;
    s.registrationKey = setup_.registrationKey;
    s.dropper = setup_.dropper;
    voice_ = std::make_unique<VoiceSender>(std::move(s), out_);
    print("[mic] sending " + source_ + " to " + addressText(relayAddress, relayPort));
    if (!voice_->start()) voice_.reset();
}

void BotMic::Stop() {
    if (count_ <= 0 || --count_ > 0) return;
    StopAll();
}

void BotMic::StopAll() {
    // With the count cleared, Stops still owed by earlier Starts return without effect.
    count_ = 0;
    if (video_) {
        video_->stop();
        video_.reset();
        print("[mic] sending stopped");
    }
    if (!voice_) return;
    voice_->stop();
    voice_.reset();
    print("[mic] sending stopped");
}

void BotMic::SetAudioOn(bool on) { audioOn_ = on; }

// ---- Dialogs ----

void BotMic::AskVideoRequest(int32_t requesterId, const std::string& text, std::function<void(bool)> answer) {
    // The callback waits here until accept-private or refuse-private names requesterId.
    asks_.emplace_back(requesterId, std::move(answer));
    print("[mic] request " + text + " (accept-private " + std::to_string(requesterId) + " / refuse-private " +
          std::to_string(requesterId) + ")");
}

void BotMic::ShowPrivateMicManager(const std::vector<MicViewer>& viewers) {
    std::string line = "[mic] viewers:";
    for (const auto& v : viewers) line += concat({" ", std::to_string(v.userId), " ", v.nick, ";"});
    print(line);
}

void BotMic::ShowMicNotice(int32_t actorId, int32_t memberId, int newKind, int oldKind, const std::string& memberName,
                           const std::string& actorName) {
    std::string line = "[mic-notice] " + memberName + "(" + std::to_string(memberId) + ") kind " +
                       std::to_string(oldKind) + " -> " + std::to_string(newKind);
    if (actorId != memberId) line += " by " + actorName + "(" + std::to_string(actorId) + ")";
    print(line);
}

// ---- hear ----

void BotMic::startHearing(const MicStream& s) {
    stopHearing();
    VoiceReceiver::Setup r;
    r.userId = s.userId;
    // The count is raised before use, so the first stream has n = 1 and gets the bare path.
    r.outPath = numbered(hearPath_, ++hearStreams_);
    r.directoryAddr = s.relayAddress;
    r.directoryPort = s.relayPort;
    r.session = setup_.session;
    r.registrationKey = setup_.registrationKey;
    r.dropper = setup_.dropper;
    hearUser_ = s.userId;
    // Printed before r is moved from, which may empty r.outPath.
    print("[mic] hearing " + label(session_, s.userId) + " into " + r.outPath);
    hearing_ = std::make_unique<VoiceReceiver>(std::move(r), out_);
    if (!hearing_->start()) hearing_.reset();
}

void BotMic::stopHearing() {
    if (!hearing_) return;
    hearing_->stop();
    hearing_.reset();
    print("[mic] stopped hearing " + std::to_string(hearUser_));
}

} // namespace vel::bot
