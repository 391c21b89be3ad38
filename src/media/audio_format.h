#pragma once
// Audio format descriptors. A format travels as the standard Base64 text of a packed
// WAVEFORMATEX record followed by its cbSize extra bytes; TAudioConfig holds that text and
// applies it to a codec and to the PCM devices around it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

// Packed little-endian WAVEFORMATEX (18 bytes) plus cbSize extra bytes.
struct WAVEFORMATEX {
    static constexpr size_t kSize = 18;

    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    std::vector<uint8_t> extra; // cbSize is extra.size() on the wire

    uint16_t cbSize() const { return static_cast<uint16_t>(extra.size()); }

    // Exact bytes: 18-byte header then the extra bytes (at most 65535 are written).
    std::vector<uint8_t> encode() const;
    // Accepts exactly 18 + cbSize bytes; anything shorter or longer is refused.
    static std::optional<WAVEFORMATEX> decode(std::span<const uint8_t> bytes);

    bool operator==(const WAVEFORMATEX&) const = default;
};

inline constexpr uint16_t kWaveFormatPcm = 0x0001;
inline constexpr uint16_t kWaveFormatMpegLayer3 = 0x0055;
inline constexpr uint16_t kWaveFormatImc = 0x0401;

// The live voice codec: every capture and playback in the system uses it.
inline constexpr std::string_view kLiveCodecFormatText = "AQQBAIA+AACgDwAAQAACAAAA";
// MPEG Layer-3 22050 Hz mono: the default text of a new TAudioConfig and of an empty SetFormat.
inline constexpr std::string_view kMpegLayer3FormatText = "VQABACJWAACgDwAAAQAAAAwAAQACAAAAaAABAHEF";

// Plain PCM, 44100 Hz, 16 bits, 2 channels: what an undecodable text falls back to.
WAVEFORMATEX pcmFallbackFormat();
// PCM with the given shape (block align and byte rate derived).
WAVEFORMATEX pcmFormat(uint32_t samplesPerSec, uint16_t bits, uint16_t channels);

// Standard Base64 (RFC 4648 alphabet, '=' padding).
std::string base64Encode(std::span<const uint8_t> bytes);
// Strict: refuses characters outside the alphabet, a bad length or bad padding.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

std::string formatToText(const WAVEFORMATEX& fmt);
std::optional<WAVEFORMATEX> formatFromText(std::string_view text);

// A device that converts between PCM and a codec format (the encoder or the decoder).
class AudioCodecDevice {
public:
    virtual ~AudioCodecDevice() = default;
    // Takes the codec-side format; false when the codec cannot work in it.
    virtual bool setCodecFormat(const WAVEFORMATEX& codecFormat) = 0;
    // The PCM side that goes with the codec format last set.
    virtual WAVEFORMATEX pcmFormat() const = 0;
};

class TAudioConfig {
public:
    std::string FormatText{kMpegLayer3FormatText};
    WAVEFORMATEX captureFormat;  // what the capture device opens with
    WAVEFORMATEX playbackFormat; // what the playback device opens with
    int captureDevice = -1;      // -1: the system's default device
    int playbackDevice = -1;

    // Decodes FormatText (PCM 44100/16/2 when it cannot be decoded). With a codec, the codec
    // takes the decoded format and both PCM devices take the codec's PCM side; without one,
    // the PCM devices take the decoded format itself. False when the codec refused it.
    bool apply(AudioCodecDevice* codec);
    // The format decoded by the last apply().
    const WAVEFORMATEX& codecFormat() const { return codecFormat_; }

private:
    WAVEFORMATEX codecFormat_;
};

} // namespace vel
