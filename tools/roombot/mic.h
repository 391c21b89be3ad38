#pragma once
// roombot's microphones: the room's microphone side (RoomMic) with printers for panels and
// notices, the member's own voice as the sender, and `hear`, which follows one public
// microphone and writes what it plays. One BotMic per room; everything on the bot's thread.
//
// Printed lines: "[mic] ..." for every panel, queue, viewer and request event;
// "[mic-notice] ..." for the chat panel's microphone lines.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bot.h"
#include "video.h"
#include "room/mic_queue.h"

namespace vel::bot {

class VoiceSender;
class VoiceReceiver;

// What a room's microphones need from the bot.
struct MicSetup {
    int32_t session = 0;             // the media session number
    std::string registrationKey;
    MediaDropper* dropper = nullptr;
};

class BotMic final : MicPanelView, MicSendControl, MicDialogs {
public:
    BotMic(RoomSession& session, MicSetup setup, LineSink& out);
    ~BotMic() override;

    // Script commands: mic KIND [SOURCE], mic-release, pull ID, add-time ID,
    // queue-move ID MOVE, connect-private ID, accept-private ID, refuse-private ID,
    // hear MIC OUT.wav, stop-hear, close-private ID. False with an error text for a bad command; not
    // handled (returns false, error empty) for other commands.
    bool command(const std::string& cmd, std::string rest, std::string& error);
    static bool handles(const std::string& cmd);
    // Drives the voice and the countdown (every millisecond or so).
    void step(uint32_t realNow);
    // Sending or hearing: media paces itself, so the bot's loop must not sleep long.
    bool busy() const { return voice_ || video_ || hearing_; }
    RoomMic& mic() { return mic_; }

private:
    // MicPanelView
    void StartPublic(int index, const MicStream& s) override;
    void ClearPublic(int index) override;
    void SetPublicMode(int index, int mode) override;
    void ShowPublicTime(int index, int32_t remainingMs) override;
    void OpenPrivate(const MicStream& s) override;
    void ClosePrivate(int32_t ownerId) override;
    void QueueChanged(const std::vector<int32_t>& ids) override;
    // MicSendControl
    void Start(uint32_t relayAddress, uint16_t relayPort) override;
    void Stop() override;
    void StopAll() override;
    bool Active() const override { return count_ > 0; }
    void SetAudioOn(bool on) override;
    // MicDialogs
    void AskVideoRequest(int32_t requesterId, const std::string& text, std::function<void(bool)> answer) override;
    void ShowPrivateMicManager(const std::vector<MicViewer>& viewers) override;
    void ShowMicNotice(int32_t actorId, int32_t memberId, int newKind, int oldKind, const std::string& memberName,
                       const std::string& actorName) override;

    void print(const std::string& s) { out_.line(s); }
    void startHearing(const MicStream& s);
    void stopHearing();

    RoomSession& session_;
    MicSetup setup_;
    LineSink& out_;
    RoomMic mic_;
    std::string source_ = "tone:440";
    std::unique_ptr<VoiceSender> voice_;
    std::unique_ptr<VideoSender> video_; // source "synthetic" or a Y4M file: video with a tone
    int count_ = 0;
    bool audioOn_ = false;
    uint32_t lastTimer_ = 0;
    // hear
    int hearIndex_ = -1;
    std::string hearPath_;
    int hearStreams_ = 0;
    int32_t hearUser_ = 0;
    std::unique_ptr<VoiceReceiver> hearing_;
    // requests waiting for accept-private / refuse-private
    std::vector<std::pair<int32_t, std::function<void(bool)>>> asks_;
};

} // namespace vel::bot
