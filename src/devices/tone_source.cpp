/*
 * Fills capture buffers with a computed sine. Preparing takes the rate and channel count from the
 * opened format and resets the position; each later block continues from the stored frame count
 * and phase, so blocks join without a jump.
 */
#include "devices/tone_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vel {

ToneSource::ToneSource(const Options& options) : PacedCaptureDevice(options.timing), options_(options) {}

ToneSource::~ToneSource() { close(); }

bool ToneSource::prepare(const WAVEFORMATEX& format) {
    // The negated comparisons also refuse NaN, which a plain test for below zero would let
    // through.
    if (!(options_.frequencyHz >= 0.0) || !(options_.amplitude >= 0.0)) return false;
    rate_ = format.nSamplesPerSec;
    channels_ = format.nChannels;
    frame_ = 0;
    phase_ = 0.0;
    lastFrame_ = options_.durationMs ? uint64_t(rate_) * options_.durationMs / 1000 : 0;
    return true;
}

size_t ToneSource::produce(std::span<int16_t> out) {
    const double amp = std::min(options_.amplitude, 1.0) * 32767.0;
    const bool sweep = options_.sweepToHz > 0.0 && options_.sweepSeconds > 0.0;
    const uint64_t sweepFrames = sweep ? std::max<uint64_t>(1, uint64_t(options_.sweepSeconds * rate_)) : 1;
    size_t written = 0;
    while (written + channels_ <= out.size()) {
        if (lastFrame_ && frame_ >= lastFrame_) break;
        double hz = options_.frequencyHz;
        if (sweep) {
            const double t = double(frame_ % sweepFrames) / double(sweepFrames);
            hz = options_.frequencyHz + (options_.sweepToHz - options_.frequencyHz) * t;
        }
        const auto v = int16_t(std::lround(amp * std::sin(2.0 * std::numbers::pi * phase_)));
        for (uint16_t c = 0; c < channels_; ++c) out[written++] = v;
        // Summing the phase keeps the wave continuous while hz changes; 440 Hz at 16000 frames per
        // second adds 0.0275 cycles.
        phase_ += hz / rate_;
        phase_ -= std::floor(phase_);
        ++frame_;
    }
    return written;
}

} // namespace vel
