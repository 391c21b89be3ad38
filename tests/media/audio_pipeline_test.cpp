#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>

#include "media/audio_frame.h"
#include "media/audio_recv.h"
#include "media/audio_send.h"
#include "media/release_thread.h"

namespace vel {
namespace {

// Block "codec": each block carries its first sample and a running block number.
struct FakeEncoder : VoiceBlockEncoder {
    uint8_t blocks = 0;
    int resets = 0;
    void encodeBlock(std::span<const int16_t, kVoiceBlockSamples> pcm,
                     std::span<uint8_t, kVoiceBlockBytes> block) override {
        std::fill(block.begin(), block.end(), 0);
        block[0] = static_cast<uint8_t>(pcm[0]);
        block[1] = blocks++;
    }
    void reset() override { ++resets; }
};

struct FakeDecoder : VoiceBlockDecoder {
    bool decodeBlock(std::span<const uint8_t, kVoiceBlockBytes> block,
                     std::span<int16_t, kVoiceBlockSamples> pcm) override {
        if (block[0] == 0xFF) return false;
        std::fill(pcm.begin(), pcm.end(), static_cast<int16_t>(block[0]));
        return true;
    }
    void reset() override {}
};

struct FakeCapture : AudioCaptureDevice {
    bool devicePresent = true;
    PcmSink* consumer = nullptr;
    WAVEFORMATEX format;
    bool present() const override { return devicePresent; }
    size_t samplesOnOpen = 0; // delivered from inside open(), as a fast device thread may
    bool open(const WAVEFORMATEX& f, PcmSink& c) override {
        format = f;
        consumer = &c;
        feed(samplesOnOpen);
        return true;
    }
    void close() override { consumer = nullptr; }
    // Delivers n samples of value v when open.
    void feed(size_t n, int16_t v = 1) {
        std::vector<int16_t> pcm(n, v);
        if (consumer) consumer->writePcm(pcm);
    }
};

struct FakePlayback : AudioPlaybackDevice {
    bool isOpen = false;
    std::vector<int16_t> written;
    bool open(const WAVEFORMATEX&) override { return isOpen = true; }
    void close() override { isOpen = false; }
    void writePcm(std::span<const int16_t> s) override { written.insert(written.end(), s.begin(), s.end()); }
};

struct RecordingSender : MediaPayloadSender {
    std::vector<std::vector<uint8_t>> frames;
    void sendPayload(uint8_t kind, std::span<const uint8_t> p) override {
        EXPECT_EQ(kind, kAudioStreamKind);
        frames.emplace_back(p.begin(), p.end());
    }
    AudioFrameView at(size_t i) const { return *parseAudioFrame(frames.at(i)); }
};

TEST(PcmChunker, CutsExactChunksAndCarriesTheRest) {
    struct Case {
        std::vector<size_t> pushes;
        size_t chunks, pending;
    };
    const Case cases[] = {
        {{1599}, 0, 1599}, {{1600}, 1, 0}, {{1601}, 1, 1}, {{1599, 1}, 1, 0},
        {{800, 800, 800}, 1, 800}, {{4800}, 3, 0}, {{1, 3199}, 2, 0}, {{0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        PcmChunker chunker(1600);
        size_t chunks = 0;
        int16_t next = 0;
        bool ordered = true;
        for (size_t n : c.pushes) {
            std::vector<int16_t> pcm(n);
            std::iota(pcm.begin(), pcm.end(), next);
            next = static_cast<int16_t>(next + n);
            chunker.push(pcm, [&](std::span<const int16_t> ch) {
                ordered &= ch.size() == 1600 && ch[0] == static_cast<int16_t>(chunks * 1600) &&
                           ch[1599] == static_cast<int16_t>(chunks * 1600 + 1599);
                ++chunks;
            });
        }
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(chunker.pending(), c.pending);
        EXPECT_TRUE(ordered);
    }
}

struct SendFixture : ::testing::Test {
    FakeClock clock{2000};
    FakeCapture capture;
    FakeEncoder encoder;
    RecordingSender out;
    TvelAudioSend send{clock, capture, encoder, &out};
};

TEST_F(SendFixture, HundredMsChunksBecomeFramesOfSixOrSevenBlocks) {
    EXPECT_EQ(capture.format, WAVEFORMATEX{}); // not opened yet
    ASSERT_EQ(send.start(), 0);
    EXPECT_EQ(capture.format, pcmFormat(16000, 16, 1));
    EXPECT_EQ(send.sender().chunksPerSecond(), 10);

    capture.feed(1599);
    EXPECT_TRUE(out.frames.empty());
    capture.feed(1 + 3 * 1600);
    ASSERT_EQ(out.frames.size(), 4u);
    // 1600 samples = 6.25 blocks: the quarter block carries until the fourth chunk completes a seventh.
    const size_t blocks[] = {6, 6, 6, 7};
    for (size_t i = 0; i < 4; ++i) {
        auto f = out.at(i);
        EXPECT_EQ(f.tag, kAudioFrameTag);
        EXPECT_EQ(f.seq, static_cast<int32_t>(i));
        EXPECT_EQ(f.payload.size(), blocks[i] * kVoiceBlockBytes);
        if (i) {
            EXPECT_GT(static_cast<int32_t>(f.tick - out.at(i - 1).tick), 0); // same ms, still increasing
        }
    }
    EXPECT_EQ(out.at(0).tick, clock.tickMs());
    EXPECT_EQ(out.at(3).payload[6 * 64 + 1], 24); // running block numbers continue across frames
}

TEST_F(SendFixture, ChunksCapturedWhileTheCaptureOpensAreSent) {
    // A device thread that delivers before start() returns loses no frame: the stream starts
    // at sequence 0.
    capture.samplesOnOpen = 2 * 1600;
    ASSERT_EQ(send.start(), 0);
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_EQ(out.at(0).seq, 0);
    EXPECT_EQ(out.at(1).seq, 1);
}

TEST_F(SendFixture, EndOfInputSendsThePartialChunkAndWhatTheDecoderDelayHolds) {
    // A decoder runs one block behind the encoder: every input sample is out once the block
    // after it was sent. The padding stays below one chunk plus that block.
    struct Case {
        size_t samples;
        size_t frames;
    };
    const Case cases[] = {{0, 0}, {700, 1}, {1600, 2}, {2300, 2}, {3100, 3}, {3200, 3}};
    for (const auto& c : cases) {
        RecordingSender sent;
        FakeEncoder codec;
        TvelAudioSend sender(clock, capture, codec, &sent);
        ASSERT_EQ(sender.start(), 0);
        if (c.samples) capture.feed(c.samples);
        sender.sender().finishInput();
        ASSERT_EQ(sent.frames.size(), c.frames) << c.samples << " samples";
        size_t blocks = 0;
        for (size_t i = 0; i < sent.frames.size(); ++i) blocks += sent.at(i).payload.size() / kVoiceBlockBytes;
        const size_t decoded = blocks ? (blocks - 1) * kVoiceBlockSamples : 0;
        EXPECT_GE(decoded, c.samples) << c.samples << " samples";
        EXPECT_LT(decoded, c.samples + 1600 + kVoiceBlockSamples) << c.samples << " samples";
        sender.sender().finishInput(); // nothing more came in: nothing more goes out
        EXPECT_EQ(sent.frames.size(), c.frames);
    }
}

TEST_F(SendFixture, SeqContinuesAcrossStopStartAndTheMicrophoneSwitch) {
    send.start();
    capture.feed(1600);
    send.stop();
    EXPECT_FALSE(send.active());
    capture.feed(1600); // capture closed: nothing reaches the chain
    send.start();
    capture.feed(1600);
    send.setAudioCapture(false);
    EXPECT_TRUE(send.active());
    capture.feed(1600);
    send.setAudioCapture(true);
    capture.feed(1600);
    ASSERT_EQ(out.frames.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out.at(i).seq, i);
}

TEST_F(SendFixture, InactiveSenderDropsFramesButKeepsNumbering) {
    send.sender().start(); // capture running, component not active
    capture.feed(1600);
    EXPECT_TRUE(out.frames.empty());
    send.start();
    capture.feed(1600);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.at(0).seq, 1);
}

TEST_F(SendFixture, ChunkWithoutCodecOutputMakesNoFrameAndUsesNoSeq) {
    ASSERT_TRUE(send.sender().setChunksPerSecond(100)); // 160 samples: less than a block
    send.start();
    capture.feed(160);
    EXPECT_TRUE(out.frames.empty());
    EXPECT_EQ(send.sender().nextSeq(), 0);
    capture.feed(160);
    ASSERT_EQ(out.frames.size(), 1u);
    EXPECT_EQ(out.at(0).seq, 0);
    EXPECT_EQ(out.at(0).payload.size(), 64u);

    EXPECT_FALSE(send.sender().setChunksPerSecond(0));
    EXPECT_FALSE(send.sender().setChunksPerSecond(7)); // 16000 / 7 is no whole chunk
    EXPECT_EQ(send.sender().chunksPerSecond(), 100);
}

// Frames are stamped with the end of their chunk on the capture timeline, so a listener
// releases them evenly however late and unevenly the device hands chunks over; the timeline
// never runs ahead of the clock and starts again after a stall or a restart of capture.
TEST_F(SendFixture, StampsFollowTheCaptureTimeline) {
    constexpr int kRestart = -1; // closes and reopens the microphone at this point
    struct Case {
        const char* name;
        std::vector<int> arrivals; // ms after the start at which each chunk completes
        std::vector<uint32_t> stamps;
    };
    const Case cases[] = {
        {"late and bunched", {0, 112, 230, 300, 410, 530, 600}, {0, 100, 200, 300, 400, 500, 600}},
        {"a late first chunk", {40, 100, 200, 310, 400}, {40, 100, 200, 300, 400}},
        {"all at one instant", {0, 0, 0, 0}, {0, 1, 2, 3}},
        {"samples lost in a stall", {0, 100, 200, 1500, 1600, 1730}, {0, 100, 200, 1500, 1600, 1700}},
        {"held just below a stall", {0, 100, 500, 510, 520, 530}, {0, 100, 200, 300, 400, 500}},
        {"capture restarted", {0, 100, kRestart, 350, 450}, {0, 100, 350, 450}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCapture cap;
        RecordingSender sent;
        TvelAudioSend sender(clock, cap, encoder, &sent);
        ASSERT_EQ(sender.start(), 0);
        const uint32_t start = clock.tickMs();
        for (int at : c.arrivals) {
            if (at == kRestart) {
                sender.setAudioCapture(false);
                sender.setAudioCapture(true);
                continue;
            }
            clock.set(start + static_cast<uint32_t>(at));
            cap.feed(1600);
        }
        ASSERT_EQ(sent.frames.size(), c.stamps.size());
        for (size_t i = 0; i < c.stamps.size(); ++i) EXPECT_EQ(sent.at(i).tick - start, c.stamps[i]) << "frame " << i;
    }
}

// A device clock running off ours: a slow one is followed in small steps (the listener's
// releases stay about 100 ms apart and the stamps close to arrival), a fast one exactly.
TEST_F(SendFixture, StampsFollowADriftingDevice) {
    for (const int period : {99, 101, 105}) {
        SCOPED_TRACE(period);
        FakeCapture cap;
        RecordingSender sent;
        TvelAudioSend sender(clock, cap, encoder, &sent);
        sender.start();
        const uint32_t start = clock.tickMs();
        for (int n = 0; n < 200; ++n) {
            clock.set(start + static_cast<uint32_t>(n * period));
            cap.feed(1600);
        }
        ASSERT_EQ(sent.frames.size(), 200u);
        const int drift = period - 100;
        for (size_t i = 1; i < sent.frames.size(); ++i) {
            const auto at = static_cast<int32_t>(start + i * static_cast<uint32_t>(period) - sent.at(i).tick);
            const auto step = static_cast<int32_t>(sent.at(i).tick - sent.at(i - 1).tick);
            EXPECT_GE(at, 0) << "frame " << i << " stamped in the future";
            EXPECT_LE(at, std::max(0, 2 * drift * static_cast<int>(CaptureTimeline::kDriftWindow))) << "frame " << i;
            if (drift <= 0) {
                EXPECT_EQ(step, period) << "frame " << i;
            } else {
                EXPECT_GE(step, 100) << "frame " << i;
                EXPECT_LE(step, 100 + drift * static_cast<int>(CaptureTimeline::kDriftWindow)) << "frame " << i;
            }
        }
    }
}

TEST_F(SendFixture, NoMicrophoneOrUnusableFormatProducesNothing) {
    capture.devicePresent = false;
    EXPECT_FALSE(send.hasAudio());
    EXPECT_EQ(send.start(), -1);
    capture.feed(3200);
    EXPECT_TRUE(out.frames.empty());

    capture.devicePresent = true;
    send.stop();
    EXPECT_EQ(send.sender().setFormat(""), -1); // the MPEG Layer-3 default: not our codec
    EXPECT_EQ(send.sender().config().FormatText, kMpegLayer3FormatText);
    send.start();
    capture.feed(3200);
    EXPECT_TRUE(out.frames.empty());
}

TEST_F(SendFixture, TerminatingDropsFramesAndListenersSeeRawPcm) {
    FakePlayback listener;
    send.addListener(&listener);
    send.start();
    send.sender().setTerminating(true);
    capture.feed(1600, 9);
    EXPECT_TRUE(out.frames.empty());
    EXPECT_EQ(listener.written, std::vector<int16_t>(1600, 9));
    send.removeListener(&listener);
    send.sender().setTerminating(false);
    capture.feed(1600);
    EXPECT_EQ(listener.written.size(), 1600u);
    EXPECT_EQ(out.frames.size(), 1u);
}

TEST(AudioDecodeStream, DecodesWholeBlocksAndSilencesBadOnes) {
    FakeDecoder dec;
    AudioDecodeStream stream(dec);
    std::vector<int16_t> pcm;
    std::vector<uint8_t> codec(64 * 3 + 10, 0);
    codec[0] = 5;
    codec[64] = 0xFF; // refused by the decoder
    codec[128] = 7;
    stream.convert(codec, pcm);
    EXPECT_TRUE(pcm.empty()); // no format accepted yet
    ASSERT_TRUE(stream.setCodecFormat(*formatFromText(kLiveCodecFormatText)));
    stream.convert(codec, pcm);
    ASSERT_EQ(pcm.size(), 3 * 256u); // the 10 stray bytes are dropped
    EXPECT_EQ(pcm[0], 5);
    EXPECT_EQ(pcm[256], 0);
    EXPECT_EQ(pcm[767], 7);
    EXPECT_FALSE(stream.setCodecFormat(pcmFallbackFormat()));
}

// The receiver's release thread: it calls until stopped, never after stop() returns, and it
// can be started again. The waits below only wait for calls to happen; nothing is timed.
TEST(StepThread, CallsUntilStoppedAndRestarts) {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::atomic<bool> stopped{false};
    std::atomic<int> callsAfterStop{0};
    auto fn = [&] {
        if (stopped) ++callsAfterStop;
        std::lock_guard l(m);
        ++calls;
        cv.notify_all();
    };
    auto waitFor = [&](int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return calls >= n; });
    };

    StepThread t;
    EXPECT_FALSE(t.start(std::chrono::milliseconds(1), nullptr));
    EXPECT_FALSE(t.start(std::chrono::milliseconds(0), fn));
    EXPECT_FALSE(t.running());
    ASSERT_TRUE(t.start(std::chrono::milliseconds(1), fn));
    EXPECT_FALSE(t.start(std::chrono::milliseconds(1), fn)); // already running
    EXPECT_TRUE(waitFor(3));
    t.stop();
    stopped = true;
    EXPECT_FALSE(t.running());
    t.stop(); // a second stop is harmless
    EXPECT_EQ(callsAfterStop, 0);

    stopped = false;
    int before;
    {
        std::lock_guard l(m);
        before = calls;
    }
    ASSERT_TRUE(t.start(std::chrono::milliseconds(1), fn));
    EXPECT_TRUE(waitFor(before + 3));
    // the destructor joins a running thread
}

struct RecvFixture : ::testing::Test {
    FakeClock clock{10000};
    FakeDecoder decoder;
    FakePlayback playback;
    TvelAudioRecv recv{clock, decoder, &playback};

