/*
 * Feeds synthesized tones and silence to the spectrum analyser and checks both its magnitudes and
 * the bar rectangles derived from them. Samples go in through writePcm, but the magnitudes change
 * only when onTick returns true, so each test writes, advances the fake clock and ticks before
 * reading. The bar geometry is also tested alone, with hand-made magnitudes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "media/audio_spectrum.h"

namespace vel {
namespace {

// bin counts cycles per 256 samples, so with a whole number any 256-sample window holds complete
// cycles and the energy stays in one bin.
std::vector<int16_t> sine(double amplitude, double bin, size_t n = 256, double phase = 0.3) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * bin * i / 256 + phase)));
    return s;
}

TEST(AudioSpectrum, SineAtABinShowsOneBarAndSilenceNone) {
    FakeClock clock;
    AudioSpectrum spectrum(clock);
    spectrum.writePcm(sine(1000, 3, 1600));
    ASSERT_TRUE(spectrum.onTick());
    auto mags = spectrum.magnitudes();
    // The magnitudes are not normalised: a tone of amplitude A peaks at A * 256 / 2, here 128000.
    // The tolerance absorbs rounding the samples to integers.
    EXPECT_NEAR(mags[3], 1000 * 256 / 2, 200);
    for (size_t k = 0; k < AudioSpectrum::kBins; ++k) {
        if (k != 3) {
            EXPECT_LT(mags[k], 200) << k;
        }
    }

    // |value / N| * 20 / 256 = 500 * 20 / 256 = 39 -> top 20 - 13 = 7, drawn from y 17
    auto bars = spectrumBars(mags);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].bin, 3);
    EXPECT_EQ(bars[0].left, 8 + 3 * 4);
    EXPECT_EQ(bars[0].width, 3);
    EXPECT_EQ(bars[0].top, 17);
    EXPECT_EQ(bars[0].bottom, 30);

    // 300 zeros outnumber the 256-sample window, so nothing of the tone remains and exact zeros
    // can be expected.
    spectrum.writePcm(std::vector<int16_t>(300, 0));
    clock.advance(50);
    ASSERT_TRUE(spectrum.onTick());
    mags = spectrum.magnitudes();
    for (float m : mags) EXPECT_EQ(m, 0.0f);
    EXPECT_TRUE(spectrumBars(mags).empty());
}

TEST(AudioSpectrum, RefreshesEvery50msFromTheLatestSamples) {
    FakeClock clock;
    AudioSpectrum spectrum(clock);
    // The first tick refreshes even without samples, and the 50 ms interval counts from it.
    EXPECT_TRUE(spectrum.onTick());
    spectrum.writePcm(sine(1000, 5));
    clock.advance(49);
    EXPECT_FALSE(spectrum.onTick());
    EXPECT_EQ(spectrum.magnitudes()[5], 0.0f);
    clock.advance(1);
    EXPECT_TRUE(spectrum.onTick());
    EXPECT_GT(spectrum.magnitudes()[5], 1e5f);
    // Small blocks: the window holds the latest 256 samples across blocks.
    const auto s2 = sine(2000, 2);
    // Four blocks of 64 fill the window exactly, pushing out the whole bin 5 tone.
    for (size_t i = 0; i < 4; ++i) spectrum.writePcm(std::span(s2).subspan(64 * i, 64));
    clock.advance(50);
    spectrum.onTick();
    EXPECT_NEAR(spectrum.magnitudes()[2], 2000 * 128, 300);
    EXPECT_LT(spectrum.magnitudes()[5], 300);
}

TEST(AudioSpectrum, BarRules) {
    // height -> drawn?, top: drawn only when 20 - height/3 + 1 < 20, i.e. height >= 6
    struct Case {
        double magnitude;
        int height;
        int top; // -1: not drawn
    };
    const double unit = 256.0 * 256.0 / 20.0; // magnitude of height 1
    // 5.4 and 5.6 units pin rounding to nearest; height 6 gives 20 - 6/3 = 18, plus 10 is top 28.
    // From 60 up the top stays at 10, and the sign is ignored.
    const Case cases[] = {
        {0.0005, 0, -1}, {5.4 * unit, 5, -1}, {5.6 * unit, 6, 28}, {30 * unit, 30, 20},
        {60 * unit, 60, 10}, {600 * unit, 600, 10}, {-60 * unit, 60, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spectrumBinHeight(c.magnitude), c.height) << c.magnitude;
        std::vector<float> mags(129, 0);
        mags[0] = static_cast<float>(c.magnitude);
        auto bars = spectrumBars(mags);
        if (c.top < 0) {
            EXPECT_TRUE(bars.empty());
        } else {
            ASSERT_EQ(bars.size(), 1u);
            EXPECT_EQ(bars[0].top, c.top);
            EXPECT_EQ(bars[0].left, 8);
        }
    }
    // Only bins 0..7 fit into offsets 0..28.
    std::vector<float> loud(129, static_cast<float>(100 * unit));
    auto bars = spectrumBars(loud);
    ASSERT_EQ(bars.size(), 8u);
    EXPECT_EQ(bars.back().bin, 7);
    EXPECT_EQ(bars.back().left, 8 + 28);
    // An input shorter than eight bins yields bars only for the entries it has.
    EXPECT_EQ(spectrumBars(std::span(loud).first(3)).size(), 3u);
}

} // namespace
} // namespace vel
