// Qt audio devices against a private PulseAudio daemon (scripts/pulse-test-env.sh): a null
// sink as the speaker and a sine source as the microphone. Run outside that script, or where
// the daemon cannot start, these tests report themselves skipped.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "devices/qt_audio.h"
#include "media/audio_send.h"
#include "media/imc_stream.h"
#include "signal_util.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

const WAVEFORMATEX kPcm16k = pcmFormat(16000, 16, 1);

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Why the daemon-backed tests cannot run here, or empty when they can.
std::string unavailable(bool wantSource) {
    if (!env("ROOM_PULSE_UNAVAILABLE").empty()) return "no PulseAudio daemon: " + env("ROOM_PULSE_UNAVAILABLE");
    if (env("ROOM_PULSE_SINK").empty()) return "run through scripts/pulse-test-env.sh";
    if (wantSource != !env("ROOM_PULSE_SOURCE").empty())
        return wantSource ? "needs the daemon with its sine source" : "needs the daemon started with --no-source";
    return {};
}

// Waits (bounded) until the wanted number of samples has arrived.
struct Collector : PcmSink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int16_t> samples;
    std::vector<size_t> calls;
    size_t wanted = 0;
    bool closed = false;
    int afterClose = 0;
    void writePcm(std::span<const int16_t> s) override {
        std::lock_guard lock(mutex);
        if (closed) ++afterClose;
        samples.insert(samples.end(), s.begin(), s.end());
        calls.push_back(s.size());
        if (samples.size() >= wanted) cv.notify_all();
    }
    bool waitFor(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        wanted = n;
        return cv.wait_for(lock, timeout, [&] { return samples.size() >= n; });
    }
};

TEST(PulseDevices, CaptureDeliversTheSineSourceIn100msChunks) {
    if (auto why = unavailable(true); !why.empty()) GTEST_SKIP() << why;
    const double hz = std::stod(env("ROOM_PULSE_SINE_HZ"));
    QtAudioCapture mic;
    ASSERT_TRUE(mic.present());
    Collector rec;
    EXPECT_FALSE(mic.open(formatFromText(kLiveCodecFormatText).value(), rec)); // PCM only
    ASSERT_TRUE(mic.open(kPcm16k, rec));
    EXPECT_FALSE(mic.open(kPcm16k, rec)); // already open
    ASSERT_TRUE(rec.waitFor(8000, 10s)) << "got " << rec.samples.size() << " samples";
    mic.close();
    {
        std::lock_guard lock(rec.mutex);
        rec.closed = true;
    }
    for (size_t c : rec.calls) EXPECT_EQ(c, 1600u);
    // Skip the first chunk (stream start-up) and measure half a second.
    const std::span<const int16_t> s = std::span<const int16_t>(rec.samples).subspan(1600, 6400);
    EXPECT_GT(test::rms(s), 1000.0);
    EXPECT_NEAR(test::dominantFrequency(s, 16000), hz, 10);

    // Nothing arrives after close; the device opens again (the pipeline test below waits for
    // data after a fresh open: the sine source hands out 2 s blocks, so each wait costs 2 s).
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(rec.afterClose, 0);
    Collector again;
    ASSERT_TRUE(mic.open(kPcm16k, again));
    EXPECT_TRUE(mic.isOpen());
    mic.close();
    EXPECT_FALSE(mic.isOpen());
}

TEST(PulseDevices, CaptureFeedsTheSendPipeline) {
    if (auto why = unavailable(true); !why.empty()) GTEST_SKIP() << why;
    struct Frames : MediaPayloadSender {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::vector<uint8_t>> frames;
        void sendPayload(uint8_t kind, std::span<const uint8_t> p) override {
            std::lock_guard lock(mutex);
            frames.emplace_back(p.begin(), p.end());
            cv.notify_all();
        }
    } out;
    QtAudioCapture mic;
    ImcVoiceBlockEncoder encoder;
    TvelAudioSend send(SystemClock::instance(), mic, encoder, &out);
    EXPECT_TRUE(send.hasAudio());
    ASSERT_EQ(send.start(), 0);
    {
        std::unique_lock lock(out.mutex);
        EXPECT_TRUE(out.cv.wait_for(lock, 10s, [&] { return out.frames.size() >= 3; }));
    }
    send.stop();
    std::lock_guard lock(out.mutex);
    ASSERT_GE(out.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(loadLE<int32_t>(&out.frames[i][0]), 9990);
        EXPECT_EQ(loadLE<int32_t>(&out.frames[i][4]), int32_t(i));
        EXPECT_EQ(out.frames[i].size(), 16u + loadLE<uint32_t>(&out.frames[i][12]));
    }
}

