#pragma once
// The hall session: finds a hall server, signs in, keeps the sign-in alive, keeps the data
// the hall server pushes, enters rooms and signs out. No sockets and no windows: commands
// go out and come in through a CommandPort, time comes from a Clock, and everything the
// user should see leaves through HallView.
//
// Usage (GUI, roombot, tests):
//
//     CommandLink link(cipher, clock);
//     link.setStampHook(&HallSession::stampSourceAddress);   // before activating
//     link.channel().setActive(true);
//     CommandLinkPort port(link);
//     HallSession hall(port, clock, view, cfg, setup, loginUser);
//     hall.start();                          // first discovery round at once
//     ... every few ms: hall.onTick();       // or the three timer steps from own timers
//     hall.enterRoomFromLink(roomId, mode);  // view.openRoom(...) gets the admitted records
//     hall.signOut();                        // on close, before the link goes
//
// Timers: onTick() runs the three steps from the clock (queue every 100 ms, discovery
// every 3000 ms, keep-alive every 30000 ms, all counted from start()). An owner with its
// own timers may call onQueueTick(), onDiscoveryTick() and onKeepAliveTick() instead; the
// two styles must not be mixed.
//
// Room links are refused ("进入房间过快") within 2000 ms of the previous accepted link and
// of start(); enterRoomFromRoom() has no such rule.
//
// Texts: every text handed to HallView is UTF-8 (wire texts are converted from GBK).
// Methods taking texts from the user take UTF-8 as well.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/client_config.h"
#include "core/clock.h"
#include "core/datetime.h"
#include "hall/hall_data.h"
#include "net/command_port.h"
#include "net/link_watch.h"
#include "proto/hall.h"

namespace vel {

constexpr uint16_t kHallPort = 23456;

// A room the entry server admitted: what a room session starts from.
struct AdmittedRoom {
    int32_t roomId = 0;
    std::string name;                     // UTF-8, the tab caption
    std::vector<uint8_t> connection;      // 881-byte room connection record, unchanged
    std::vector<uint8_t> info;            // 1246-byte room information record, prepared
};

class HallView {
public:
    virtual ~HallView() = default;

    // --- hall ---
    virtual void setHallStatus(const std::string& text) {}
    // The non-modal message window with caption and text.
    virtual void showMessage(const std::string& caption, const std::string& text) = 0;
    // The same window; when the user closes it, the client restarts (login anew).
    virtual void showMessageThenRestart(const std::string& caption, const std::string& text) = 0;
    // The sign-in is lost: close every room, then ask `question` with Yes and No. Yes
    // restarts the client, No closes the hall without the closing dialogue.
    virtual void signInLost(const std::string& question) = 0;
    // Signed in: titles, the hall page, then the catalogues are the view's to load.
    virtual void setTitles(const std::string& windowTitle, const std::string& appTitle,
                           const std::string& nicknameLabel) {}
    virtual void navigateHall(const std::string& url) {}
    virtual void signedIn() {}
    // Pushed data that open rooms show (castle banner) and the personal-information answer.
    virtual void castleEvent(uint8_t eventType, int32_t troopsAdded, DelphiTime serverTime) {}
    virtual void personalInfoResult(int32_t result) {}
    // The hall server stopped answering (lost = true) or answers again, long before the
    // keep-alive silence rule ends the sign-in (HallSession::watchLink).
    virtual void connectionChanged(bool lost) {}

    // --- room entry ---
    virtual bool isRoomOpen(int32_t roomId) = 0;
    virtual int openRoomCount() = 0;
    virtual void activateRoom(int32_t roomId) {}
    virtual void setEntryStatus(const std::string& text) {}
    virtual void hideEntryStatus() {}
    // A room asked for another room while the limit is reached: ask `question`; on consent
    // close the active room and call HallSession::continueEnterRoom(roomId).
    virtual void askLeaveCurrentRoom(int32_t roomId, const std::string& question) = 0;
    // The room needs its password: ask (caption "进入房间") and answer through
    // HallSession::submitRoomPassword(roomId, password), or HallSession::cancelRoomPassword(roomId)
    // on cancel. HallSession::roomPasswordRefused() tells whether a typed password was just refused.
    virtual void askRoomPassword(int32_t roomId) = 0;
    // Admitted: create the room, give it the records, add and activate its tab.
    virtual void openRoom(const AdmittedRoom& room) = 0;
};

struct HallSetup {
    std::vector<uint32_t> servers;   // hall server addresses (TvelChatCFG::serverList())
    std::string adapterAddress;      // 12 hex digits (adapterAddress())
    bool cameraPresent = false;      // at least one video capture device
    // The local wall-clock date-time, for the server clock offset of 11020.
    std::function<DelphiTime()> localNow = delphiNow;
};

class HallSession {
public:
    static constexpr uint32_t kQueueIntervalMs = 100;
    static constexpr uint32_t kDiscoveryIntervalMs = 3000;
    static constexpr uint32_t kKeepAliveIntervalMs = 30000;
    static constexpr uint32_t kKeepAliveSilenceMs = 200000;
    static constexpr uint32_t kEntryIntervalMs = 2000;
    static constexpr int kDiscoveryRounds = 3;
    static constexpr uint32_t kProbeQuietMs = 1000; // no link probe this close to a keep-alive

    enum class State { Idle, Discovering, SigningIn, SignedIn, Ended };

