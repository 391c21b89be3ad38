#include "media/av_send.h"

#include "media/audio_frame.h"
#include "net/send_client.h"

#include <algorithm>

namespace vel {

TvelAVSend::TvelAVSend(Clock& clock, AudioCaptureDevice& capture, VoiceBlockEncoder& encoder,
                       std::unique_ptr<TvelSendUDP> channel)
    : channel_(channel ? std::move(channel) : std::make_unique<TvelSendUDP>(clock)),
      audio_(clock, capture, encoder, this) {}

TvelAVSend::~TvelAVSend() {
    StopAll();
    setVideoPort(nullptr);
}

void TvelAVSend::setVideoPort(VideoSendPort* port) {
    if (video_) {
        video_->onFragment = nullptr;
        video_->onRawFrame = nullptr;
    }
    video_ = port;
    if (!video_) return;
    video_->onFragment = [this](std::span<const uint8_t> f) { onFragment(f); };
    video_->onRawFrame = [this](const uint8_t* rgb, int w, int h) { onRawFrame(rgb, w, h); };
}

void TvelAVSend::Start(int32_t senderValue, uint32_t relayAddress, int32_t session, int videoDevice,
                       uint16_t relayPort) {
    if (count_++ > 0) return;
    channel_->Start(senderValue, relayAddress, session, relayPort);
    // The voice channel's ring is set up before the first frame: listeners count their
    // playout delay from that frame's arrival, so any cost it carries is heard throughout.
    if (TSendClient* client = channel_->client()) client->buffer().prepareChannel(kAudioStreamKind);
    // Active before the devices start: their threads may deliver (and the relay may have
    // answered) before this thread gets back here, and the first frames must not be dropped.
    active_ = true;
    audio_.start();
    if (!audioOn_) audio_.setAudioCapture(false);
    if (video_) video_->start(videoDevice);
}

void TvelAVSend::Stop() {
    if (count_ <= 0) return; // an unmatched stop has nothing to stop
    if (--count_ > 0) return;
    count_ = 0;
    stopEverything();
}

void TvelAVSend::StopAll() {
    if (count_ <= 0) return;
    count_ = 0;
    stopEverything();
}

void TvelAVSend::stopEverything() {
    active_ = false;
    audio_.stop();
    if (video_) video_->stop();
    channel_->Stop();
}

void TvelAVSend::SetAudioOn(bool on) {
    audioOn_ = on;
    // Capture follows the switch only while sending; Start applies it otherwise.
    if (active_) audio_.setAudioCapture(on);
}

void TvelAVSend::AddViewer(VideoFrameSink* view, PcmSink* spectrum) {
    if (!view) return;
    {
        vel::MutexLock lock(viewLock_);
        for (const Viewer& v : viewers_)
            if (v.view == view) return;
        viewers_.push_back({view, spectrum});
    }
    if (spectrum) audio_.addListener(spectrum);
}

void TvelAVSend::RemoveViewer(VideoFrameSink* view) {
    PcmSink* spectrum = nullptr;
    {
        vel::MutexLock lock(viewLock_);
        auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](const Viewer& v) { return v.view == view; });
        if (it == viewers_.end()) return;
        spectrum = it->spectrum;
        viewers_.erase(it);
    }
    if (spectrum) audio_.removeListener(spectrum);
}

size_t TvelAVSend::viewerCount() const {
    vel::MutexLock lock(viewLock_);
    return viewers_.size();
}

int TvelAVSend::VideoMode() const { return video_ ? video_->videoMode() : kVideoMode176; }

void TvelAVSend::SetVideoMode(int mode) {
    if (video_) video_->setVideoMode(mode);
}

void TvelAVSend::sendPayload(uint8_t streamKind, std::span<const uint8_t> payload) {
    if (!audioOn_ || !active_) return;
    channel_->Send(streamKind, payload.data(), payload.size());
}

void TvelAVSend::onFragment(std::span<const uint8_t> fragment) {
    if (!videoOn_ || !active_) return;
    channel_->Send(kVideoStreamKind, fragment.data(), fragment.size());
}

void TvelAVSend::onRawFrame(const uint8_t* rgb, int width, int height) {
    if (!videoOn_) return;
    vel::MutexLock lock(viewLock_);
    for (const Viewer& v : viewers_) v.view->showFrame(rgb, width, height);
}

} // namespace vel
