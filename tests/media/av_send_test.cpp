// The room's audio-video sender: counted start, the audio and video switches on the data
// paths, and the local views.
#include <gtest/gtest.h>

#include <functional>

#include "../net/relay_support.h"
#include "media/audio_frame.h"
#include "media/av_send.h"

namespace vel {
namespace {

struct Encoder : VoiceBlockEncoder {
    void encodeBlock(std::span<const int16_t, kVoiceBlockSamples>, std::span<uint8_t, kVoiceBlockBytes> b) override {
        std::fill(b.begin(), b.end(), 1);
    }
    void reset() override {}
};

struct Capture : AudioCaptureDevice {
    PcmSink* consumer = nullptr;
    int opens = 0;
    std::function<void()> whileOpening; // runs inside open(), as a device thread may
    bool present() const override { return true; }
    bool open(const WAVEFORMATEX&, PcmSink& c) override {
        ++opens;
        consumer = &c;
        if (whileOpening) whileOpening();
        return true;
    }
    void close() override { consumer = nullptr; }
    void feed(size_t n) {
        std::vector<int16_t> pcm(n, 100);
        if (consumer) consumer->writePcm(pcm);
    }
};

struct Video : VideoSendPort {
    int starts = 0, stops = 0, device = -1, mode = kVideoMode320;
    std::function<void()> whileStarting; // runs inside start(), as a camera thread may
    void start(int d) override {
        ++starts;
        device = d;
        if (whileStarting) whileStarting();
    }
    void stop() override { ++stops; }
    int videoMode() const override { return mode; }
    void setVideoMode(int m) override { mode = m; }
};

struct View : VideoFrameSink {
    int frames = 0;
    void showFrame(const uint8_t*, int, int) override { ++frames; }
};

struct Spectrum : PcmSink {
    size_t samples = 0;
    void writePcm(std::span<const int16_t> s) override { samples += s.size(); }
};

constexpr uint32_t kRelay = 0x0A00007Fu;
constexpr uint16_t kRelayPort = 8600;

struct AVSend : ::testing::Test {
    FakeClock clock{5000};
    Capture capture;
    Encoder encoder;
    relaytest::Capture wire;
    Video video;
    std::unique_ptr<TvelAVSend> av;

