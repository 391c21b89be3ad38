#pragma once
// RoomMic: the microphone side of one room session. It asks the room server (take,
// leave, pull on and off, add time, move in the queue, watch a private microphone), handles
// every microphone command the server sends, keeps the members' microphone state in the
// user model and the room window's state (own kind and public index, panels, queue list,
// viewers, confirmations, queue selection), runs the microphone countdown and drives the
// panels and the own sender through the views of room/mic_views.h.
//
// Use:
//     RoomMic mic(session, panels, sender, dialogs);   // attaches itself to the session
//     every 100 ms: mic.onMicTimer();                  // the countdown
//     control bar:  mic.MicMenu(kind); mic.SetMicSwitch(open);
//     member menu:  mic.InvitePullMic(id); mic.AddMicTime(id); mic.ConnectPrivateMic(id);
//                   mic.SetQueueSelection(id, index); mic.MoveInQueue(move);
//     panels:       mic.ClosePrivatePanel(ownerId); mic.ManagePrivateMic(); mic.ForbidViewer(id);
// The session hands it the microphone commands it receives, tells it when a member goes,
// and lets it release the own microphones before leaving the room.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "proto/mic.h"
#include "room/mic_views.h"

namespace vel {

class RoomSession;

class RoomMic {
public:
    static constexpr int kMaxPublicPanels = 3;
    static constexpr uint32_t kCountdownMs = 200;

    RoomMic(RoomSession& session, MicPanelView& panels, MicSendControl& sender, MicDialogs& dialogs);
    ~RoomMic();
    RoomMic(const RoomMic&) = delete;
    RoomMic& operator=(const RoomMic&) = delete;

    // ---- Operations of the room window ----
    // The control bar's microphone menu: 0 release, 1 public, 2..5 private, 6 queue.
    void MicMenu(int kind);
    // Member menu "请求单连视频", chat panel request.
    void ConnectPrivateMic(int32_t ownerId);
    // Member menu "邀请用户上麦": pulls a member on a microphone off, anyone else on.
    void InvitePullMic(int32_t userId);
    // Member menu "添加麦时".
    void AddMicTime(int32_t userId);
    // Member menu "调整麦序" on the queue list: 0 top, 1 up, 2 down, 3 bottom; acts on the
    // selection recorded with SetQueueSelection.
    void MoveInQueue(int move);
    void SetQueueSelection(int32_t userId, int index);
    // Control bar "我的私麦".
    void ManagePrivateMic();
    // The manager's "删除": the viewer leaves the list and is forbidden.
    void ForbidViewer(int32_t viewerId);
    // A private panel's close picture.
    void ClosePrivatePanel(int32_t ownerId);
    // The control bar's microphone switch (closed at creation).
    void SetMicSwitch(bool open);
    // Leaving one's microphone (30021), as release and the own panel's close do.
    void LeaveMic();

    // ---- Driven by the session and the window ----
    // One received command; false when it is not a microphone command.
    bool Handle(int32_t code, std::span<const uint8_t> packet);
    // Every 100 ms: the countdown, acting at most every 200 ms.
    void onMicTimer();
    // A member left the room or was removed: his panels are cleared and closed.
    void MemberGone(int32_t userId);
    // The room closes: private panels, then public panels, released; the sender stopped.
    void RoomClosing();

    // ---- State ----
    int PanelCount() const;
    // The mode a public panel starts in at room entry: 0 open, 1 closed (room flags).
    int PanelMode(int index) const;
    int OwnKind() const { return ownKind_; }
    int OwnPublicIndex() const { return ownIndex_; }
    // The member shown by public panel i (0: empty or no such panel).
    int32_t PublicOccupant(int index) const;
    bool PrivateOpen(int32_t ownerId) const { return privatePanels_.count(ownerId) != 0; }
    const std::set<int32_t>& PrivatePanels() const { return privatePanels_; }
    const std::vector<int32_t>& Queue() const { return queue_; }
    const std::vector<MicViewer>& Viewers() const { return viewers_; }
    const std::set<int32_t>& Confirmations() const { return confirmations_; }
    int32_t SelectedQueueUser() const { return selUser_; }
    int SelectedQueueIndex() const { return selIndex_; }
    bool MicSwitchOpen() const { return micOpen_; }
    // Members whose confirmation microphone one has already asked to open (gift events).
    void NoteConfirmationAsked(int32_t userId) { confirmations_.insert(userId); }

private:
    struct Panel {
        int32_t userId = 0;
        bool own = false;
    };

