/*
 * Checks a PCM format against a chunk duration and computes the chunk's size, which is exact only
 * for formats the check accepts.
 */
#include "devices/pcm_chunks.h"

#include <cstdint>

namespace vel {

bool isPlayablePcm(const WAVEFORMATEX& format, unsigned chunkMs) {
    if (format.wFormatTag != kWaveFormatPcm || format.wBitsPerSample != 16) return false;
    if (format.nChannels < 1 || format.nChannels > 2) return false;
    if (format.nSamplesPerSec < 1000 || format.nSamplesPerSec > 192000) return false;
    if (chunkMs == 0 || chunkMs > 1000) return false;
    // 11025 Hz at 100 ms would be 1102.5 samples and is refused.
    return (uint64_t(format.nSamplesPerSec) * chunkMs) % 1000 == 0;
}

size_t chunkSamples(const WAVEFORMATEX& format, unsigned chunkMs) {
    return size_t(uint64_t(format.nSamplesPerSec) * chunkMs / 1000) * format.nChannels;
}

} // namespace vel
