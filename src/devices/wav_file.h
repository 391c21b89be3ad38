#pragma once
// 16-bit PCM WAV files: reading, writing, and the file-backed microphone and speaker that
// roombot's send-audio and recv-audio use.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devices/paced_source.h"
#include "media/audio_format.h"
#include "media/audio_io.h"

namespace vel {

struct WavAudio {
    uint32_t sampleRate = 16000;
    uint16_t channels = 1;
    std::vector<int16_t> samples; // interleaved
};

// Parses a RIFF/WAVE image holding 16-bit PCM (plain or WAVE_FORMAT_EXTENSIBLE). Every
// length is checked against the bytes present; a data chunk that claims more than the file
// holds (a stream that was never finalised) is cut to what is there. nullopt with a reason
// in *error when it is not such a file.
std::optional<WavAudio> parseWav(std::span<const uint8_t> bytes, std::string* error = nullptr);
std::optional<WavAudio> readWavFile(const std::string& path, std::string* error = nullptr);
std::vector<uint8_t> encodeWav(const WavAudio& audio);
bool writeWavFile(const std::string& path, const WavAudio& audio);

// The audio in another shape: channels are averaged down (or copied up) and the rate is
// changed by linear interpolation. Good enough for speech and test tones.
std::vector<int16_t> convertPcm(const WavAudio& audio, uint32_t sampleRate, uint16_t channels);

// A microphone that plays a WAV file, converted to the format it is opened with. At the end
// of the file it stops delivering (finished() turns true) unless it loops.
class WavFileSource final : public PacedCaptureDevice {
public:
    struct Options {
        bool loop = false;
        Timing timing{};
    };

    explicit WavFileSource(std::string path) : WavFileSource(std::move(path), Options{}) {}
    WavFileSource(std::string path, const Options& options);
    ~WavFileSource() override;

    // The file could be read as 16-bit PCM WAV (read once, at construction).
    bool present() const override { return audio_.has_value(); }
    const std::string& error() const { return error_; }

private:
    bool prepare(const WAVEFORMATEX& format) override;
    size_t produce(std::span<int16_t> out) override;

    const Options options_;
    std::optional<WavAudio> audio_;
    std::string error_;
    std::vector<int16_t> converted_;
    size_t pos_ = 0;
};

// A speaker that writes everything played into a WAV file: open() creates (truncates) the
// file, writePcm() appends from any thread, close() completes the header. No silence is
// added: the file holds exactly the samples written. Writing stops at the 4 GiB limit of
// the format.
class WavFileSink final : public AudioPlaybackDevice {
public:
    explicit WavFileSink(std::string path);
    ~WavFileSink() override;
    WavFileSink(const WavFileSink&) = delete;
    WavFileSink& operator=(const WavFileSink&) = delete;

    // False when already open, the format is not 16-bit PCM or the file cannot be created.
    bool open(const WAVEFORMATEX& format) override;
    void close() override;
    void writePcm(std::span<const int16_t> samples) override;

    bool isOpen() const;
    uint64_t samplesWritten() const;
    bool failed() const; // a write failed since open()

private:
    void writeHeader(uint32_t dataBytes) VEL_REQUIRES(mutex_);

    const std::string path_;
    mutable Mutex mutex_;
    std::FILE* file_ VEL_GUARDED_BY(mutex_) = nullptr;
    WAVEFORMATEX format_ VEL_GUARDED_BY(mutex_);
    uint64_t dataBytes_ VEL_GUARDED_BY(mutex_) = 0;
    bool failed_ VEL_GUARDED_BY(mutex_) = false;
};

} // namespace vel
