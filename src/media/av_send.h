#pragma once
// TvelAVSend: the member's own audio-video sender in a room. It owns the media send channel
// (TvelSendUDP) and the microphone side (TvelAudioSend); the camera side joins through a
// VideoSendPort. Starting is counted, so a public and a private microphone held at once
// share one stream: only the first Start acts, the last Stop stops.
//
// Data paths (called on the producers' threads):
//  - audio frames go out as stream kind 2 while the audio switch is on;
//  - video fragments go out as stream kind 1 while the video switch is on;
//  - raw camera frames go, while the video switch is on, to every registered local view.
// The list of views is changed on the owner's thread and read on the capture thread under
// one lock. Start, Stop, the switches and the start count belong to the owner's thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/clock.h"
#include "media/audio_io.h"
#include "media/audio_send.h"
#include "media/video_format.h"
#include "media/video_port.h"
#include "net/vel_send_udp.h"
#include "core/thread_safety.h"

namespace vel {

// Video modes of the video sender (176 x 144 and 320 x 240); the stream kind and the size
// table are video_format.h's.
inline constexpr int kVideoMode176 = vm176;
inline constexpr int kVideoMode320 = vm320;

class TvelAVSend final : private MediaPayloadSender {
public:
    // channel: the media send channel to own (a detached one in tests); nullptr creates one
    // on a socket of its own.
    TvelAVSend(Clock& clock, AudioCaptureDevice& capture, VoiceBlockEncoder& encoder,
               std::unique_ptr<TvelSendUDP> channel = nullptr);
    ~TvelAVSend() override;
    TvelAVSend(const TvelAVSend&) = delete;
    TvelAVSend& operator=(const TvelAVSend&) = delete;

    // The camera side; nullptr (the default) leaves video out. Set while stopped.
    void setVideoPort(VideoSendPort* port);

    // Counted: the first call starts the channel with (senderValue, relay, session, port),
    // the audio sender and the video sender on `videoDevice`; later calls only count.
    void Start(int32_t senderValue, uint32_t relayAddress, int32_t session, int videoDevice, uint16_t relayPort);
    // One fewer; at 0 or below everything stops.
    void Stop();
    // Stops whatever runs and sets the count to 0.
    void StopAll();
    bool active() const { return active_; }
    int startCount() const { return count_; }

    // The audio switch: frames go out only while it is on; it also opens or closes capture.
    void SetAudioOn(bool on);
    bool audioOn() const { return audioOn_; }
    // The video switch (fragments out, raw frames to the views).
    void SetVideoOn(bool on) { videoOn_ = on; }
    bool videoOn() const { return videoOn_; }

    // Local views: each registered once. A spectrum listener, when given, hears the
    // captured PCM while the view is registered.
    void AddViewer(VideoFrameSink* view, PcmSink* spectrum = nullptr);
    void RemoveViewer(VideoFrameSink* view);
    size_t viewerCount() const;

    // The video sender's mode, or 176 x 144 without one; writing forwards to it.
    int VideoMode() const;
    void SetVideoMode(int mode);

    // The channel's step (registration and repeats), at least every 100 ms.
    void onTimer() { channel_->onTimer(); }
    TvelSendUDP& channel() { return *channel_; }
    TvelAudioSend& audio() { return audio_; }

private:
    struct Viewer {
        VideoFrameSink* view;
        PcmSink* spectrum;
    };
    void sendPayload(uint8_t streamKind, std::span<const uint8_t> payload) override; // encoder thread
    void onFragment(std::span<const uint8_t> fragment);                              // capture thread
    void onRawFrame(const uint8_t* rgb, int width, int height);                      // capture thread
    void stopEverything();

    std::unique_ptr<TvelSendUDP> channel_;
    TvelAudioSend audio_;
    VideoSendPort* video_ = nullptr;
    int count_ = 0;
    std::atomic<bool> active_{false};
    std::atomic<bool> audioOn_{true};
    std::atomic<bool> videoOn_{true};
    mutable vel::Mutex viewLock_;
    std::vector<Viewer> viewers_ VEL_GUARDED_BY(viewLock_);
};

} // namespace vel
