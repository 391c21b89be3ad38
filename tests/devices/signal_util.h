#pragma once
// Small signal measurements for the device tests.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

namespace vel::test {

inline double rms(std::span<const int16_t> s) {
    if (s.empty()) return 0;
    double sum = 0;
    for (int16_t v : s) sum += double(v) * v;
    return std::sqrt(sum / double(s.size()));
}

// Power at one frequency (Goertzel).
inline double powerAt(std::span<const int16_t> s, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double k = 2 * std::cos(w);
    double a = 0, b = 0;
    for (int16_t v : s) {
        const double c = v + k * a - b;
        b = a;
        a = c;
    }
    return a * a + b * b - k * a * b;
}

// The strongest frequency between lo and hi, searched in 5 Hz steps.
inline double dominantFrequency(std::span<const int16_t> s, double rate, double lo = 100, double hi = 4000) {
    double best = lo, bestPower = -1;
    for (double hz = lo; hz <= hi; hz += 5) {
        const double p = powerAt(s, hz, rate);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    return best;
}

} // namespace vel::test