// Records the null sink's monitor with the plain PulseAudio client library, so the check does
// not go through the code under test.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& monitor) {
        pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
        pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), 1600 * 2};
        int err = 0;
        pa_ = pa_simple_new(nullptr, "room-test", PA_STREAM_RECORD, monitor.c_str(), "monitor", &format,
                            nullptr, &attr, &err);
        if (!pa_) error_ = pa_strerror(err);
    }
    ~MonitorRecorder() {
        if (pa_) pa_simple_free(pa_);
    }
    const std::string& error() const { return error_; }
    std::vector<int16_t> read(size_t samples) {
        std::vector<int16_t> out(samples);
        int err = 0;
        if (pa_simple_read(pa_, out.data(), out.size() * 2, &err) < 0) {
            error_ = pa_strerror(err);
            out.clear();
        }
        return out;
    }

private:
    pa_simple* pa_ = nullptr;
    std::string error_;
};

TEST(PulseDevices, PlaybackIsHeardOnTheSinkMonitor) {
    if (auto why = unavailable(true); !why.empty()) GTEST_SKIP() << why;
    MonitorRecorder monitor(env("ROOM_PULSE_MONITOR"));
    ASSERT_TRUE(monitor.error().empty()) << monitor.error();

    QtAudioPlayback speaker;
    ASSERT_TRUE(speaker.present());
    EXPECT_FALSE(speaker.open(pcmFormat(16000, 8, 1)));
    ASSERT_TRUE(speaker.open(kPcm16k));
    std::vector<int16_t> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(std::lround(12000 * std::sin(2 * std::numbers::pi * 700 * double(i) / 16000)));
    for (size_t i = 0; i < tone.size(); i += 1600) speaker.writePcm(std::span<const int16_t>(tone).subspan(i, 1600));

    const auto heard = monitor.read(24000); // 1.5 s
    ASSERT_EQ(heard.size(), 24000u) << monitor.error();
    speaker.close();
    EXPECT_FALSE(speaker.isOpen());
    speaker.writePcm(tone); // ignored while closed

    // Where the tone is loud, it is the tone that was played.
    size_t first = 0;
    while (first < heard.size() && std::abs(heard[first]) < 2000) ++first;
    ASSERT_LT(first + 8000, heard.size()) << "tone not heard";
    const std::span<const int16_t> part = std::span<const int16_t>(heard).subspan(first + 800, 6400);
    EXPECT_NEAR(test::dominantFrequency(part, 16000), 700, 10);
    EXPECT_NEAR(test::rms(part), 12000 / std::sqrt(2.0), 1500);
    EXPECT_EQ(speaker.droppedSamples(), 0u);
}

TEST(PulseNoInput, NoInputDeviceMeansNotPresentAndNoFrames) {
    if (auto why = unavailable(false); !why.empty()) GTEST_SKIP() << why;
    QtAudioCapture mic;
    EXPECT_FALSE(mic.present()); // the null sink's monitor is not a microphone
    Collector rec;
    EXPECT_FALSE(mic.open(kPcm16k, rec));

    // The pipeline's "no capture device" path: start fails quietly, no frames.
    struct Count : MediaPayloadSender {
        int n = 0;
        void sendPayload(uint8_t, std::span<const uint8_t>) override { ++n; }
    } out;
    ImcVoiceBlockEncoder encoder;
    TvelAudioSend send(SystemClock::instance(), mic, encoder, &out);
    EXPECT_FALSE(send.hasAudio());
    EXPECT_EQ(send.start(), -1);
    send.stop();
    EXPECT_EQ(out.n, 0);
    // The speaker still works without a microphone.
    QtAudioPlayback speaker;
    EXPECT_TRUE(speaker.open(kPcm16k));
    speaker.close();
}

} // namespace
} // namespace vel