    void onTakeAnswer(std::span<const uint8_t> p);
    void onGranted(std::span<const uint8_t> p);
    void onTaken(std::span<const uint8_t> p);
    void onLeft(std::span<const uint8_t> p);
    void onPanelEnabled(std::span<const uint8_t> p);
    void onQueue(std::span<const uint8_t> p, bool second);
    void onRefresh(std::span<const uint8_t> p);
    void onDetails(std::span<const uint8_t> p);
    void onPullAnswer(std::span<const uint8_t> p, bool on);
    void onPrivateTakenOff(std::span<const uint8_t> p);
    void onTimeAdded(std::span<const uint8_t> p);
    void onAddTimeAnswer(std::span<const uint8_t> p);
    void onQueueMoved(std::span<const uint8_t> p);
    void onQueueMoveAnswer(std::span<const uint8_t> p);
    void onVideoClosed(std::span<const uint8_t> p);
    void onFeeNotice(std::span<const uint8_t> p);
    void onRequestFailed(std::span<const uint8_t> p);
    void onRequestFrom(std::span<const uint8_t> p);
    void onAnswerFrom(std::span<const uint8_t> p);
    void onConnected(std::span<const uint8_t> p);
    void onViewerLeft(std::span<const uint8_t> p);
    void onWatchForbidden(std::span<const uint8_t> p);
    void onViewerWatching(std::span<const uint8_t> p);
    void onPaidGiftFailed(std::span<const uint8_t> p);

    void syncPanels();
    void sendTake(uint8_t kind, int16_t giftId, int16_t giftCount);
    MicStream stream(int32_t userId, uint32_t relayAddr, uint16_t relayPort) const;
    void startPublic(int index, int32_t userId, uint32_t relayAddr, uint16_t relayPort, int32_t used, int32_t limit);
    void clearPublic(int index);
    void openPrivate(int32_t ownerId, uint32_t relayAddr, uint16_t relayPort);
    void closePrivate(int32_t ownerId);
    void stopOwnSender(bool& slot);
    void removeFromQueue(int32_t userId);
    void addViewer(int32_t userId, const std::string& nickUtf8);
    void removeViewer(int32_t userId);
    void sys(int kind, int screen, const std::string& text);
    std::string nick(int32_t userId) const;      // UTF-8, empty when absent
    std::string label(int32_t userId) const;     // "nick(ID)"
    bool present(int32_t userId) const;
    void refresh();

    RoomSession& room_;
    MicPanelView& panels_;
    MicSendControl& sender_;
    MicDialogs& dialogs_;

    int ownKind_ = 0;
    int ownIndex_ = -1;
    int ownPrivateKind_ = 0;         // the kind of the own private microphone while its panel is open
    std::optional<uint8_t> requested_; // the kind of the last 30001 not yet answered by a grant
    bool sendingPublic_ = false;     // 11107 for a public microphone started the sender
    bool sendingPrivate_ = false;    // 11107 for a private microphone started the sender
    bool micOpen_ = false;
    std::vector<Panel> public_;
    std::set<int32_t> privatePanels_;
    std::vector<int32_t> queue_;
    std::vector<MicViewer> viewers_;
    std::set<int32_t> confirmations_;
    std::set<int32_t> pendingRequests_; // requesters waiting in the request window
    int32_t selUser_ = 0;
    int selIndex_ = -1;
    uint32_t lastCountdown_ = 0;
    bool countdownStarted_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // for dialog answers
};

} // namespace vel
