#pragma once
// roombot's live video: the member's own camera stream to the media relay (send-video) and
// one member's video from the relay into a Y4M file (recv-video), on the client's media
// channels and video pipeline. Everything but the camera and the channels' sockets runs from
// the bot's main loop: step() drives the channels' timers (every 20 ms) and the jitter
// buffer's release (every 3 ms).
//
//   sender:   SyntheticCamera | FileCamera -> TvelVideoSend (320 x 240, 10 per second,
//             H.264, fragments) [+ ToneSource -> TvelAudioSend] -> one TvelSendUDP
//   receiver: TvelRecvUDP (video only) -> TVideoReceivePipe (1000 ms playout, reassembly,
//             decoding) -> Y4mWriter, and for the synthetic camera a per-frame report: the
//             frame number read from the picture and the PSNR against the same frame
//             drawn again.
//
// Audio and video of one member must share one send channel (a second registration of the
// member replaces the first at the relay): send-video takes the audio along with --audio.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bot.h"
#include "devices/synthetic_camera.h"
#include "media/audio_send.h"
#include "media/imc_stream.h"
#include "media/video_recv.h"
#include "media/video_send.h"
#include "voice.h"
#include "core/thread_safety.h"

namespace vel::bot {

class VideoSender {
public:
    struct Setup {
        std::string source;      // "synthetic" or a Y4M file
        std::string audio;       // "" (none) or "tone:HZ"
        uint32_t relayAddr = 0;  // network order
        uint16_t relayPort = kDefaultMediaRelayPort;
        int32_t session = 0;
        std::string registrationKey;
        MediaDropper* dropper = nullptr;
    };

    VideoSender(Setup setup, LineSink& out);
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    bool start();
    void step(uint32_t now);
    void stop();

private:
    class Output;
    void feed(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);

    Setup setup_;
    LineSink& out_;
    std::unique_ptr<LossyMediaSocket> socket_;
    std::unique_ptr<TvelSendUDP> channel_;
    vel::Mutex feedLock_;
    std::unique_ptr<Output> output_;
    std::unique_ptr<TvelVideoSend> video_;
    std::unique_ptr<PacedCaptureDevice> tone_;
    ImcVoiceBlockEncoder encoder_;
    std::unique_ptr<TvelAudioSend> audio_;
    int lastState_ = -1;
    bool sending_ = false;
    uint32_t nextTimer_ = 0;
    bool firstReported_ = false;
};

class VideoReceiver {
public:
    struct Setup {
        int32_t userId = 0;
        std::string outPath;       // Y4M; empty: no file
        uint32_t directoryAddr = 0;
        uint16_t directoryPort = kDefaultRelayDirectoryPort;
        int32_t session = 0;
        std::string registrationKey;
        uint32_t seconds = 0;      // >0: stop this long after the start
        bool frameLines = true;    // one line per shown frame of the synthetic camera
        MediaDropper* dropper = nullptr;
    };

    VideoReceiver(Setup setup, LineSink& out);
    ~VideoReceiver();
    VideoReceiver(const VideoReceiver&) = delete;
    VideoReceiver& operator=(const VideoReceiver&) = delete;

    bool start();
    void step(uint32_t now);
    void stop();
    bool stopped() const { return stopped_; }

private:
    class Sink;
    void feed(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);
    void shown(const uint8_t* rgb, int width, int height);

    Setup setup_;
    LineSink& out_;
    std::unique_ptr<LossyMediaSocket> socket_;
    std::unique_ptr<TvelRecvUDP> channel_;
    vel::Mutex feedLock_;
    TVideoReceivePipe pipe_;
    std::unique_ptr<Sink> sink_;
    Y4mWriter file_;
    std::atomic<uint64_t> fragments_{0}, refused_{0};

    uint32_t started_ = 0, nextTimer_ = 0, nextTick_ = 0;
    int lastState_ = -1;
    bool stopped_ = false;
    bool firstShown_ = false;
    uint64_t frames_ = 0, unreadable_ = 0, resized_ = 0;
    int64_t lastNumber_ = -1; // unwrapped frame number of the synthetic camera
    int64_t firstNumber_ = -1;
    std::vector<double> psnr_;
    std::vector<uint8_t> reference_;
};

} // namespace vel::bot
