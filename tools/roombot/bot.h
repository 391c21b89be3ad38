#pragma once
// roombot's client: the hall, registration and room sessions of the desktop client driven
// without windows. Everything a window would show becomes one printed text line with a
// short prefix ("[public] ...", "[private] ...", "[system] ...", "[hall] ..."), handed to a
// LineSink. One thread owns a Bot and calls step() every millisecond or so; the sessions'
// socket threads only queue.
//
//     TEncrypt cipher;
//     ScaledClock clock(1.0);                     // session clock (timing rules)
//     Bot bot(cipher, clock, options, printer);
//     bot.login(10003, "pass123");                // or bot.tourist()
//     while (!bot.isSignedIn() && !bot.hallEnded()) { bot.step(); sleep 1 ms; }
//     bot.enter(1001, "");  ... bot.say("hello"); ... bot.quit();
//
// Timing: the hall's steps (100/3000/30000 ms) and the room's 30 ms ticks run from the
// session clock, which --fast-clock scales; the channels' 500 ms resend steps run from the
// real clock, so the network behaves as it does for a person.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/language_res.h"
#include "core/client_config.h"
#include "core/clock.h"
#include "hall/hall_session.h"
#include "hall/registration.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "net/tea.h"
#include "room/room_session.h"

namespace vel::bot {

// A clock running `scale` times faster than the system's, from 1000 at construction.
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(double scale);
    uint32_t tickMs() const override;
    double scale() const { return scale_; }

private:
    double scale_;
    uint32_t start_;
};

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void line(const std::string& text) = 0;
};

struct BotOptions {
    std::vector<uint32_t> servers;   // hall server addresses (network order)
    std::string appDir;              // application folder (Config.ini, LoginInfo.dat, per-user folders)
    bool verbose = false;            // also print the hall's status texts ("[status] ...")
    FontSpec font{"宋体", 10, 0, 0};
    // Period of the hall's keep-alive timer. The default runs the hall from its own
    // onTick(); any other value makes the bot own the hall's three timers (queue 100 ms,
    // discovery 3000 ms, keep-alive this period), e.g. so that a test can watch the room's
    // own silence rule without the hall's 200 s rule ending the sign-in first.
    uint32_t hallKeepAliveMs = HallSession::kKeepAliveIntervalMs;
    // Loss injection for tests: this share (percent) of the media packets the bot sends
    // and receives is dropped, chosen by a generator seeded with dropSeed.
    double dropMediaPercent = 0;
    uint64_t dropSeed = 1;
    std::string phraseTable = ROOMBOT_PHRASE_TABLE; // the fun-word phrases (GBK INI)
};

// A media endpoint given on a command (network-order address, host-order port); an unset
// address means the hall server's.
struct MediaEndpoint {
    uint32_t addr = 0;
    uint16_t port = 0;
};

class MediaDropper;
class VoiceSender;
class VoiceReceiver;
class VideoSender;
class VideoReceiver;

// The visible text of member-written HTML on one line: tags dropped, the common entities
// decoded, line breaks turned into blanks.
std::string plainText(const std::string& html);
// Plain typed text as the chat input hands it on: &, < and > escaped.
std::string typedHtml(const std::string& text);
// The fun-word phrases of the language-resource table (data/Phrase/LanguageRes.ini, or the
// file given with --phrases); a number the table lacks reads "趣语N".
class FunWordPhrases final : public PhraseSource {
public:
    explicit FunWordPhrases(const std::string& table) : table_(table) {}
    std::string GetStr(int32_t number) override;

private:
    LanguageRes table_;
};

class Bot final : public HallView, public RegistrationView {
public:
    enum class Entry { None, Pending, Joined, Failed };

    Bot(TEncrypt& cipher, Clock& sessionClock, BotOptions options, LineSink& out);
    ~Bot() override;
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    // Sign-in: starts a hall session (a running one is signed out first, its rooms closed).
    void login(int32_t userId, const std::string& password);
    void tourist();
    // Registration of a new number with every hall server in turn.
    void registerUser(const std::string& nickname, const std::string& password);
    // Enters a room from a hall link; `roomPassword` answers the password question once.
    void enter(int32_t roomId, const std::string& roomPassword);
    // Actions in the current room (the last one entered). false when no room is open.
    bool say(const std::string& text);
    bool whisper(int32_t to, const std::string& text);
    bool funWord(int32_t to, int32_t number);
    bool dice();
    bool notice(const std::string& text);
    bool leave();
    // Live voice of the signed-in member: sends a WAV file or "tone:HZ" to the media relay
    // (default: the hall server, port 8600) as the member's own stream.
    bool sendAudio(const std::string& source, MediaEndpoint relay);
    // Receives a member's stream (directory default: the hall server, port 8500) into a WAV
    // file; with seconds > 0 it stops itself that long after the first frame.
    bool recvAudio(int32_t userId, const std::string& outPath, MediaEndpoint directory, uint32_t seconds,
                   int64_t frames = -1, int64_t dropFrom = -1);
    // Stops both; the receiver prints its counts and completes its file.
    void stopAudio();
    // Live video (video.h): "synthetic" or a Y4M file as the member's stream, with audio
    // ("tone:HZ") on the same channel when given; one member's video into a Y4M file.
    bool sendVideo(const std::string& source, const std::string& audio, MediaEndpoint relay);
    bool recvVideo(int32_t userId, const std::string& outPath, MediaEndpoint directory, uint32_t seconds,
                   bool frameLines);
    void stopVideo();
    // A microphone command of the current room (see mic.h); false when no room is open
    // (error empty) or the command is bad (error says why).
    bool micCommand(const std::string& cmd, const std::string& rest, std::string& error);
    // The media session number of the sign-in (0 before).
    int32_t mediaSession() const { return cfg_.signIn().mediaSession; }
    // Leaves every room, stops the audio and signs out.
    void quit();

