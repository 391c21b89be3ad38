// Tone and WAV file devices: no sound hardware involved.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "devices/tone_source.h"
#include "devices/wav_file.h"
#include "media/audio_send.h"
#include "media/imc_stream.h"
#include "signal_util.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/room-devices-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

// Collects everything delivered, with the size of each call.
struct Recorder : PcmSink {
    // Guards the fields below while the device's thread delivers. The tests read them without the
    // lock, which is sound only after waitFinished or close.
    std::mutex mutex;
    std::vector<int16_t> samples;
    std::vector<size_t> calls;
    std::thread::id thread;
    void writePcm(std::span<const int16_t> s) override {
        std::lock_guard lock(mutex);
        samples.insert(samples.end(), s.begin(), s.end());
        calls.push_back(s.size());
        thread = std::this_thread::get_id();
    }
};

const WAVEFORMATEX kPcm16k = pcmFormat(16000, 16, 1);

// Steps by 37 from -32768 and wraps at sample 1772, where 65564 % 65536 = 28 gives -32740. Nearly
// the whole 16-bit range is covered, and neighbouring samples differ, so a lost or swapped sample
// shows up.
WavAudio ramp(uint32_t rate, uint16_t channels, size_t frames) {
    WavAudio a{rate, channels, {}};
    for (size_t i = 0; i < frames * channels; ++i) a.samples.push_back(int16_t((i * 37) % 65536 - 32768));
    return a;
}

TEST(WavFile, EncodeParseRoundTripAndHeaderLayout) {
    const WavAudio a = ramp(22050, 2, 1001);
    const auto bytes = encodeWav(a);
    // A 44-byte header and 1001 stereo frames of 4 bytes make 4048 bytes. The RIFF size leaves out
    // its own first 8 and is 4040; the data size is 4004.
    ASSERT_EQ(bytes.size(), 44u + 1001 * 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(loadLE<uint32_t>(&bytes[4]), bytes.size() - 8);
    EXPECT_EQ(loadLE<uint32_t>(&bytes[28]), 22050u * 4); // byte rate
    EXPECT_EQ(loadLE<uint32_t>(&bytes[40]), 1001u * 4);
    const auto back = parseWav(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampleRate, 22050u);
    EXPECT_EQ(back->channels, 2);
    EXPECT_EQ(back->samples, a.samples);
}

TEST(WavFile, ParsesExtensibleOddChunksAndTruncatedData) {
    // fmt as WAVE_FORMAT_EXTENSIBLE (PCM sub-format), an odd-sized LIST chunk with its pad
    // byte, and a data chunk claiming more bytes than the file holds.
    std::vector<uint8_t> b;
    // Takes exactly four characters, leaving out the terminating zero.
    auto put = [&](const char* s) { b.insert(b.end(), s, s + 4); };
    auto u16 = [&](uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); };
    // The RIFF size is 0 on purpose: the parser must go by the chunks and the real end of the
    // file.
    put("RIFF"); u32(0); put("WAVE");
    put("fmt "); u32(40); u16(0xFFFE); u16(1); u32(16000); u32(32000); u16(2); u16(16);
    // The extension is 22 bytes after its own length field: valid bits, channel mask and a 16-byte
    // sub-format whose first two bytes are 1, for PCM. With the 16 basic bytes and the length
    // field that makes the 40 announced above.
    u16(22); u16(16); u32(4); u16(1); for (int i = 0; i < 14; ++i) b.push_back(0);
    // The size says 3 and does not count the pad byte. A parser that forgot the pad would look for
    // the data chunk one byte too early.
    put("LIST"); u32(3); b.push_back('a'); b.push_back('b'); b.push_back('c'); b.push_back(0);
    // Seven bytes really follow, so the claimed size is cut to them: three samples come out and
    // the odd byte is dropped.
    put("data"); u32(0xFFFFFFFF); u16(100); u16(uint16_t(-200)); u16(300); b.push_back(7); // half a sample
    std::string err;
    const auto a = parseWav(b, &err);
    ASSERT_TRUE(a) << err;
    EXPECT_EQ(a->sampleRate, 16000u);
    EXPECT_EQ(a->samples, (std::vector<int16_t>{100, -200, 300}));
}

