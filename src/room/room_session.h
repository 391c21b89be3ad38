#pragma once
// RoomSession: one open room, without any user interface. It joins the room server, keeps
// the connection alive, dispatches the room's commands one per tick, keeps the member model
// and the local member's rights, and enforces the room's chat rules before sending.
//
// Use (the Qt room window and the headless roombot alike):
//
//     RoomSession room(cfg, port, clock, chat, events, castle, phrases);
//     room.Start(connectionRecord, roomInfoRecord);   // activates the port, sends join 20013
//     every 30 ms:  room.onTick();                     // time-outs, keep-alive, one packet
//     on the user's actions:
//         room.SendChatLine(to, whisper, html, font, autoReply);
//         room.SendFunWord(to, number);
//         room.RollDice();
//         room.PublishNotice(html);
//     when the tab closes:  room.Close();              // sends leave 20015
//
// - cfg gives ClientID and the application folder (picture paths in chat lines);
// - port carries the enciphered commands (CommandLinkPort in the program, a fake in tests);
// - clock drives every timing rule (keep-alive, 300 s silence, chat/fun-word/dice intervals,
//   request time-outs);
// - chat receives every line the user sees, events the room's callbacks (leave, attention,
//   user lists); texts are UTF-8;
// - castle holds the lord's and lady's IDs and extra rights (the hall keeps it up to date;
//   it is read afresh at every rights question);
// - phrases stands in for the language library's GetStr (fun-word texts).
//
// Server commands that this class does not handle (microphones, gifts, administration
// answers) go to the fallback handler when one is set, and are ignored otherwise. A record
// shorter than its layout is dropped whole.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/client_config.h"
#include "core/clock.h"
#include "net/command_port.h"
#include "net/link_watch.h"
#include "proto/room.h"
#include "room/event_over_time.h"
#include "room/room_views.h"
#include "room/user_manage.h"

namespace vel {

class RoomMic;

class RoomSession {
public:
    static constexpr uint32_t kTickMs = 30;
    static constexpr int kKeepAliveTicks = 1000;          // keep-alive on every 1001st tick
    static constexpr int kProbeQuietTicks = 34;           // no link probe this close to it (~1 s)
    static constexpr uint32_t kSilenceLimitMs = 300000;
    static constexpr size_t kMaxChatBytes = 1000;

    RoomSession(TvelChatCFG& cfg, CommandPort& port, Clock& clock, ChatSink& chat,
                RoomEvents& events, const RoomContext& castle, PhraseSource& phrases);
    RoomSession(const RoomSession&) = delete;
    RoomSession& operator=(const RoomSession&) = delete;

    // Copies both records, picks the port from the selector (1, 2, 3 -> 20011, 20022,
    // 20033, else 0), activates the port, turns the tick on and sends join 20013.
    void Start(const proto::RoomConnection& connection, const proto::RoomInfo& info);

    // The 30 ms connection tick: request time-outs, keep-alive (and the silence rule), then
    // at most one received packet dispatched.
    void onTick();

    // Handles one received command (normally called by onTick).
    void Dispatch(std::span<const uint8_t> packet);

    // Chat panel actions. Texts are UTF-8. Refusals appear as system lines; nothing is sent.
    void SendChatLine(int32_t receiverId, bool whisper, std::string_view html,
                      const FontSpec& font, bool autoReply);
    void SendFunWord(int32_t receiverId, int32_t number);
    void RollDice();
    void PublishNotice(std::string_view html);
    // Adds this room to the member's favourites (19019); a tourist is told he cannot.
    void CollectRoom();
    // A room link clicked in a view: raises enterRoom unless it names this room.
    void ClickRoomLink(int32_t roomId, const std::string& argument);

    // Turns the tick off, clears the time-outs, sends leave 20015 and deactivates the port.
    void Close();

    // Watches the link to the room server from Start on (LinkWatch): an idle link is probed
    // with a keep-alive, RoomEvents::connectionChanged and a system line report a server that
    // stopped answering within seconds, and own chat lines it never acknowledged are marked
    // (ChatSink::ShowUndelivered). Off unless asked for; call before Start.
    void WatchLink(LinkWatch::Settings settings = {});
    bool LinkLost() const { return watch_.lost(); }

    // ---- State for the other room parts and the GUI ----
    bool running() const { return ticking_; }
    int32_t ownId() const { return conn_.userId; }
    int32_t roomId() const { return info_.roomId; }
    uint32_t serverAddress() const { return serverAddress_; }
    uint16_t serverPort() const { return serverPort_; }
    const proto::RoomConnection& connection() const { return conn_; }
    const proto::RoomInfo& roomInfo() const { return info_; }
    proto::RoomHeader header() const;
    TUserManage& users() { return users_; }
    TEventOverTime& timeouts() { return timeouts_; }

