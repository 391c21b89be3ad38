/*
 * Joins the microphone logic in RoomMic, the video panels and the member's own sender. Decisions
 * of the logic come in through the view, sender and dialog interfaces and change panels or the
 * sender; clicks go back through the callbacks set by bindPanel and bindControlBar. privates_ and
 * ownPanels_ record which panels float and which are fed by the sender, and have to change
 * together with the panels. Until attach has run there is no RoomMic, and the callbacks skip it or
 * use the sender directly.
 */
#include "ui/room/room_mic_panels.h"

#include <QWidget>

#include <array>

#include "core/gbk.h"
#include "devices/camera.h"
#include "devices/qt_audio.h"
#include "media/audio_spectrum.h"
#include "media/av_send.h"
#include "media/imc_stream.h"
#include "media/video_recv.h"
#include "room/mic_queue.h"
#include "room/room_session.h"
#include "ui/chat/frame_chat.h"
#include "ui/room/frame_av.h"
#include "ui/room/frame_control.h"
#include "ui/room/mic_dialogs.h"

namespace vel {

namespace {

constexpr int kStepMs = 50;           // the sender's channel step
constexpr int kCountdownEvery = 2;    // the countdown timer: every 100 ms
constexpr int kPrivateLeft = 100;
constexpr int kPrivateTop = 6;
constexpr int kPrivateCascade = 20;
constexpr int kPrivateWidth = 222;
constexpr int kPrivateHeight = 201;

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Converts before trimming, and strips only plain spaces. Empty text, or text of spaces alone,
// gives an empty string.
std::string trimmed(const std::string& gbkText) {
    const std::string t = gbkToUtf8(gbkText);
    const auto b = t.find_first_not_of(' ');
    const auto e = t.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
}

} // namespace

RoomMicPanels::RoomMicPanels(Setup setup)
    : s_(std::move(setup)), capture_(std::make_unique<QtAudioCapture>()),
      encoder_(std::make_unique<ImcVoiceBlockEncoder>()),
      video_(createRoomVideoSend(s_.clock)), av_(std::make_unique<TvelAVSend>(s_.clock, *capture_, *encoder_)) {
    av_->setVideoPort(video_.get());
    // The voice codec builds its transform tables on first use. Building them now, at room
    // entry, keeps that off the first frame one sends: that frame would leave late by a few
    // milliseconds (tens on a loaded machine), and listeners count their playout delay from
    // its arrival, so every later frame would play that much later too.
    std::array<int16_t, kVoiceBlockSamples> silence{};
    std::array<uint8_t, kVoiceBlockBytes> block{};
    encoder_->encodeBlock(silence, block);
    encoder_->reset();
    for (TFrameAV* p : s_.publicPanels) bindPanel(p);
    bindControlBar();
    // The sender steps from construction on, but tick_ counts only once the microphone logic
    // exists; on every second step, 2 x 50 ms, the countdown runs.
    connect(&timer_, &QTimer::timeout, this, [this] {
        av_->onTimer();
        if (mic_ && ++tick_ >= kCountdownEvery) {
            tick_ = 0;
            mic_->onMicTimer();
        }
    });
    timer_.start(kStepMs);
}

RoomMicPanels::~RoomMicPanels() {
    timer_.stop();
    // The logic was given this object as its three interfaces, so it goes first, while all members
    // are still alive.
    mic_.reset();
    av_->StopAll();
    // The panels are not deleted here; only their views are taken off the sender before it is
    // destroyed.
    for (TFrameAV* p : ownPanels_) av_->RemoveViewer(p->view());
}

void RoomMicPanels::attach() {
    if (!mic_) mic_ = std::make_unique<RoomMic>(s_.session, *this, *this, *this);
}

TFrameAV* RoomMicPanels::privatePanel(int32_t ownerId) const {
    auto it = privates_.find(ownerId);
    return it == privates_.end() ? nullptr : it->second;
}

bool RoomMicPanels::isSelf(int32_t userId) const { return userId == s_.session.ownId(); }

// Builds the picture path from the role's name, or from the level's name when the member has no
// role (roleKind 0). The result is empty for an unknown member or a blank name; whether the file
// exists is not checked.
QString RoomMicPanels::rolePicture(int32_t userId) const {
    const proto::UserRecord* u = s_.session.users().Peek(userId);
    if (!u) return {};
    const std::string name = trimmed(u->roleKind != 0 ? u->role.name : u->level.name);
    if (name.empty()) return {};
    return qs(s_.cfg.app().dir() + "Picture/User/" + name + ".bmp");
}

// ---- the panels' and the control bar's events ----

void RoomMicPanels::bindPanel(TFrameAV* p) {
    p->view()->setVideoPipe(createVideoReceivePipe(s_.clock));
    p->OnGetUserRolePic = [this](int32_t id) { return rolePicture(id); };
    p->OnChat = [this](TFrameAV*, int32_t id) {
        if (!isSelf(id) && s_.chatWith) s_.chatWith(id);
    };
    p->OnTakeOffMic = [this](TFrameAV*, int32_t id) {
        if (!isSelf(id) && mic_) mic_->InvitePullMic(id);
    };
    p->OnAddMicTime = [this](TFrameAV*, int32_t id) {
        if (!isSelf(id) && mic_) mic_->AddMicTime(id);
    };
    p->OnTurnOffAudio = [this](TFrameAV* f) { onOwnSwitch(f, true, false); };
    p->OnTurnOnAudio = [this](TFrameAV* f) { onOwnSwitch(f, true, true); };
    p->OnTurnOffAV = [this](TFrameAV* f) { onOwnSwitch(f, false, false); };
    p->OnTurnOnAV = [this](TFrameAV* f) { onOwnSwitch(f, false, true); };
    p->OnClose = [this](TFrameAV* f, int32_t) {
        // Only private panels are found here; a close event from a public panel ends the loop
        // without effect.
        for (const auto& [owner, panel] : privates_) {
            if (panel != f) continue;
            const int32_t id = owner; // ClosePrivate below erases the entry
            if (mic_) mic_->ClosePrivatePanel(id);
            // The logic may already have closed the panel through this class; the check also
            // covers the time when there is no logic.
            if (privates_.count(id)) ClosePrivate(id);
            // The loop cannot go on, because the entry it stood on has been erased.
            return;
        }
    };
}

// One's own panel: what is sent follows the panel's two switches and the microphone switch
// together, so no switch of the panel opens the microphone while the control bar keeps it
// closed.
void RoomMicPanels::onOwnSwitch(TFrameAV* p, bool audio, bool on) {
    if (!ownPanels_.count(p)) return; // other members' panels only change their own receiving
    // The sound switch leaves the video as it is; the AV switch sets the video and, below, the
    // sound too. With the microphone open and the sound switch on, turning the AV switch off sends
    // neither.
    if (!audio) av_->SetVideoOn(on);
    // Before attach the control bar's own switch stands in for the logic's state.
    const bool micOpen = mic_ ? mic_->MicSwitchOpen() : s_.controlBar->micOpen();
    av_->SetAudioOn(micOpen && p->soundOn() && p->avOn());
}

void RoomMicPanels::bindControlBar() {
    TFrameControl* bar = s_.controlBar;
    bar->OnMicMenu = [this](int kind) {
        if (mic_) mic_->MicMenu(kind);
    };
    bar->OnMicSwitch = [this](bool closed) {
        if (mic_) mic_->SetMicSwitch(!closed);
        else av_->SetAudioOn(!closed);
        for (TFrameAV* p : ownPanels_) p->SetSoundOn(!closed);
    };
    bar->OnMuteSwitch = [this](bool muted) {
        // Public panels lose only their sound, and empty ones are skipped; private panels are
        // switched as a whole.
        for (TFrameAV* p : s_.publicPanels)
            if (p->userId() != 0) p->SetSoundOn(!muted);
        for (const auto& [owner, p] : privates_) p->SetAVOn(!muted);
    };
    bar->OnMyPrivateMic = [this] {
        if (mic_) mic_->ManagePrivateMic();
    };
}

// ---- MicPanelView ----

void RoomMicPanels::showStream(TFrameAV* p, const MicStream& stream) {
    // Used for public and private panels alike. An own stream is fed by the local sender, so its
    // view is registered there and its sound switch follows the microphone; another member's panel
    // follows the mute switch.
    p->StartView(stream.userId, qs(stream.nick), stream.session, stream.relayPort, stream.relayAddress, stream.own);
    p->SetAVOn(true);
    if (stream.own) {
        av_->AddViewer(p->view(), &p->view()->spectrumPipe());
        ownPanels_.insert(p);
        p->SetSoundOn(mic_ ? mic_->MicSwitchOpen() : s_.controlBar->micOpen());
    } else {
        p->SetSoundOn(!s_.controlBar->muted());
    }
    // Limits of 0 and -1 show no countdown. A limit of 180000 with 60000 used shows 120000 ms.
    if (stream.timeLimit != 0 && stream.timeLimit != -1) p->setMicTime(stream.timeLimit - stream.timeUsed);
}

void RoomMicPanels::unregister(TFrameAV* p) {
    // erase reports 1 only for a registered panel, so calling this for others, or twice, does
    // nothing.
    if (ownPanels_.erase(p)) av_->RemoveViewer(p->view());
}

void RoomMicPanels::StartPublic(int index, const MicStream& stream) {
    if (index < 0 || size_t(index) >= s_.publicPanels.size()) return;
    TFrameAV* p = s_.publicPanels[size_t(index)];
    // An occupied panel is cleared first, which also takes an own view off the sender before the
    // next stream uses the panel.
    if (p->userId() != 0) ClearPublic(index);
    showStream(p, stream);
}

void RoomMicPanels::ClearPublic(int index) {
    if (index < 0 || size_t(index) >= s_.publicPanels.size()) return;
    TFrameAV* p = s_.publicPanels[size_t(index)];
    unregister(p);
    p->ClearView();
}

void RoomMicPanels::SetPublicMode(int index, int mode) {
    if (index < 0 || size_t(index) >= s_.publicPanels.size()) return;
    s_.publicPanels[size_t(index)]->SetMode(mode == 0 ? TFrameAV::kModeDocked0 : TFrameAV::kModeDocked1);
}

void RoomMicPanels::ShowPublicTime(int index, int32_t remainingMs) {
    if (index < 0 || size_t(index) >= s_.publicPanels.size()) return;
    s_.publicPanels[size_t(index)]->setMicTime(remainingMs);
}

void RoomMicPanels::OpenPrivate(const MicStream& stream) {
    if (privates_.count(stream.userId)) return;
    const int k = int(privates_.size());
    auto* p = new TFrameAV(s_.cfg.app().dir(), s_.window);
    p->setObjectName("AVRecvPri_" + QString::number(stream.userId));
    p->SetMode(TFrameAV::kModePrivate);
    bindPanel(p);
    // Each panel already open shifts the new one by 20 pixels both ways; with two open it starts
    // at (140, 46).
    p->setDockedGeometry(QRect(kPrivateLeft + kPrivateCascade * k, kPrivateTop + kPrivateCascade * k, kPrivateWidth,
                               kPrivateHeight));
    privates_[stream.userId] = p;
    p->show();
    p->raise();
    showStream(p, stream);
}

void RoomMicPanels::ClosePrivate(int32_t ownerId) {
    auto it = privates_.find(ownerId);
    if (it == privates_.end()) return;
    TFrameAV* p = it->second;
    // The entry goes before the panel is touched, so a nested call for the same owner finds
    // nothing and returns.
    privates_.erase(it);
    unregister(p);
    p->ClearView();
    p->hide();
    p->deleteLater(); // may be inside the panel's own close click
}

// ---- MicSendControl ----

void RoomMicPanels::Start(uint32_t relayAddress, uint16_t relayPort) {
    av_->Start(0, relayAddress, s_.cfg.signIn().mediaSession, readVideoDrvIndex(s_.cfg.app()), relayPort);
}

void RoomMicPanels::Stop() { av_->Stop(); }

void RoomMicPanels::StopAll() { av_->StopAll(); }

bool RoomMicPanels::Active() const { return av_->active(); }

void RoomMicPanels::SetAudioOn(bool on) { av_->SetAudioOn(on); }

// ---- MicDialogs ----

void RoomMicPanels::AskVideoRequest(int32_t requesterId, const std::string& text, std::function<void(bool)> answer) {
    auto* w = new TfrmReqVideo(qs(text), requesterId, std::move(answer), s_.window);
    w->show();
    w->raise();
}

void RoomMicPanels::ShowPrivateMicManager(const std::vector<MicViewer>& viewers) {
    std::vector<TfrmPriMicMng::Viewer> lines;
    for (const auto& v : viewers) lines.emplace_back(v.userId, qs(v.nick));
    // The viewer window is a child of the room window and can outlive this object. The guarded
    // pointer is null then, and a late 删除 does nothing.
    QPointer<RoomMicPanels> self(this);
    auto* w = new TfrmPriMicMng(lines, [self](int32_t id) {
        if (self && self->mic_) self->mic_->ForbidViewer(id);
    }, s_.window);
    w->show();
}

void RoomMicPanels::ShowMicNotice(int32_t actorId, int32_t memberId, int newKind, int oldKind,
                                  const std::string& memberName, const std::string& actorName) {
    s_.chat->ShowMicNotice(actorId, memberId, newKind, oldKind, memberName, actorName);
}

} // namespace vel