TEST(WavFile, RefusesWhatIsNotSixteenBitPcm) {
    const auto good = encodeWav(ramp(16000, 1, 10));
    struct Case {
        const char* name;
        size_t offset;
        std::vector<uint8_t> patch;
        size_t cut = 0; // keep only this many bytes when non-zero
    };
    // Each case spoils one field of a good file by its byte offset. Block align 4 is wrong because
    // 16-bit mono needs 2. A cut at 36 keeps the whole fmt chunk and loses the data chunk; a cut
    // at 20 leaves only the fmt chunk's name and size.
    const Case cases[] = {
        {"not riff", 0, {'R', 'I', 'F', 'X'}},
        {"not wave", 8, {'A', 'V', 'I', ' '}},
        {"8-bit", 34, {8, 0}},
        {"float", 20, {3, 0}},
        {"block align", 32, {4, 0}},
        {"no channels", 22, {0, 0}},
        {"fmt larger than file", 16, {0xFF, 0xFF, 0, 0}},
        {"no data chunk", 0, {}, 36},
        {"header only", 0, {}, 20},
        {"empty", 0, {}, 1},
    };
    for (const auto& c : cases) {
        auto b = good;
        std::copy(c.patch.begin(), c.patch.end(), b.begin() + std::ptrdiff_t(c.offset));
        // 0 already means no cut, so 1 stands for cutting the file down to nothing.
        if (c.cut) b.resize(c.cut == 1 ? 0 : c.cut);
        std::string err;
        EXPECT_FALSE(parseWav(b, &err)) << c.name;
        EXPECT_FALSE(err.empty()) << c.name;
    }
}

TEST(WavFile, ConvertMixesDownAndResamples) {
    // A 500 Hz stereo tone at 44100 Hz, left and right in opposite phase plus a common offset:
    // the mono mix keeps only the offset; the resampled mono tone keeps its frequency.
    WavAudio st{44100, 2, {}};
    WavAudio mono{44100, 1, {}};
    for (int i = 0; i < 44100; ++i) {
        // The peak is 8000, so 1000 + v stays within 9000 and nothing clips. Each stereo pair
        // averages to 1000.
        const auto v = int16_t(std::lround(8000 * std::sin(2 * std::numbers::pi * 500 * i / 44100.0)));
        st.samples.push_back(int16_t(1000 + v));
        st.samples.push_back(int16_t(1000 - v));
        mono.samples.push_back(v);
    }
    const auto mixed = convertPcm(st, 16000, 1);
    ASSERT_EQ(mixed.size(), 16000u);
    for (int16_t s : mixed) ASSERT_NEAR(s, 1000, 1);
    const auto down = convertPcm(mono, 16000, 1);
    ASSERT_EQ(down.size(), 16000u);
    EXPECT_NEAR(test::dominantFrequency(down, 16000), 500, 5);
    // The RMS of a sine is its peak divided by the square root of 2, here about 5657.
    EXPECT_NEAR(test::rms(down), 8000 / std::sqrt(2.0), 100);
    const auto up = convertPcm(WavAudio{16000, 1, down}, 16000, 2); // same rate, mono to stereo
    ASSERT_EQ(up.size(), 32000u);
    // Mono frame 100 becomes stereo samples 200 and 201, both with its value.
    EXPECT_EQ(up[200], down[100]);
    EXPECT_EQ(up[201], down[100]);
}

TEST(ToneSource, DeliversChunksOfTheToneOnItsOwnThread) {
    struct Case {
        double hz;
        uint32_t rate;
        uint16_t channels;
    };
    for (const Case c : {Case{1000, 16000, 1}, Case{440, 44100, 2}}) {
        ToneSource::Options o;
        o.frequencyHz = c.hz;
        o.amplitude = 0.25;
        o.durationMs = 1050; // ten whole chunks and a half one
        o.timing.paced = false;
        ToneSource tone(o);
        Recorder rec;
        ASSERT_TRUE(tone.present());
        ASSERT_TRUE(tone.open(pcmFormat(c.rate, 16, c.channels), rec));
        ASSERT_TRUE(tone.waitFinished(10s));
        tone.close();
        // Samples in 100 ms over all channels: 1600 for the mono case, 8820 for 44100 Hz stereo.
        // The last call carries the remaining 50 ms, which is half of that.
        const size_t chunk = c.rate / 10 * c.channels;
        ASSERT_EQ(rec.calls.size(), 11u);
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(rec.calls[i], chunk);
        EXPECT_EQ(rec.calls[10], chunk / 2);
        EXPECT_NE(rec.thread, std::this_thread::get_id());
        std::vector<int16_t> left;
        // Channels are interleaved, so stepping by their count picks the left one. The frequency
        // would be measured wrongly on the mixed sequence.
        for (size_t i = 0; i < rec.samples.size(); i += c.channels) left.push_back(rec.samples[i]);
        EXPECT_NEAR(test::dominantFrequency(left, c.rate), c.hz, 5);
        EXPECT_NEAR(test::rms(left), 0.25 * 32767 / std::sqrt(2.0), 50);
        if (c.channels == 2) {
            EXPECT_EQ(rec.samples[2 * 123], rec.samples[2 * 123 + 1]);
        }
    }
}

