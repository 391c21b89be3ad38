#pragma once
// What the room's microphone side shows and drives: the microphone panels (public panels
// by index, private panels by owner), the member's own audio-video sender, the two small
// dialogs (a request to watch one's private microphone, the private microphone manager)
// and the microphone lines of the chat panel. The Qt room window implements these with
// TFrameAV panels and TvelAVSend, roombot with printers, tests with recorders.
//
// Every call comes on the owner's thread (the room window's timer). Texts are UTF-8.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vel {

// What a panel needs to show one member's stream.
struct MicStream {
    int32_t userId = 0;
    std::string nick;            // UTF-8
    int32_t session = 0;         // the own media session number (configuration)
    uint32_t relayAddress = 0;   // network order: the relay directory that serves the stream
    uint16_t relayPort = 0;
    bool own = false;            // the member's own microphone: the panel's view is a local view
    int32_t timeUsed = 0;        // ms
    int32_t timeLimit = 0;       // ms; -1 or 0: no countdown
};

// The room window's microphone panels.
class MicPanelView {
public:
    virtual ~MicPanelView() = default;
    // Public panel `index` (0 .. count-1, count = RoomMic::PanelCount()) shows a member.
    // For an own stream the panel's view is registered with the sender (AddViewer) and its
    // sound follows the microphone switch; otherwise the sound follows the room's mute switch.
    virtual void StartPublic(int index, const MicStream& stream) = 0;
    // Public panel `index` becomes empty (an own view is unregistered from the sender first).
    virtual void ClearPublic(int index) = 0;
    // 0 or 1: the public microphone is open (0) or closed (1).
    virtual void SetPublicMode(int index, int mode) = 0;
    // The countdown: remaining time of the member on public panel `index`, ms.
    virtual void ShowPublicTime(int index, int32_t remainingMs) = 0;
    // A floating private panel for stream.userId, created and started (mode 2, cascade).
    virtual void OpenPrivate(const MicStream& stream) = 0;
    // The private panel of that owner is cleared and freed.
    virtual void ClosePrivate(int32_t ownerId) = 0;
    // The queue list changed: user IDs in queue order.
    virtual void QueueChanged(const std::vector<int32_t>& /*userIds*/) {}
};

// The member's own sender (TvelAVSend) as the room drives it.
class MicSendControl {
public:
    virtual ~MicSendControl() = default;
    // Counted start with the media relay of 11107; the window adds the media session number
    // and the camera (VideoDrvIndex). Only the first start acts.
    virtual void Start(uint32_t relayAddress, uint16_t relayPort) = 0;
    // Counted stop; the last one stops the sender.
    virtual void Stop() = 0;
    // Room close: stops whatever runs.
    virtual void StopAll() = 0;
    virtual bool Active() const = 0;
    virtual void SetAudioOn(bool on) = 0;
};

// One viewer of one's own private microphone.
struct MicViewer {
    int32_t userId = 0;
    std::string nick;            // UTF-8
};

// Dialogs and chat lines of the microphone side.
class MicDialogs {
public:
    virtual ~MicDialogs() = default;
    // The request window (caption "提示", top-most, buttons "确认" / "取消") with this text.
    // Call `answer` once, with true for "确认", whenever the member has chosen.
    virtual void AskVideoRequest(int32_t requesterId, const std::string& text,
                                 std::function<void(bool accept)> answer) = 0;
    // The private microphone manager ("私麦管理"): one line per viewer, "ID nick". Its
    // "删除" calls RoomMic::ForbidViewer with the ID of the line.
    virtual void ShowPrivateMicManager(const std::vector<MicViewer>& viewers) = 0;
    // The paid-microphone dialog: call `done` with a gift ID and count (both > 0) or with
    // zeros when cancelled. The default cancels.
    virtual void AskPaidMicGift(std::function<void(int16_t giftId, int16_t giftCount)> done) { done(0, 0); }
    // A microphone line of the chat panel (TFrameChat::ShowMicNotice).
    virtual void ShowMicNotice(int32_t actorId, int32_t memberId, int newKind, int oldKind,
                               const std::string& memberName, const std::string& actorName) = 0;
};

} // namespace vel
