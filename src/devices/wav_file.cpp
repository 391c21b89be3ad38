/*
 * Converts between 16-bit PCM WAV data and samples, and builds a capture source and a recording
 * sink on that. The source reads its file once when constructed, converts the samples to the
 * opened format in prepare and copies from that buffer in produce. The encoder and the sink share
 * one fixed 44-byte header layout. The sink writes the header with length zero on opening, appends
 * samples, and writes it again with the real length on closing; its mutex guards the file handle,
 * byte count and failure flag.
 */
#include "devices/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/bytes.h"

namespace vel {

namespace {

constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr size_t kHeaderBytes = 44;
// The RIFF size field counts the 36 header bytes after it plus the data, so this is the most data
// that still fits 32 bits.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

// Returning nullopt_t lets callers return a failure directly as any optional; error may be null.
std::nullopt_t fail(std::string* error, const char* reason) {
    if (error) *error = reason;
    return std::nullopt;
}

// The array of 5 is four letters and the terminator. The size test keeps memcmp from reading past
// a shorter view.
bool tagIs(std::span<const uint8_t> s, const char (&tag)[5]) {
    return s.size() == 4 && std::memcmp(s.data(), tag, 4) == 0;
}

std::vector<uint8_t> header(uint32_t rate, uint16_t channels, uint32_t dataBytes) {
    std::vector<uint8_t> h(kHeaderBytes);
    // Two bytes per sample: stereo at 48000 gives a block of 4 bytes and a byte rate of 192000.
    const uint16_t blockAlign = uint16_t(channels * 2);
    std::memcpy(&h[0], "RIFF", 4);
    storeLE<uint32_t>(&h[4], uint32_t(std::min<uint64_t>(uint64_t(dataBytes) + 36, 0xFFFFFFFFu)));
    std::memcpy(&h[8], "WAVEfmt ", 8);
    storeLE<uint32_t>(&h[16], 16);
    storeLE<uint16_t>(&h[20], kWaveFormatPcm);
    storeLE<uint16_t>(&h[22], channels);
    storeLE<uint32_t>(&h[24], rate);
    storeLE<uint32_t>(&h[28], rate * blockAlign);
    storeLE<uint16_t>(&h[32], blockAlign);
    storeLE<uint16_t>(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    storeLE<uint32_t>(&h[40], dataBytes);
    return h;
}

} // namespace

std::optional<WavAudio> parseWav(std::span<const uint8_t> bytes, std::string* error) {
    ByteReader r(bytes);
    if (!tagIs(r.view(4), "RIFF")) return fail(error, "not a RIFF file");
    r.get<uint32_t>(); // the RIFF size is not trusted; the chunks are walked instead
    if (!tagIs(r.view(4), "WAVE")) return fail(error, "not a WAVE file");

    std::optional<WavAudio> out;
    bool haveFormat = false;
    // A chunk needs 8 bytes for its id and size; a shorter tail is ignored.
    while (r.ok() && r.remaining() >= 8) {
        auto id = r.view(4);
        const uint32_t size = r.get<uint32_t>();
        if (tagIs(id, "fmt ")) {
            if (size < 16 || size > r.remaining()) return fail(error, "bad fmt chunk");
            // A reader limited to this chunk leaves r at the chunk's end, however many of its
            // fields are read.
            ByteReader f(r.view(size));
            const uint16_t tag = f.get<uint16_t>();
            const uint16_t channels = f.get<uint16_t>();
            const uint32_t rate = f.get<uint32_t>();
            f.get<uint32_t>(); // byte rate
            const uint16_t blockAlign = f.get<uint16_t>();
            const uint16_t bits = f.get<uint16_t>();
            bool pcm = tag == kWaveFormatPcm;
            // The 16 basic bytes and fields of 2, 2 and 4 put the GUID at offset 24; its own 16
            // bytes make 40 the smallest size.
            if (tag == kWaveFormatExtensible) {
                // cbSize, valid bits, channel mask, then the sub-format GUID (PCM: 0x0001...).
                pcm = size >= 40 && f.at<uint16_t>(24) == kWaveFormatPcm;
            }
            if (!pcm) return fail(error, "not PCM");
            if (bits != 16) return fail(error, "not 16-bit samples");
            // This block size means samples are packed without gaps, which the data branch relies
            // on.
            if (channels == 0 || channels > 8 || blockAlign != channels * 2)
                return fail(error, "bad channel layout");
            if (rate < 1000 || rate > 384000) return fail(error, "bad sample rate");
            out = WavAudio{rate, channels, {}};
            haveFormat = true;
        } else if (tagIs(id, "data")) {
            // The channel count from fmt is needed to cut the data to whole frames.
            if (!haveFormat) return fail(error, "data before fmt");
            // A size larger than the file is cut to what is there, so a truncated recording still
            // loads. Partial frames are dropped: 10 stereo bytes give 10 / 4 * 4 = 8, or four
            // samples.
            const size_t have = std::min<size_t>(size, r.remaining());
            const size_t frameBytes = size_t(out->channels) * 2;
            auto data = r.view(have / frameBytes * frameBytes);
            out->samples.resize(data.size() / 2);
            for (size_t i = 0; i < out->samples.size(); ++i) out->samples[i] = int16_t(loadLE<uint16_t>(&data[2 * i]));
            return out;
        } else {
            if (size > r.remaining()) break;
            r.skip(size);
        }
        if (size % 2 && r.remaining() > 0) r.skip(1); // chunks are padded to even length
    }
    return fail(error, haveFormat ? "no data chunk" : "no fmt chunk");
}

std::optional<WavAudio> readWavFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot open the file");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(error, "cannot read the file");
    return parseWav(bytes, error);
}

// Cuts the samples to the size limit and to whole frames: 7 stereo samples are written as 6.
// audio.channels must not be 0, because it divides.
std::vector<uint8_t> encodeWav(const WavAudio& audio) {
    const uint64_t dataBytes = std::min<uint64_t>(uint64_t(audio.samples.size()) * 2, kMaxDataBytes) /
                               (uint64_t(audio.channels) * 2) * (uint64_t(audio.channels) * 2);
    std::vector<uint8_t> out = header(audio.sampleRate, audio.channels, uint32_t(dataBytes));
    out.resize(kHeaderBytes + dataBytes);
    for (size_t i = 0; i < dataBytes / 2; ++i) storeLE<uint16_t>(&out[kHeaderBytes + 2 * i], uint16_t(audio.samples[i]));
    return out;
}

bool writeWavFile(const std::string& path, const WavAudio& audio) {
    const auto bytes = encodeWav(audio);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Flushing before the test brings out errors from buffered writes; a file that did not open
    // gives false as well.
    return bool(out.flush());
}

// Resamples by linear interpolation between neighbouring frames. Equal channel counts are kept as
// they are; otherwise every output channel gets the mean of all input channels. Incomplete input
// frames are dropped, and unusable rates or counts give an empty result.
std::vector<int16_t> convertPcm(const WavAudio& audio, uint32_t sampleRate, uint16_t channels) {
    const size_t inFrames = audio.channels ? audio.samples.size() / audio.channels : 0;
    if (inFrames == 0 || channels == 0 || sampleRate == 0 || audio.sampleRate == 0) return {};
    // Mono mix (or the channels themselves when they already match).
    auto frameValue = [&](size_t frame, uint16_t channel) -> double {
        const int16_t* f = &audio.samples[frame * audio.channels];
        if (audio.channels == channels) return f[channel];
        double sum = 0;
        for (uint16_t c = 0; c < audio.channels; ++c) sum += f[c];
        return sum / audio.channels;
    };
    // Rounds down: 100 frames from 44100 to 48000 give 108.
    const size_t outFrames = size_t(uint64_t(inFrames) * sampleRate / audio.sampleRate);
    std::vector<int16_t> out(outFrames * channels);
    const double step = double(audio.sampleRate) / double(sampleRate);
    for (size_t i = 0; i < outFrames; ++i) {
        // Computed from i, so rounding errors do not add up. From 8000 to 16000 the step is 0.5,
        // and output frame 3 lies halfway between input frames 1 and 2.
        const double pos = double(i) * step;
        const size_t i0 = std::min(size_t(pos), inFrames - 1);
        // Past the last frame both neighbours are that frame, so its value is held.
        const size_t i1 = std::min(i0 + 1, inFrames - 1);
        const double t = pos - double(i0);
        for (uint16_t c = 0; c < channels; ++c) {
            const double v = frameValue(i0, c) * (1.0 - t) + frameValue(i1, c) * t;
            out[i * channels + c] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
        }
    }
    return out;
}

// ---- WavFileSource ----

WavFileSource::WavFileSource(std::string path, const Options& options)
    : PacedCaptureDevice(options.timing), options_(options) {
    // A failed read leaves audio_ empty with the reason in error_, and prepare then refuses to
    // open.
    audio_ = readWavFile(path, &error_);
}

WavFileSource::~WavFileSource() { close(); }

bool WavFileSource::prepare(const WAVEFORMATEX& format) {
    if (!audio_) return false;
    // Converted from the original samples each time, so reopening at another format does not build
    // on an earlier conversion.
    converted_ = convertPcm(*audio_, format.nSamplesPerSec, format.nChannels);
    pos_ = 0;
    return true;
}

size_t WavFileSource::produce(std::span<int16_t> out) {
    size_t written = 0;
    while (written < out.size()) {
        if (pos_ >= converted_.size()) {
            // Without the empty test, a looping source with no samples would spin here forever.
            if (!options_.loop || converted_.empty()) break;
            pos_ = 0;
        }
        // A looping block can span the seam: 160 samples from a clip of 100 are copied as 100 and
        // then 60.
        const size_t n = std::min(out.size() - written, converted_.size() - pos_);
        std::copy_n(converted_.begin() + std::ptrdiff_t(pos_), n, out.begin() + std::ptrdiff_t(written));
        pos_ += n;
        written += n;
    }
    return written;
}

// ---- WavFileSink ----

WavFileSink::WavFileSink(std::string path) : path_(std::move(path)) {}

WavFileSink::~WavFileSink() { close(); }

bool WavFileSink::open(const WAVEFORMATEX& format) {
    MutexLock lock(mutex_);
    if (file_) return false;
    if (format.wFormatTag != kWaveFormatPcm || format.wBitsPerSample != 16 || format.nChannels == 0 ||
        format.nChannels > 8 || format.nSamplesPerSec == 0)
        return false;
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) return false;
    format_ = format;
    dataBytes_ = 0;
    failed_ = false;
    // Reserves the header's place, so that samples follow it; close() fills in the length.
    writeHeader(0);
    return !failed_;
}

