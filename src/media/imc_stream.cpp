/*
 * Turns byte runs of any length into whole codec blocks, in one direction fixed at construction.
 * convert() appends its input to held_, runs each complete block through the encoder or decoder,
 * appends the result to the caller's vector and leaves the remainder in held_. When encoding,
 * bytesIn_ records whether there is a stream to finish, and flush() uses it to push out the last
 * samples before the state is cleared.
 */
#include "media/imc_stream.h"

#include "core/bytes.h"

namespace vel {

std::array<uint8_t, 18> VoiceWaveFormat::bytes() const {
    std::array<uint8_t, 18> b{};
    storeLE(&b[0], formatTag);
    storeLE(&b[2], channels);
    storeLE(&b[4], samplesPerSec);
    storeLE(&b[8], avgBytesPerSec);
    storeLE(&b[12], blockAlign);
    storeLE(&b[14], bitsPerSample);
    storeLE(&b[16], uint16_t{0});
    return b;
}

namespace {
constexpr size_t kPcmBlockBytes = kVoiceSamplesPerBlock * 2;
}

VoiceCodecStream::VoiceCodecStream(Direction dir, ImcEncoder::Options options) : dir_(dir), enc_(options) {}

const VoiceWaveFormat& VoiceCodecStream::sourceFormat() const {
    return dir_ == Direction::Encode ? kVoicePcmWaveFormat : kVoiceImcWaveFormat;
}

const VoiceWaveFormat& VoiceCodecStream::destinationFormat() const {
    return dir_ == Direction::Encode ? kVoiceImcWaveFormat : kVoicePcmWaveFormat;
}

// With 1300 bytes held, two blocks of 512 are encoded, 128 bytes are appended and 276 stay held.
// Erasing once after the loop moves that remainder only once.
void VoiceCodecStream::encodeHeld(std::vector<uint8_t>& out, size_t& added) {
    size_t used = 0;
    int16_t pcm[kVoiceSamplesPerBlock];
    while (held_.size() - used >= kPcmBlockBytes) {
        for (int i = 0; i < kVoiceSamplesPerBlock; i++) pcm[i] = loadLE<int16_t>(&held_[used + 2 * i]);
        size_t at = out.size();
        out.resize(at + imc::kBlockBytes);
        enc_.encode(pcm, &out[at]);
        added += imc::kBlockBytes;
        used += kPcmBlockBytes;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(used));
}

size_t VoiceCodecStream::convert(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    size_t added = 0;
    held_.insert(held_.end(), in.begin(), in.end());
    if (dir_ == Direction::Encode) {
        bytesIn_ += in.size();
        encodeHeld(out, added);
        return added;
    }
    size_t used = 0;
    int16_t pcm[kVoiceSamplesPerBlock];
    while (held_.size() - used >= static_cast<size_t>(imc::kBlockBytes)) {
        dec_.decode(&held_[used], imc::kBlockBytes, pcm);
        size_t at = out.size();
        out.resize(at + kPcmBlockBytes);
        for (int i = 0; i < kVoiceSamplesPerBlock; i++) storeLE(&out[at + 2 * i], pcm[i]);
        added += kPcmBlockBytes;
        used += imc::kBlockBytes;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(used));
    return added;
}

size_t VoiceCodecStream::flush(std::vector<uint8_t>& out) {
    size_t added = 0;
    if (dir_ == Direction::Encode) {
        // Tests the input count rather than held_, because input that ended on a block boundary
        // leaves held_ empty while the decoder still owes its last block.
        if (bytesIn_ > 0) {
            // Complete the partial block, then one more block so that the decoder, which
            // runs one block behind, outputs every sample that came in.
            held_.resize(held_.size() - held_.size() % 2);
            // 300 held bytes grow to 512 here and to 1024 on the next line, giving two codec
            // blocks; an empty held_ stays empty here and gets just the silent block.
            held_.resize(((held_.size() + kPcmBlockBytes - 1) / kPcmBlockBytes) * kPcmBlockBytes, 0);
            held_.resize(held_.size() + kPcmBlockBytes, 0);
            encodeHeld(out, added);
        }
        bytesIn_ = 0;
        enc_.reset();
    }
    held_.clear();
    return added;
}

// Clears both codecs whichever direction is in use and, unlike flush(), writes nothing out.
void VoiceCodecStream::reset() {
    held_.clear();
    bytesIn_ = 0;
    enc_.reset();
    dec_.reset();
}

}  // namespace vel
