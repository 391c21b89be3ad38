// links: room_media room_core
// Speed of the IMC voice codec on one core: our encoder, the naive research encoder of the
// codec tests (its peer) and libavcodec's decoder, as multiples of real time (thread CPU time;
// the encoders best of five rounds taken in turns), and the ratios between them. Two signals:
// 10 s of a speech-like signal with pauses, and 10 s of continuous music (chords, plucked notes
// and noise bursts, never silent), where the encoder can skip no block.
// Pin it to one core (taskset -c N) for comparable figures.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "media/imc_decoder.h"
#include "media/imc_encoder.h"
#include "../tests/media/imc_research_encoder.h"
#include "../tests/media/test_signals.h"

namespace {

// Voiced bursts (harmonics of a gliding pitch) alternating with noise and pauses.
std::vector<int16_t> speechLike(int samples) {
    std::vector<int16_t> s(samples);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    double phase = 0;
    for (int i = 0; i < samples; i++) {
        double t = i / 16000.0;
        int syllable = static_cast<int>(t * 4);
        double env = std::pow(std::sin(std::numbers::pi * std::fmod(t * 4, 1.0)), 2);
        double v = 0;
        if (syllable % 4 == 3) {
            v = 0;  // pause
        } else if (syllable % 4 == 2) {
            v = 2500 * noise(rng) * env;  // fricative
        } else {
            double f0 = 120 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
            phase += 2 * std::numbers::pi * f0 / 16000.0;
            for (int h = 1; h <= 25; h++) v += std::sin(h * phase) * 6000.0 / h * (h < 4 ? 1.0 : 0.6);
            v *= env;
        }
        s[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, v)));
    }
    return s;
}

}  // namespace

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Best CPU time of this thread over `rounds` runs of `fn`, in seconds (CPU time rather than
// wall time, so that other processes on a shared machine weigh less).
template <typename Fn>
double bestOf(int rounds, Fn fn) {
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        const double t0 = threadSeconds();
        fn();
        best = std::min(best, threadSeconds() - t0);
    }
    return best;
}

struct Speeds {
    double encSec, naiveSec, decSec;
    uint64_t decodeErrors;
};

// Times both encoders and the decoder over `pcm`; false when libavcodec has no imc decoder.
bool measure(const std::vector<int16_t>& pcm, Speeds& sp) {
    const size_t blocks = pcm.size() / 256;
    std::vector<uint8_t> stream(blocks * 64), naiveStream(blocks * 64);

    // The two encoders take turns, so that a change in the machine's load during the run
    // weighs on both alike; the best round of each counts.
    sp.encSec = 1e30;
    sp.naiveSec = 1e30;
    for (int round = 0; round < 5; round++) {
        sp.encSec = std::min(sp.encSec, bestOf(1, [&] {
            vel::ImcEncoder enc;
            for (size_t b = 0; b < blocks; b++) enc.encode(&pcm[b * 256], &stream[b * 64]);
        }));
        sp.naiveSec = std::min(sp.naiveSec, bestOf(1, [&] {
            vel::research::NaiveImcEncoder enc;
            for (size_t b = 0; b < blocks; b++) enc.encode(&pcm[b * 256], &naiveStream[b * 64]);
        }));
    }

    vel::ImcDecoder dec;
    if (!dec.ok()) return false;
    std::vector<int16_t> out(pcm.size());
    sp.decSec = bestOf(20, [&] {
        dec.reset();
        for (size_t b = 0; b < blocks; b++) dec.decode(&stream[b * 64], 64, &out[b * 256]);
    });
    sp.decodeErrors = dec.errors();
    return true;
}

int main() {
    const int seconds = 10;
    const struct {
        const char* name;
        std::vector<int16_t> pcm;
    } signals[] = {
        {"speech-like", speechLike(16000 * seconds)},
        {"continuous music", vel::testclips::music(seconds)},
    };
    for (const auto& sig : signals) {
        Speeds sp{};
        if (!measure(sig.pcm, sp)) {
            std::puts("libavcodec has no imc decoder");
            return 1;
        }
        std::printf("signal: %d s %s, %zu blocks\n", seconds, sig.name, sig.pcm.size() / 256);
        std::printf("encoder (ours):           %8.1f x real time\n", seconds / sp.encSec);
        std::printf("encoder (research peer):  %8.1f x real time\n", seconds / sp.naiveSec);
        std::printf("decoder (libavcodec):     %8.1f x real time\n", seconds / sp.decSec);
        std::printf("ours / research speed:    %8.2f\n", sp.naiveSec / sp.encSec);
        std::printf("encoder/decoder time ratio: %.1f\n", sp.encSec / sp.decSec);
        std::printf("decode errors: %llu\n\n", static_cast<unsigned long long>(sp.decodeErrors));
    }
    return 0;
}
