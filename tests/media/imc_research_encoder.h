/*
 * Each call to encode shifts one block of samples into frame_, multiplies frame_ by the
 * precomputed kernel_ to get the coefficients, and takes the level of every band. For each
 * candidate, levels picks the codes and evaluate turns them into codewords and an error, both
 * reading state_ without changing it. Only the winner is packed and moves state_ on. Since frame_,
 * state_ and blocks_ carry over between calls, an instance serves one stream, with its blocks in
 * order.
 */
#pragma once
// The naive research encoder the IMC encoder is measured against: a direct MDCT (the
// defining sum, no fast transform), band levels rounded from each band's RMS, and a few
// candidates per block (intra or inter levels, flag bit 0 or 1), each allocated with the
// decoder's own rules and quantised to the nearest level; the smallest squared error wins.
// An intra block every 8 blocks, as in our encoder. Used by the codec tests (quality peer)
// and by bench/imc_codec (speed peer).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "media/imc_alloc.h"
#include "media/imc_pack.h"

namespace vel::research {

class NaiveImcEncoder {
public:
    NaiveImcEncoder() : kernel_(2 * imc::kCoeffs * imc::kCoeffs) {
        const double pi = std::numbers::pi;
        for (int k = 0; k < imc::kCoeffs; k++)
            for (int n = 0; n < 2 * imc::kCoeffs; n++)
                kernel_[k * 2 * imc::kCoeffs + n] = std::sin(pi * (n + 0.5) / 512) * std::numbers::sqrt2 / 512 *
                                                    std::cos(pi / 256 * (n + 0.5 + 128) * (k + 0.5));
    }

    void encode(const int16_t* pcm, uint8_t* block) {
        // Consecutive transforms overlap by half: the previous block becomes the first half. On
        // the first call that half is zeros.
        std::memmove(frame_, frame_ + imc::kCoeffs, sizeof(double) * imc::kCoeffs);
        for (int n = 0; n < imc::kCoeffs; n++) frame_[imc::kCoeffs + n] = pcm[n];
        float x[imc::kCoeffs];
        for (int k = 0; k < imc::kCoeffs; k++) {
            double acc = 0;
            for (int n = 0; n < 2 * imc::kCoeffs; n++) acc += kernel_[k * 2 * imc::kCoeffs + n] * frame_[n];
            x[k] = static_cast<float>(acc);
        }
        float rms[imc::kBands];
        for (int i = 0; i < imc::kBands; i++) {
            double s = 0;
            for (int j = imc::kBandTab[i]; j < imc::kBandTab[i + 1]; j++) s += double(x[j]) * x[j];
            // The floor of 1e-3 keeps the divisions and logarithms in levels finite for a silent
            // band.
            rms[i] = static_cast<float>(std::max(std::sqrt(s / imc::bandWidth(i)), 1e-3));
        }
        Trial best;
        const bool intraDue = blocks_ % 8 == 0;
        for (int format : {4, 0}) {
            // Blocks 0, 8, 16 and so on try intra levels only; block 0 has no earlier block to
            // code against.
            if (format == 0 && intraDue) continue;
            for (int flag = 0; flag < 2; flag++) {
                Trial t;
                t.format = format;
                t.flag = flag;
                levels(t, rms);
                // The strict comparison lets the earlier candidate win a tie, so intra goes before
                // inter and flag 0 before flag 1.
                if (evaluate(t, x) && t.err < best.err) best = t;
            }
        }
        if (best.err == HUGE_VAL) {  // nothing valid: flat levels
            best = Trial{};
            // By the formula in levels, code 60 is a level of about 7.6, and code 7 is a
            // difference of 0 in each later band.
            best.code[0] = 60;
            for (int i = 1; i < imc::kBands; i++) best.code[i] = 7;
            evaluate(best, x);
        }
        const uint8_t none[imc::kCoeffs] = {};
        imc::packBlock(best.format, best.flag, best.code, best.lv, none, none, best.layout, best.cw, block);
        // This must come after all candidates are judged, because they are coded against the
        // previous block's state.
        imc::advanceState(best.lv, state_);
        blocks_++;
    }

private:
    struct Trial {
        int format = 4, flag = 0;
        int code[imc::kBands] = {};
        imc::BandLevels lv{};
        imc::Allocation alloc{};
        imc::CodedLayout layout{};
        int cw[imc::kCoeffs] = {};
        double err = HUGE_VAL;
    };

    void levels(Trial& t, const float* rms) const {
        if (t.format & 4) {
            // Steps of 0.18945 octave down from 20000: an rms of 1000 gives 4.32 / 0.18945 = 22.8,
            // so code 23. Code 16 is never produced here.
            int v0 = std::clamp(static_cast<int>(std::lround(std::log2(20000.0 / rms[0]) / 0.18945)), 0, 127);
            if (v0 == 16) v0 = 15;
            t.code[0] = v0;
            float tmp = static_cast<float>(20000.0 / std::exp2(v0 * 0.18945));
            for (int i = 1; i < imc::kBands; i++) {
                // Differences count quarter decades: a band ten times as strong as tmp gives d =
                // 4, code 11. Small ones, -7 to 8, take codes 0 to 15; -15 to -8 take 17 to 24,
                // and 9 to 16 take 25 to 32.
                int d = std::clamp(static_cast<int>(std::lround(4 * std::log10(rms[i] / tmp))), -15, 16);
                t.code[i] = d >= -7 && d <= 8 ? d + 7 : (d < -7 ? d + 32 : d + 16);
                // Following the coded level, not the measured one, keeps rounding errors from
                // adding up over the bands.
                tmp *= imc::kExpTab[15 + d];
            }
        } else {
            for (int i = 0; i < imc::kBands; i++)
                t.code[i] = std::clamp(static_cast<int>(std::lround(4 * std::log10(rms[i] / state_.oldFloor[i]))), -7, 8) + 7;
        }
    }

    // On false, t.err keeps its HUGE_VAL, so the candidate cannot win. The steps build on each
    // other: levels, then the bits left for coefficients, then the layout.
    bool evaluate(Trial& t, const float* x) const {
        if (!imc::decodeLevels(t.format, t.code, state_, t.lv)) return false;
        int flagBits = 0;
        for (int i = 0; i < imc::kBands - 1; i++) flagBits += t.lv.width[i] ? 1 : 0;
        const int side = 13 + imc::levelBits(t.format, t.code) + flagBits;
        if (side >= imc::kBlockBits) return false;
        if (!imc::allocateBits(t.lv, t.format, t.flag, imc::kBlockBits - side, t.alloc)) return false;
        const uint8_t none[imc::kCoeffs] = {};
        if (!imc::refineAllocation(t.alloc, t.lv, none, none, t.layout)) return false;
        double err = 0;
        for (int i = 0; i < imc::kBands; i++)
            for (int j = imc::kBandTab[i]; j < imc::kBandTab[i + 1]; j++) {
                const int len = t.layout.cwLen[j];
                float r = 0;
                t.cw[j] = 0;
                if (len > 0 && !t.layout.skipped[j]) {  // an unread codeword decodes as 0
                    if (t.layout.read[j]) t.cw[j] = imc::quantize(x[j], len, t.format, false, t.layout.gain[i]);
                    r = imc::dequantize(len, t.cw[j], t.format, false, t.layout.gain[i]);
                }
                err += (double(x[j]) - r) * (double(x[j]) - r);
            }
        t.err = err;
        return true;
    }

    std::vector<double> kernel_;
    double frame_[2 * imc::kCoeffs] = {};
    imc::ChannelState state_;
    long blocks_ = 0;
};

}  // namespace vel::research