    // Runs every timer step that is due; call often (about every millisecond).
    void step();
    // Real milliseconds until step() next has something to do (1..500): the owner may
    // sleep that long, or until a command arrives (CommandLink::waitForArrival), instead of
    // stepping every millisecond. Ticks missed while nothing was queued run on waking.
    uint32_t idleMs() const;

    // State for the commands that wait for an outcome.
    HallSession::State hallState() const { return hall_ ? hall_->state() : HallSession::State::Idle; }
    bool isSignedIn() const { return hallState() == HallSession::State::SignedIn; }
    bool hallEnded() const { return hallState() == HallSession::State::Ended; }
    Entry entry() const { return entry_; }
    // The hall's room-link pacing: session ms still to wait before a link is accepted.
    uint32_t entryWaitMs() const;
    bool registrationRunning() const { return registration_ && registration_->running(); }
    std::optional<int32_t> registeredId() const { return registeredId_; }
    int32_t userId() const { return hall_ ? hall_->user().userId : 0; }
    std::optional<int32_t> currentRoom() const { return current_; }
    // Commands received and not yet dispatched, over every room of this bot.
    size_t roomBacklog() const;
    RoomSession* room(int32_t roomId);

    // HallView
    void setHallStatus(const std::string& text) override;
    void showMessage(const std::string& caption, const std::string& text) override;
    void showMessageThenRestart(const std::string& caption, const std::string& text) override;
    void signInLost(const std::string& question) override;
    void signedIn() override;
    bool isRoomOpen(int32_t roomId) override { return rooms_.count(roomId) != 0; }
    int openRoomCount() override { return int(rooms_.size()); }
    void askLeaveCurrentRoom(int32_t roomId, const std::string& question) override;
    void askRoomPassword(int32_t roomId) override;
    void openRoom(const AdmittedRoom& room) override;
    void castleEvent(uint8_t eventType, int32_t troopsAdded, DelphiTime serverTime) override;

    // RegistrationView
    void showMessage(const std::string& text) override;
    void registered(int32_t newUserId, const std::string& password) override;

private:
    struct Tab;
    friend struct Tab;

    void print(const std::string& text) { out_.line(text); }
    void startHall(proto::SignedInUser user);
    void closeAllRooms();
    void closeRoom(int32_t roomId);
    RoomSession* currentSession();
    void refreshCastle();

    TEncrypt& cipher_;
    Clock& clock_;
    BotOptions options_;
    LineSink& out_;
    TvelChatCFG cfg_;
    FunWordPhrases phrases_;
    RoomContext castle_;

    std::unique_ptr<CommandLink> hallLink_;
    std::unique_ptr<CommandLinkPort> hallPort_;
    std::unique_ptr<HallSession> hall_;
    std::unique_ptr<CommandLink> regLink_;
    std::unique_ptr<CommandLinkPort> regPort_;
    std::unique_ptr<RegistrationSession> registration_;
    std::optional<int32_t> registeredId_;

    std::map<int32_t, std::unique_ptr<Tab>> rooms_;
    std::vector<int32_t> closing_;   // rooms that ended themselves, freed after the tick
    std::optional<int32_t> current_;
    Entry entry_ = Entry::None;
    int32_t pendingRoom_ = 0;
    std::string pendingPassword_;
    bool passwordOffered_ = false;
    uint32_t lastLink_ = 0;
    bool linked_ = false;
    uint32_t hallStart_ = 0;
    uint32_t nextChannelStep_ = 0;
    uint32_t nextHallQueue_ = 0, nextHallDiscovery_ = 0, nextHallKeepAlive_ = 0;

    std::unique_ptr<MediaDropper> dropper_;
    std::unique_ptr<VoiceSender> voiceSend_;
    std::unique_ptr<VoiceReceiver> voiceRecv_;
    std::unique_ptr<VideoSender> videoSend_;
    std::unique_ptr<VideoReceiver> videoRecv_;
};

} // namespace vel::bot