TEST(ToneSource, SweepCoversItsRangeAndRefusesNonPcm) {
    ToneSource::Options o;
    o.frequencyHz = 300;
    o.sweepToHz = 3000;
    o.sweepSeconds = 1.0;
    o.durationMs = 1000;
    o.timing.paced = false;
    ToneSource tone(o);
    Recorder rec;
    // Neither refused open may leave the source in use, because the same object has to open
    // properly right after.
    EXPECT_FALSE(tone.open(pcmFormat(16000, 8, 1), rec));
    EXPECT_FALSE(tone.open(formatFromText(kLiveCodecFormatText).value(), rec));
    ASSERT_TRUE(tone.open(kPcm16k, rec));
    ASSERT_TRUE(tone.waitFinished(10s));
    ASSERT_EQ(rec.samples.size(), 16000u);
    const std::span<const int16_t> s(rec.samples);
    // Each window lasts 100 ms, in which the sweep moves 270 Hz, so it is compared with the
    // frequency at its middle: 435 Hz for the first and 2865 Hz for the last. The tolerance of 150
    // covers half a window's movement.
    EXPECT_NEAR(test::dominantFrequency(s.subspan(0, 1600), 16000), 300 + 2700 * 0.05, 150);
    EXPECT_NEAR(test::dominantFrequency(s.subspan(14400, 1600), 16000), 300 + 2700 * 0.95, 150);
}

