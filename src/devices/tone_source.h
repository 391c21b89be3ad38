#pragma once
// A synthetic microphone: a sine tone, or a sine that sweeps linearly from one frequency to
// another and starts over, at whatever PCM format it is opened with.
#include <cstdint>

#include "devices/paced_source.h"

namespace vel {

class ToneSource final : public PacedCaptureDevice {
public:
    struct Options {
        double frequencyHz = 440.0;
        double sweepToHz = 0.0;      // above 0: sweep frequencyHz -> sweepToHz, then again
        double sweepSeconds = 1.0;   // length of one sweep
        double amplitude = 0.5;      // of full scale, 0..1
        uint32_t durationMs = 0;     // 0: endless; otherwise the stream ends after this long
        Timing timing{};
    };

    ToneSource() : ToneSource(Options{}) {}
    explicit ToneSource(const Options& options);
    ~ToneSource() override;

private:
    bool prepare(const WAVEFORMATEX& format) override;
    size_t produce(std::span<int16_t> out) override;

    const Options options_;
    uint32_t rate_ = 16000;
    uint16_t channels_ = 1;
    uint64_t frame_ = 0;     // frames produced since open
    uint64_t lastFrame_ = 0; // 0: endless
    double phase_ = 0.0;     // cycles, in [0, 1)
};

} // namespace vel