// The caller holds mutex_ and file_ is open. The header size is fixed, so writing it again leaves
// the samples untouched.
void WavFileSink::writeHeader(uint32_t dataBytes) {
    const auto h = header(format_.nSamplesPerSec, format_.nChannels, dataBytes);
    if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), file_) != h.size()) failed_ = true;
}

void WavFileSink::close() {
    MutexLock lock(mutex_);
    if (!file_) return;
    // The cast loses nothing, since writePcm keeps the count within kMaxDataBytes.
    writeHeader(uint32_t(dataBytes_));
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
}

// Samples are dropped without notice when the file is closed, full or has failed; failed() reports
// only the last case.
void WavFileSink::writePcm(std::span<const int16_t> samples) {
    MutexLock lock(mutex_);
    if (!file_ || failed_) return;
    const uint64_t room = (kMaxDataBytes - dataBytes_) / 2;
    const size_t n = size_t(std::min<uint64_t>(samples.size(), room));
    if (n == 0) return;
    std::vector<uint8_t> bytes(n * 2);
    for (size_t i = 0; i < n; ++i) storeLE<uint16_t>(&bytes[2 * i], uint16_t(samples[i]));
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        failed_ = true;
        return;
    }
    // Counted only after a complete write, so the final header does not include a partly written
    // block.
    dataBytes_ += bytes.size();
}

bool WavFileSink::isOpen() const {
    MutexLock lock(mutex_);
    return file_ != nullptr;
}

// Counts samples of all channels, not frames, and keeps its value after close().
uint64_t WavFileSink::samplesWritten() const {
    MutexLock lock(mutex_);
    return dataBytes_ / 2;
}

// Stays readable after close(), so an error while closing can be seen; the next successful fopen
// in open() clears it.
bool WavFileSink::failed() const {
    MutexLock lock(mutex_);
    return failed_;
}

} // namespace vel