    // `user` holds the user ID and the password field (MD5 hex digest) from the login or
    // the command line; everything else of the signed-in user record comes with 11001.
    HallSession(CommandPort& port, Clock& clock, HallView& view, TvelChatCFG& cfg, HallSetup setup,
                proto::SignedInUser user);

    // The receive hook of the hall's CommandLink: stamps the datagram's source into 10009
    // (address at 22, port at 26). A 10009 shorter than 28 bytes is left alone and is
    // dropped at dispatch.
    static void stampSourceAddress(std::vector<uint8_t>& packet, uint32_t addr, uint16_t port);

    void start();
    void onTick();
    void onQueueTick();      // takes and dispatches at most one packet
    void onDiscoveryTick();
    void onKeepAliveTick();
    // Dispatches one received command (what onQueueTick does with the packet it takes).
    void dispatch(const std::vector<uint8_t>& packet);
    // 11002 when connected; stops every timer.
    void signOut();
    // Watches the link to the hall server once signed in (LinkWatch): an idle link is probed
    // with a keep-alive, and HallView::connectionChanged reports a server that stopped
    // answering within seconds. Off unless asked for (headless clients keep the plain rules).
    void watchLink(LinkWatch::Settings settings = {});
    bool linkLost() const { return watch_.lost(); }

    // Room entry.
    void enterRoomFromLink(int32_t roomId, uint8_t entryMode);
    void enterRoomFromRoom(int32_t roomId);
    void continueEnterRoom(int32_t roomId);
    void submitRoomPassword(int32_t roomId, const std::string& roomPassword);
    // The member cancelled the password prompt: the entry is over, its status panel goes.
    void cancelRoomPassword(int32_t roomId);
    // While the prompt is open: true when the server refused a password the member typed
    // (rather than asking for the first time).
    bool roomPasswordRefused() const { return pendingPassword_ && pendingPassword_->refused; }
    // A room window closed: the message the hall shows for it.
    void roomClosed(int32_t roomId, const std::string& roomName);

    // 8020 for a "webgame:" link of the hall page (the view checks the link's user ID).
    void sendGameRequest(const std::string& gameName, int32_t first, int32_t second);
    // The personal-information window took a change: new nickname (UTF-8) and, when a new
    // password was typed, that password (its MD5 digest goes into the record).
    void applyPersonalInfo(const std::string& nickname, const std::string& newPassword);

    State state() const { return state_; }
    bool connected() const { return connected_; }
    uint32_t currentServer() const { return currentServer_; }
    const proto::SignedInUser& user() const { return user_; }
    const HallData& data() const { return data_; }
    // The hall page address as navigated after sign-in (UTF-8).
    const std::string& hallUrl() const { return hallUrl_; }

private:
    void sendToHall(const std::vector<uint8_t>& record);
    void sendKeepAlive();
    void watchStep();
    void onServerInfo(const std::vector<uint8_t>& p);
    void onSignInAnswer(const std::vector<uint8_t>& p);
    void onKeepAliveAnswer(const std::vector<uint8_t>& p);
    void onSignedInElsewhere(const std::vector<uint8_t>& p);
    void onCastleEvent(const std::vector<uint8_t>& p);
    void onRoomServerAnswer(const std::vector<uint8_t>& p);
    void onRoomEntryAnswer(const std::vector<uint8_t>& p);
    void requestRoomServer(int32_t roomId);
    void sendRoomEntry(int32_t roomId, uint32_t addr, uint16_t port, const std::string& roomPasswordGbk);
    void endSignIn(const char* question);
    int32_t nonce();

    CommandPort& port_;
    Clock& clock_;
    HallView& view_;
    TvelChatCFG& cfg_;
    HallSetup setup_;
    proto::SignedInUser user_;
    HallData data_;

    State state_ = State::Idle;
    bool connected_ = false;
    uint32_t currentServer_ = 0;
    bool queueEnabled_ = false;
    bool discoveryEnabled_ = false;
    bool keepAliveEnabled_ = false;
    int discoveryTag_ = 0;
    uint32_t lastKeepAliveAnswer_ = 0;
    uint32_t lastEntryAttempt_ = 0;
    uint8_t entryMode_ = 0;
    uint32_t nextQueue_ = 0, nextDiscovery_ = 0, nextKeepAlive_ = 0;
    std::string hallUrl_;
    bool watchLink_ = false;
    bool tickDriven_ = false; // onTick() runs the timer steps (nextKeepAlive_ is kept)
    LinkWatch watch_;

    struct PendingPassword {
        int32_t roomId = 0;
        uint32_t addr = 0;
        uint16_t port = 0;
        bool refused = false;
    };
    std::optional<PendingPassword> pendingPassword_;
    int32_t passwordSentFor_ = 0; // room whose last entry request carried a typed password
};

// The hall page address: page + "?UserID=" + id + "&password=" + password + "&IsHide=" +
// hidden; id and password both become "0" when the password is empty.
std::string hallPageUrl(const std::string& page, int32_t userId, const std::string& password, uint8_t hidden);

// The entry server's port for an entry type (1, 2, 3), 0 for any other type.
uint16_t entryPortForType(int32_t entryType);

// The room information record as the room gets it: the welcome style (1134) trimmed, the
// answering entry server's address and port at 1240 and 1244. `info` must be 1246 bytes.
void prepareRoomInfo(std::vector<uint8_t>& info, uint32_t entryAddress, uint16_t entryPort);

} // namespace vel
