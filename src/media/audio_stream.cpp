/*
 * Regroups sample runs of arbitrary length into the fixed sizes its consumers need. The chunker
 * hands its chunks to a callback, while the two streams append to the caller's vector and leave
 * what it already holds. Each stream converts nothing until setCodecFormat has accepted a format,
 * and setting a format also restarts the codec state, so the choice of format comes before the
 * first convert.
 */
#include "media/audio_stream.h"

#include <algorithm>

namespace vel {

void PcmChunker::setChunkSamples(size_t n) {
    chunk_ = n ? n : 1;
    buf_.clear();
}

void PcmChunker::push(std::span<const int16_t> pcm, const ChunkHandler& onChunk) {
    // Whole chunks straight from the input when nothing is pending; copy only the remainder.
    while (!pcm.empty()) {
        // With chunk_ 1600 and 500 samples pending, a push of 2000 first copies 1100 to complete
        // the buffered chunk. The remaining 900 are too few for this branch and are buffered.
        if (buf_.empty() && pcm.size() >= chunk_) {
            onChunk(pcm.first(chunk_));
            pcm = pcm.subspan(chunk_);
            continue;
        }
        const size_t take = std::min(pcm.size(), chunk_ - buf_.size());
        buf_.insert(buf_.end(), pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(take));
        pcm = pcm.subspan(take);
        if (buf_.size() == chunk_) {
            onChunk(buf_);
            buf_.clear();
        }
    }
}

bool isVoiceCodecFormat(const WAVEFORMATEX& f) {
    return f.wFormatTag == kWaveFormatImc && f.nChannels == 1 && f.nSamplesPerSec == kVoiceSampleRate &&
           f.nBlockAlign == kVoiceBlockBytes;
}

WAVEFORMATEX voicePcmFormat() { return pcmFormat(kVoiceSampleRate, 16, 1); }

bool AudioEncodeStream::setCodecFormat(const WAVEFORMATEX& codecFormat) {
    ready_ = isVoiceCodecFormat(codecFormat);
    // The reset runs for a refused format too, so no samples carried under the old format survive
    // the change.
    reset();
    return ready_;
}

void AudioEncodeStream::reset() {
    carry_.clear();
    enc_.reset();
}

void AudioEncodeStream::convert(std::span<const int16_t> pcm, std::vector<uint8_t>& out) {
    if (!ready_) return;
    bool first = true;
    auto emit = [&](std::span<const int16_t, kVoiceBlockSamples> block) {
        if (first) enc_.beginFrame();
        first = false;
        // An offset is kept because resize may move the vector's storage; the pointer is taken
        // afterwards.
        const size_t at = out.size();
        out.resize(at + kVoiceBlockBytes);
        enc_.encodeBlock(block, std::span<uint8_t, kVoiceBlockBytes>(out.data() + at, kVoiceBlockBytes));
    };
    if (!carry_.empty()) {
        const size_t take = std::min(pcm.size(), kVoiceBlockSamples - carry_.size());
        carry_.insert(carry_.end(), pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(take));
        pcm = pcm.subspan(take);
        // Still short of a block: the samples stay in carry_ and beginFrame has not been called.
        if (carry_.size() < kVoiceBlockSamples) return;
        emit(std::span<const int16_t, kVoiceBlockSamples>(carry_.data(), kVoiceBlockSamples));
        carry_.clear();
    }
    // With 100 samples carried and 700 given, 156 complete the first block, this loop emits two
    // more and 32 are carried on.
    while (pcm.size() >= kVoiceBlockSamples) {
        emit(pcm.first<kVoiceBlockSamples>());
        pcm = pcm.subspan(kVoiceBlockSamples);
    }
    carry_.assign(pcm.begin(), pcm.end());
}

bool AudioDecodeStream::setCodecFormat(const WAVEFORMATEX& codecFormat) {
    ready_ = isVoiceCodecFormat(codecFormat);
    dec_.reset();
    return ready_;
}

void AudioDecodeStream::convert(std::span<const uint8_t> codec, std::vector<int16_t>& out) {
    if (!ready_) return;
    while (codec.size() >= kVoiceBlockBytes) {
        const size_t at = out.size();
        out.resize(at + kVoiceBlockSamples);
        std::span<int16_t, kVoiceBlockSamples> pcm(out.data() + at, kVoiceBlockSamples);
        if (!dec_.decodeBlock(codec.first<kVoiceBlockBytes>(), pcm)) std::fill(pcm.begin(), pcm.end(), 0);
        codec = codec.subspan(kVoiceBlockBytes);
    }
}

} // namespace vel