    AVSend() {
        av = std::make_unique<TvelAVSend>(clock, capture, encoder,
                                          std::make_unique<TvelSendUDP>(clock, "key", wire.fn()));
        av->setVideoPort(&video);
    }
    void registerAtRelay() {
        const auto ok = relay::senderAnswer(0, 0);
        av->channel().client()->buffer().handleDatagram(kRelay, kRelayPort, ok.data(), ok.size());
    }
    // Media packets sent per stream kind (channel byte of the media header).
    size_t sentOn(uint8_t kind) const {
        size_t n = 0;
        for (const auto& s : wire.sent) {
            relay::MediaHeader h;
            if (relay::MediaHeader::parse(s.data.data(), s.data.size(), h) && h.channel == kind) ++n;
        }
        return n;
    }
    void fragment() {
        const uint8_t f[10] = {};
        if (video.onFragment) video.onFragment(f);
    }
    void rawFrame() {
        const uint8_t px[3] = {};
        if (video.onRawFrame) video.onRawFrame(px, 1, 1);
    }
};

TEST_F(AVSend, CountedStartAndStop) {
    EXPECT_FALSE(av->active());
    av->Start(0, kRelay, 77, 2, kRelayPort);
    av->Start(0, kRelay, 77, 2, kRelayPort); // public and private at once: one stream
    EXPECT_TRUE(av->active());
    EXPECT_EQ(video.starts, 1);
    EXPECT_EQ(video.device, 2);
    EXPECT_EQ(wire.withCode(relay::kSenderRegister).size(), 1u);
    // The voice ring is there before the first frame, whose send should cost nothing extra.
    EXPECT_TRUE(av->channel().client()->buffer().hasRing(kAudioStreamKind));
    av->Stop();
    EXPECT_TRUE(av->active());
    av->Stop();
    EXPECT_FALSE(av->active());
    EXPECT_EQ(video.stops, 1);
    EXPECT_FALSE(av->channel().running());
    av->Stop(); // below zero: stays stopped, the next start acts again
    av->Start(0, kRelay, 77, 0, kRelayPort);
    EXPECT_EQ(video.starts, 2);
    av->Start(0, kRelay, 77, 0, kRelayPort);
    av->StopAll();
    EXPECT_EQ(av->startCount(), 0);
    EXPECT_FALSE(av->active());
    av->StopAll(); // nothing running: nothing more stopped
    EXPECT_EQ(video.stops, 2);
}

TEST_F(AVSend, SwitchesGateTheDataPaths) {
    av->Start(0, kRelay, 77, 0, kRelayPort);
    registerAtRelay();
    capture.feed(1600);
    fragment();
    EXPECT_EQ(sentOn(kAudioStreamKind), 1u);
    EXPECT_EQ(sentOn(kVideoStreamKind), 1u);

    // Microphone switch closed: audio stops at once, video goes on.
    av->SetAudioOn(false);
    capture.feed(1600);
    fragment();
    EXPECT_EQ(sentOn(kAudioStreamKind), 1u);
    EXPECT_EQ(sentOn(kVideoStreamKind), 2u);

    // Audio and video off; then video on again, audio only when switched on.
    av->SetVideoOn(false);
    fragment();
    EXPECT_EQ(sentOn(kVideoStreamKind), 2u);
    av->SetVideoOn(true);
    fragment();
    capture.feed(1600);
    EXPECT_EQ(sentOn(kVideoStreamKind), 3u);
    EXPECT_EQ(sentOn(kAudioStreamKind), 1u);
    av->SetAudioOn(true);
    capture.feed(1600);
    EXPECT_EQ(sentOn(kAudioStreamKind), 2u);

    av->StopAll();
    capture.feed(1600);
    fragment();
    EXPECT_EQ(sentOn(kAudioStreamKind), 2u);
    EXPECT_EQ(sentOn(kVideoStreamKind), 3u);
}

TEST_F(AVSend, WhatTheDevicesDeliverWhileStartingIsSent) {
    // The owner thread kept waiting inside Start(): the relay has answered and the devices'
    // threads deliver before Start() returns. The first audio frame and video fragment go out.
    capture.whileOpening = [&] {
        registerAtRelay();
        capture.feed(1600);
    };
    video.whileStarting = [&] { fragment(); };
    av->Start(0, kRelay, 77, 0, kRelayPort);
    EXPECT_EQ(sentOn(kAudioStreamKind), 1u);
    EXPECT_EQ(sentOn(kVideoStreamKind), 1u);
}

TEST_F(AVSend, SwitchedOffBeforeStartKeepsCaptureClosed) {
    av->SetAudioOn(false);
    av->Start(0, kRelay, 77, 0, kRelayPort);
    EXPECT_EQ(capture.consumer, nullptr);
}

TEST_F(AVSend, ViewsGetRawFramesOnceEachWhileVideoIsOn) {
    View a, b;
    Spectrum spectrum;
    av->AddViewer(&a, &spectrum);
    av->AddViewer(&a);
    av->AddViewer(&b);
    EXPECT_EQ(av->viewerCount(), 2u);
    rawFrame();
    EXPECT_EQ(a.frames, 1);
    EXPECT_EQ(b.frames, 1);
    av->SetVideoOn(false);
    rawFrame();
    EXPECT_EQ(a.frames, 1);
    av->SetVideoOn(true);
    av->RemoveViewer(&a);
    rawFrame();
    EXPECT_EQ(a.frames, 1);
    EXPECT_EQ(b.frames, 2);

    // The spectrum hears the capture only while its view is registered.
    av->AddViewer(&a, &spectrum);
    av->Start(0, kRelay, 77, 0, kRelayPort);
    capture.feed(320);
    EXPECT_EQ(spectrum.samples, 320u);
    av->RemoveViewer(&a);
    capture.feed(320);
    EXPECT_EQ(spectrum.samples, 320u);
}

TEST_F(AVSend, VideoModeWithoutAPortIsTheSmallOne) {
    EXPECT_EQ(av->VideoMode(), kVideoMode320);
    av->setVideoPort(nullptr);
    EXPECT_EQ(av->VideoMode(), kVideoMode176);
    av->SetVideoMode(kVideoMode320); // nowhere to go
    EXPECT_EQ(av->VideoMode(), kVideoMode176);
    av->Start(0, kRelay, 77, 0, kRelayPort); // audio only
    EXPECT_TRUE(av->active());
}

} // namespace
} // namespace vel
