#pragma once
// The room window's microphone side in Qt: it shows what the room's microphone logic
// (RoomMic) decides on the public TFrameAV panels and on floating private panels, drives
// the member's own sender (TvelAVSend on the default microphone), opens the request and
// viewer windows, and binds the control bar's and the panels' events to the logic.
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/client_config.h"
#include "core/clock.h"
#include "room/mic_views.h"

class QWidget;

namespace vel {

class RoomMic;
class RoomSession;
class TFrameAV;
class TFrameChat;
class TFrameControl;
class TvelAVSend;
class VideoSendPort;
class AudioCaptureDevice;
class VoiceBlockEncoder;

class RoomMicPanels final : public QObject, public MicPanelView, public MicSendControl, public MicDialogs {
    Q_OBJECT
public:
    struct Setup {
        QWidget* window;                 // parent of the private panels and the windows
        TvelChatCFG& cfg;
        Clock& clock;
        RoomSession& session;
        TFrameControl* controlBar;
        std::vector<TFrameAV*> publicPanels;
        TFrameChat* chat;
        std::function<void(int32_t userId)> chatWith;  // a panel's 与她(他)聊天
    };
    explicit RoomMicPanels(Setup setup);
    ~RoomMicPanels() override;

    // Creates the microphone logic; call once the session has started (it reads the room's
    // microphone count) and before the first command is dispatched.
    void attach();
    RoomMic* mic() const { return mic_.get(); }
    TvelAVSend& sender() { return *av_; }
    TFrameAV* privatePanel(int32_t ownerId) const;
    size_t privatePanelCount() const { return privates_.size(); }

    // ---- MicPanelView ----
    void StartPublic(int index, const MicStream& stream) override;
    void ClearPublic(int index) override;
    void SetPublicMode(int index, int mode) override;
    void ShowPublicTime(int index, int32_t remainingMs) override;
    void OpenPrivate(const MicStream& stream) override;
    void ClosePrivate(int32_t ownerId) override;

    // ---- MicSendControl ----
    void Start(uint32_t relayAddress, uint16_t relayPort) override;
    void Stop() override;
    void StopAll() override;
    bool Active() const override;
    void SetAudioOn(bool on) override;

    // ---- MicDialogs ----
    void AskVideoRequest(int32_t requesterId, const std::string& text, std::function<void(bool)> answer) override;
    void ShowPrivateMicManager(const std::vector<MicViewer>& viewers) override;
    void ShowMicNotice(int32_t actorId, int32_t memberId, int newKind, int oldKind, const std::string& memberName,
                       const std::string& actorName) override;

private:
    void bindPanel(TFrameAV* p);
    void bindControlBar();
    void showStream(TFrameAV* p, const MicStream& stream);
    void unregister(TFrameAV* p);
    void onOwnSwitch(TFrameAV* p, bool audio, bool on);
    QString rolePicture(int32_t userId) const;
    bool isSelf(int32_t userId) const;

    Setup s_;
    std::unique_ptr<AudioCaptureDevice> capture_;
    std::unique_ptr<VoiceBlockEncoder> encoder_;
    std::unique_ptr<VideoSendPort> video_; // the camera side of av_, which holds it: goes last
    std::unique_ptr<TvelAVSend> av_;
    std::unique_ptr<RoomMic> mic_;
    std::map<int32_t, TFrameAV*> privates_;   // by owner
    std::set<TFrameAV*> ownPanels_;           // panels whose view is registered with the sender
    QTimer timer_;                            // 50 ms: sender step; every second one the countdown
    int tick_ = 0;
};

} // namespace vel