TEST(WavFileDevices, FileThroughSourceIntoSinkComesOutIdentical) {
    TempDir dir;
    // The extra 123 samples make the last chunk a short one, which must reach the file as well.
    const WavAudio in = ramp(16000, 1, 16000 + 123);
    ASSERT_TRUE(writeWavFile(dir.file("in.wav"), in));

    WavFileSource::Options o;
    o.timing.paced = false;
    WavFileSource source(dir.file("in.wav"), o);
    WavFileSink sink(dir.file("out.wav"));
    ASSERT_TRUE(source.present()) << source.error();
    // The sink has to be open before the source, whose thread may deliver as soon as it is opened.
    ASSERT_TRUE(sink.open(kPcm16k));
    EXPECT_FALSE(sink.open(kPcm16k)); // already open
    ASSERT_TRUE(source.open(kPcm16k, sink));
    ASSERT_TRUE(source.waitFinished(10s));
    source.close();
    EXPECT_EQ(source.deliveredSamples(), in.samples.size());
    // Closed before the file is read back, so that it is complete.
    sink.close();
    EXPECT_FALSE(sink.failed());

    const auto out = readWavFile(dir.file("out.wav"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->sampleRate, 16000u);
    EXPECT_EQ(out->samples, in.samples);

    // A missing or broken file: not present, refuses to open.
    WavFileSource missing(dir.file("nope.wav"));
    Recorder rec;
    EXPECT_FALSE(missing.present());
    EXPECT_FALSE(missing.error().empty());
    EXPECT_FALSE(missing.open(kPcm16k, rec));
    WavFileSink bad(dir.file("no/such/folder/out.wav"));
    EXPECT_FALSE(bad.open(kPcm16k));
}

TEST(WavFileDevices, LoopingFileAtAnotherRateKeepsGoingUntilClosed) {
    TempDir dir;
    WavAudio in{8000, 1, {}};
    // 800 samples at 8000 Hz are 100 ms and hold exactly 40 cycles of 400 Hz. The end therefore
    // joins the start without a jump, and the looped tone keeps a single frequency.
    for (int i = 0; i < 800; ++i) in.samples.push_back(int16_t(std::lround(9000 * std::sin(2 * std::numbers::pi * 400 * i / 8000.0))));
    ASSERT_TRUE(writeWavFile(dir.file("short.wav"), in));

    WavFileSource::Options o;
    o.loop = true;
    o.timing.paced = false;
    WavFileSource source(dir.file("short.wav"), o);
    struct StopAfter : Recorder {
        PacedCaptureDevice* dev = nullptr;
        std::atomic<int> after{0};
        void writePcm(std::span<const int16_t> s) override {
            Recorder::writePcm(s);
            // Runs on the source's own thread, so close must not wait for that thread to end.
            // Deliveries after this one are counted in after, which has to stay 0.
            if (calls.size() == 5) dev->close(); // from inside the consumer
            if (calls.size() > 5) after++;
        }
    } rec;
    rec.dev = &source;
    ASSERT_TRUE(source.open(kPcm16k, rec));
    // A looping source never finishes, so waitFinished is no use here. The loop polls for up to 5
    // seconds until five chunks of 1600 samples are out.
    for (int i = 0; i < 1000 && source.deliveredSamples() < 5 * 1600; ++i) std::this_thread::sleep_for(5ms);
    // The second close, now from the test's thread, comes before the recorder is read without its
    // lock.
    source.close();
    EXPECT_EQ(rec.calls.size(), 5u); // 100 ms of 8 kHz file, resampled and looped into 5 chunks
    EXPECT_EQ(rec.after, 0);
    // Stopping by close is not the same as reaching the end.
    EXPECT_FALSE(source.finished());
    EXPECT_NEAR(test::dominantFrequency(rec.samples, 16000), 400, 5);
    // Opens again after a close from inside the consumer.
    Recorder again;
    ASSERT_TRUE(source.open(kPcm16k, again));
    source.close();
}

TEST(ToneSource, PacedSourceStopsPromptlyOnClose) {
    ToneSource tone; // paced, endless
    Recorder rec;
    ASSERT_TRUE(tone.open(kPcm16k, rec));
    tone.close(); // must not wait out a chunk period per chunk, nor hang
    const size_t calls = rec.calls.size();
    // Longer than one 100 ms chunk, so a thread still running would have delivered again by now.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(rec.calls.size(), calls);
}

TEST(ToneSource, DrivesTheSendPipelineIntoFrames) {
    // The tone stands in for the microphone of the audio sender: 100 ms chunks become
    // numbered audio frames of encoded voice.
    struct Frames : MediaPayloadSender {
        std::mutex mutex;
        std::vector<std::vector<uint8_t>> frames;
        void sendPayload(uint8_t kind, std::span<const uint8_t> p) override {
            std::lock_guard lock(mutex);
            // Only payloads of kind 2 are kept; others would upset the count and the numbering
            // checked below.
            if (kind == 2) frames.emplace_back(p.begin(), p.end());
        }
    } out;
    ToneSource::Options o;
    o.durationMs = 1000;
    o.timing.paced = false;
    ToneSource tone(o);
    ImcVoiceBlockEncoder encoder;
    // Declared last because it works with tone, encoder and out, and so is destroyed before them.
    TvelAudioSend send(SystemClock::instance(), tone, encoder, &out);
    EXPECT_TRUE(send.hasAudio());
    ASSERT_EQ(send.start(), 0);
    // start has opened the tone. Waiting for its end before stop lets the whole second go through
    // the encoder.
    ASSERT_TRUE(tone.waitFinished(10s));
    send.stop();
    // One second makes ten chunks; one frame fewer is accepted.
    ASSERT_GE(out.frames.size(), 9u);
    for (size_t i = 0; i < out.frames.size(); ++i) {
        ASSERT_GE(out.frames[i].size(), 16u + 384);
        EXPECT_EQ(loadLE<int32_t>(&out.frames[i][0]), 9990);
        // The number at offset 4 starts at 0 and rises by one per frame, so a lost or reordered
        // frame fails here.
        EXPECT_EQ(loadLE<int32_t>(&out.frames[i][4]), int32_t(i));
    }
}

} // namespace
} // namespace vel
