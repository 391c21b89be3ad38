/*
 * Converts audio format descriptors between fields, packed bytes and Base64 text, and applies a
 * configured text to the audio devices. Reading goes from text through base64Decode to
 * WAVEFORMATEX::decode, and a failure at either stage yields nullopt. TAudioConfig::apply turns
 * that into the PCM fallback, so a bad text alone does not make it fail.
 */
#include "media/audio_format.h"

#include "core/bytes.h"

namespace vel {

std::vector<uint8_t> WAVEFORMATEX::encode() const {
    // The length field has 16 bits, so the extra bytes are cut to what it can state; otherwise the
    // count and the data would disagree and decode() would refuse the record.
    const size_t n = std::min<size_t>(extra.size(), 0xFFFF);
    std::vector<uint8_t> out(kSize + n);
    uint8_t* p = out.data();
    storeLE<uint16_t>(p + 0, wFormatTag);
    storeLE<uint16_t>(p + 2, nChannels);
    storeLE<uint32_t>(p + 4, nSamplesPerSec);
    storeLE<uint32_t>(p + 8, nAvgBytesPerSec);
    storeLE<uint16_t>(p + 12, nBlockAlign);
    storeLE<uint16_t>(p + 14, wBitsPerSample);
    storeLE<uint16_t>(p + 16, static_cast<uint16_t>(n));
    std::copy_n(extra.begin(), n, out.begin() + kSize);
    return out;
}

std::optional<WAVEFORMATEX> WAVEFORMATEX::decode(std::span<const uint8_t> bytes) {
    // Must precede the read at offset 16, which needs the full header to be present.
    if (bytes.size() < kSize) return std::nullopt;
    const uint8_t* p = bytes.data();
    const uint16_t cb = loadLE<uint16_t>(p + 16);
    // Only the size is checked; the field values are taken as they come, so a decoded format may
    // still be one that a codec refuses.
    if (bytes.size() != kSize + cb) return std::nullopt;
    WAVEFORMATEX f;
    f.wFormatTag = loadLE<uint16_t>(p + 0);
    f.nChannels = loadLE<uint16_t>(p + 2);
    f.nSamplesPerSec = loadLE<uint32_t>(p + 4);
    f.nAvgBytesPerSec = loadLE<uint32_t>(p + 8);
    f.nBlockAlign = loadLE<uint16_t>(p + 12);
    f.wBitsPerSample = loadLE<uint16_t>(p + 14);
    f.extra.assign(bytes.begin() + kSize, bytes.end());
    return f;
}

WAVEFORMATEX pcmFormat(uint32_t samplesPerSec, uint16_t bits, uint16_t channels) {
    WAVEFORMATEX f;
    f.wFormatTag = kWaveFormatPcm;
    f.nChannels = channels;
    f.nSamplesPerSec = samplesPerSec;
    f.wBitsPerSample = bits;
    // Block align must be set before the byte rate that is derived from it: 2 channels of 16 bits
    // give 4 bytes, and at 44100 Hz 176400 bytes per second.
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = samplesPerSec * f.nBlockAlign;
    return f;
}

WAVEFORMATEX pcmFallbackFormat() { return pcmFormat(44100, 16, 2); }

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet; the two must change together. '=' gives -1 like other foreign
// characters, so padding has to be handled by the caller.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
} // namespace

std::string base64Encode(std::span<const uint8_t> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = in.size() - i;
    // One or two bytes are left over and padded to a full group: 01 becomes "AQ==", 01 00 becomes
    // "AQA=".
    if (rest) {
        uint32_t v = uint32_t{in[i]} << 16;
        if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An empty text is valid and gives an empty vector. "AQ==" decodes to the byte 01, but "AR==" is
// refused because its second character sets bits that belong to no byte; each byte sequence thus
// has just one accepted text.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        size_t pad = 0;
        if (last) {
            // Padding is recognised only at the end of the last group. An '=' elsewhere, as in
            // "AA=A" or "A===", reaches sextet() and the text is refused.
            if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        }
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Padded places count as zero bits, so v is a full 24-bit group whatever the padding.
            int s = 0;
            if (k < 4 - pad) {
                s = sextet(text[i + k]);
                if (s < 0) return std::nullopt;
            }
            v = (v << 6) | static_cast<uint32_t>(s);
        }
        // Bits below the last encoded byte must be zero (canonical text only).
        if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return std::nullopt;
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

std::string formatToText(const WAVEFORMATEX& fmt) { return base64Encode(fmt.encode()); }

std::optional<WAVEFORMATEX> formatFromText(std::string_view text) {
    auto bytes = base64Decode(text);
    if (!bytes) return std::nullopt;
    return WAVEFORMATEX::decode(*bytes);
}

// The codec pointer is used only during the call and may be null.
bool TAudioConfig::apply(AudioCodecDevice* codec) {
    codecFormat_ = formatFromText(FormatText).value_or(pcmFallbackFormat());
    if (!codec) {
        captureFormat = playbackFormat = codecFormat_;
        return true;
    }
    // On refusal codecFormat_ already holds the new format while the capture and playback formats
    // keep their earlier values. The PCM side is asked for afterwards because it depends on the
    // codec format just set.
    if (!codec->setCodecFormat(codecFormat_)) return false;
    captureFormat = playbackFormat = codec->pcmFormat();
    return true;
}

} // namespace vel