    // Level and role rights merged, plus the lord's or lady's extra rights.
    proto::RightsRecord MyRights() const;
    bool CanSeeHidden(const proto::UserRecord& user) const;
    bool IsPlainMember() const;

    // Enciphered send to the room server.
    void SendCommand(std::span<const uint8_t> record);

    // The microphone side (room/mic_queue.h) that receives the microphone commands, hears
    // of members leaving and releases the own microphones on Close; nullptr detaches.
    void AttachMic(RoomMic* mic) { mic_ = mic; }
    RoomMic* mic() const { return mic_; }
    ChatSink& chat() { return chat_; }
    RoomEvents& events() { return events_; }
    const TvelChatCFG& cfg() const { return cfg_; }
    const Clock& clock() const { return clock_; }

    // Commands this class does not handle.
    void SetFallbackHandler(std::function<void(int32_t code, std::span<const uint8_t>)> h) {
        fallback_ = std::move(h);
    }
    // Source of the local "H:mm:ss" time (tests fix it).
    void SetTimeSource(std::function<std::string()> f) { timeText_ = std::move(f); }

private:
    void onJoinAnswer(std::span<const uint8_t> p);
    void onKeepAliveAnswer(std::span<const uint8_t> p);
    void onUserList(std::span<const uint8_t> p);
    void onMemberEntered(std::span<const uint8_t> p);
    void onMemberLeft(std::span<const uint8_t> p);
    void onRoomInfoChanged(std::span<const uint8_t> p);
    void onRestartNotice(std::span<const uint8_t> p);
    template <class R>
    void onRoleChange(std::span<const uint8_t> p, uint8_t modelKind, int which);
    void onTempAdminRemoved(std::span<const uint8_t> p);
    void onKickedOut(std::span<const uint8_t> p);
    void onKickAnswer(std::span<const uint8_t> p);
    void onMuteNotice(std::span<const uint8_t> p);
    void onChatLine(std::span<const uint8_t> p);
    void onWhisperLine(std::span<const uint8_t> p);
    void onChatRefusal(std::span<const uint8_t> p);
    void onAnnouncement(std::span<const uint8_t> p);
    void onNoticePublished(std::span<const uint8_t> p);
    void onFunWordAnswer(std::span<const uint8_t> p);
    void onFunWordLine(std::span<const uint8_t> p);
    void onDiceResult(std::span<const uint8_t> p);
    void onRoomCollected(std::span<const uint8_t> p);

    void announceEntrance(const proto::UserRecord& user);
    void showJoinText(const std::string& gbkText, const char* picture);
    void requestMicDetails(int32_t userId);
    void leaveWith(const std::string& message);
    void watchStep();
    void sys(int kind, int screen, const std::string& text) { chat_.ShowSystemMsg(kind, screen, text); }
    // "nickname(ID" of a member, UTF-8 (only the ID when the member is not present).
    std::string label(int32_t userId) const;

    TvelChatCFG& cfg_;
    CommandPort& port_;
    Clock& clock_;
    ChatSink& chat_;
    RoomEvents& events_;
    const RoomContext& castle_;
    PhraseSource& phrases_;

    proto::RoomConnection conn_;
    proto::RoomInfo info_;
    uint32_t serverAddress_ = 0;
    uint16_t serverPort_ = 0;
    int32_t ticketFirst_ = 0;
    uint16_t ticketSecond_ = 0;

    bool ticking_ = false;
    bool closed_ = false;
    int tickCounter_ = 0;
    uint32_t lastKeepAliveAnswer_;
    uint32_t lastChat_;
    std::optional<uint32_t> lastFunWord_;
    std::optional<uint32_t> lastDice_;

    TUserManage users_;
    TEventOverTime timeouts_;
    std::function<void(int32_t, std::span<const uint8_t>)> fallback_;
    RoomMic* mic_ = nullptr;
    std::function<std::string()> timeText_;

    bool watchLink_ = false;
    LinkWatch watch_;
    uint64_t nextLineId_ = 0;
    std::map<uint64_t, ChatLineView> unconfirmed_; // own lines not yet heard of
};

// Port of a server selector: 1, 2, 3 -> 20011, 20022, 20033; anything else 0.
uint16_t roomPortForSelector(int selector);

} // namespace vel