    static std::vector<uint8_t> frame(uint32_t tick, uint8_t value) {
        std::vector<uint8_t> payload(64, 0);
        payload[0] = value;
        return buildAudioFrame(0, tick, payload);
    }
    void run(uint32_t ms) {
        for (uint32_t i = 0; i < ms; i += 10) {
            clock.advance(10);
            recv.onTick();
        }
    }
};

TEST_F(RecvFixture, PlaysDecodedFramesAfterTheDelay) {
    EXPECT_EQ(recv.maxCacheTick(), 1000);
    recv.start(false);
    EXPECT_TRUE(playback.isOpen);
    EXPECT_TRUE(recv.active());
    recv.addFrame(frame(500, 3));
    recv.addFrame(frame(600, 4));
    auto lying = frame(700, 5);
    lying.pop_back();
    recv.addFrame(lying);
    run(990);
    EXPECT_TRUE(playback.written.empty());
    EXPECT_FALSE(recv.hasAudioData());
    run(10);
    EXPECT_EQ(playback.written, std::vector<int16_t>(256, 3));
    EXPECT_TRUE(recv.hasAudioData());
    run(500);
    EXPECT_EQ(playback.written.size(), 512u);
    EXPECT_EQ(playback.written.back(), 4);

    recv.stop();
    EXPECT_FALSE(playback.isOpen);
    EXPECT_FALSE(recv.hasAudioData());
    EXPECT_EQ(recv.receive().close(), -1);
}

TEST_F(RecvFixture, FramesDueBeforeTheStreamEndsButNeverReceivedCountAsLostAtTheEnd) {
    // Ten frames on the sender's 100 ms timeline; the last `dropped` never arrive. The stream
    // ends (microphone down) `endAfter` ms after the last frame sent was due.
    struct Case {
        int dropped;
        uint32_t endAfter;
        uint64_t lostAtEnd;
    } cases[] = {
        {0, 50, 0},  // all arrived
        {2, 0, 0},   // the end comes while they could still be on their way
        {2, 200, 2}, // both were due well before the end
        {2, 900, 9}, // a sender silent before his microphone went down looks the same, up to the end
        {10, 5000, 0}, // nothing received: no timeline to count on
    };
    for (const Case& c : cases) {
        recv.start(false);
        const uint32_t t0 = clock.tickMs();
        for (int seq = 0; seq < 10; ++seq) {
            if (seq < 10 - c.dropped) {
                std::vector<uint8_t> payload(64, 1);
                recv.addFrame(buildAudioFrame(seq, 5000 + 100 * uint32_t(seq), payload));
            }
            if (seq < 9) run(100);
        }
        clock.advance(c.endAfter);
        recv.stop();
        EXPECT_EQ(recv.framesLostAtEnd(), c.lostAtEnd) << c.dropped << " dropped, end " << c.endAfter;
        EXPECT_EQ(clock.tickMs() - t0, 900 + c.endAfter);
    }
}

TEST_F(RecvFixture, PauseDropsArrivalsAndReleasesWithoutPlaying) {
    recv.start(false);
    for (uint32_t i = 0; i < 5; ++i) recv.addFrame(frame(100 * i, static_cast<uint8_t>(i + 1)));
    run(1000); // frame 1 plays
    recv.pause();
    recv.addFrame(frame(900, 99)); // dropped while paused
    run(200);  // frames 2 and 3 fall due and are released unplayed
    EXPECT_EQ(recv.cache().size(), 2u);
    recv.resume();
    EXPECT_TRUE(playback.isOpen);
    run(200);
    std::vector<int16_t> firsts;
    for (size_t i = 0; i < playback.written.size(); i += 256) firsts.push_back(playback.written[i]);
    EXPECT_EQ(firsts, (std::vector<int16_t>{1, 4, 5}));
    EXPECT_EQ(recv.cache().size(), 0u);
}

TEST_F(RecvFixture, OwnMicrophoneNeverPlaysAndShowsCaptureSpectrum) {
    FakeCapture capture;
    FakeEncoder encoder;
    TvelAudioSend send(clock, capture, encoder, nullptr);
    recv.start(true);
    send.addListener(&recv.spectrum());
    send.start();
    recv.addFrame(frame(0, 3));
    run(1500);
    EXPECT_TRUE(playback.written.empty());
    EXPECT_EQ(recv.cache().size(), 0u);

    std::vector<int16_t> tone(1600);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 8) % 2 ? 8000 : -8000; // square wave, bin 16
    capture.consumer->writePcm(tone);
    run(50);
    EXPECT_GT(recv.spectrum().magnitudes()[16], 1e5f);
}

TEST_F(RecvFixture, StartAfterStopReanchorsAndNeedsAcceptedFormat) {
    recv.start(false);
    recv.addFrame(frame(100000, 1));
    run(1000);
    recv.stop();
    recv.start(false);
    recv.addFrame(frame(5, 2)); // the sender's ticks jumped back
    run(990);
    EXPECT_EQ(playback.written.size(), 256u);
    run(10);
    EXPECT_EQ(playback.written.size(), 512u);

    recv.stop();
    EXPECT_EQ(recv.receive().setFormat(""), -1);
    EXPECT_EQ(recv.receive().open(), -1); // a format that cannot be applied leaves it mute
}

} // namespace
} // namespace vel
