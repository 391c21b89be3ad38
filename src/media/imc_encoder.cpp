#include "media/imc_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/imc_mdct.h"
#include "media/imc_pack.h"

namespace vel {
using namespace imc;

namespace {

constexpr int kIntraFormat = 0x4;  // levels across frequency, Huffman set 2
constexpr int kInterFormat = 0x0;  // levels against the previous block, Huffman set 0
constexpr int kSideBitsFixed = 9 + 3 + 1;
constexpr float kAmpFloor = 1e-3f;  // about 0.03 of a 16-bit step after the inverse transform
constexpr float kQuarterDecade = 1.77827941f;  // 10^(1/4), one level step

float intraBandZero(int v0) { return static_cast<float>(20000.0 / std::exp2(v0 * 0.18945)); }

int intraCodeForStep(int d) { return d >= -7 && d <= 8 ? d + 7 : (d < -7 ? d + 32 : d + 16); }

}  // namespace

struct ImcEncoder::Candidate {
    const float* x = nullptr;
    int format = kIntraFormat;
    int flag = 0;
    int code[kBands] = {};
    uint8_t bandFlag[kBands] = {};
    uint8_t skip[kCoeffs] = {};
    float target[kBands] = {};
    uint8_t empty[kBands] = {};

    BandLevels lv{};
    Allocation alloc{};
    CodedLayout layout{};
    int levelBits = 0;
    int sideBits = 0;
    int flagBits = 0;
    int cw[kCoeffs] = {};
    float rec[kCoeffs] = {};
    double err = 0;
    bool valid = false;
    bool fragile = false;

    // Better candidate: valid, tie-free where possible, smaller error.
    bool betterThan(const Candidate& o) const {
        if (!valid) return false;
        if (!o.valid) return true;
        if (fragile != o.fragile) return !fragile;
        return err < o.err * (1.0 - 1e-9);
    }
};

ImcEncoder::ImcEncoder() : ImcEncoder(Options{}) {}

ImcEncoder::ImcEncoder(Options options) : opt_(options) {
    if (opt_.intraInterval < 1) opt_.intraInterval = 1;
    reset();
}

void ImcEncoder::reset() {
    state_ = ChannelState{};
    frame_.fill(0.0f);
    overlap_.fill(0.0);
    recon_.fill(0.0f);
    info_ = BlockInfo{};
    blocks_ = 0;
    sinceIntra_ = 0;
    intraDue_ = false;
}

bool ImcEncoder::evaluate(Candidate& c) const {
    c.valid = false;
    if (!decodeLevels(c.format, c.code, state_, c.lv)) return false;
    c.levelBits = imc::levelBits(c.format, c.code);
    c.flagBits = 0;
    for (int i = 0; i < kBands - 1; i++) c.flagBits += c.lv.width[i] ? 1 : 0;
    c.sideBits = kSideBitsFixed + c.levelBits + c.flagBits;
    if (c.sideBits >= kBlockBits) return false;
    if (!allocateBits(c.lv, c.format, c.flag, kBlockBits - c.sideBits, c.alloc)) return false;
    if (!refineAllocation(c.alloc, c.lv, c.bandFlag, c.skip, c.layout)) return false;
    if (c.sideBits + c.layout.skipBits + c.layout.coeffBits > kBlockBits) return false;
    double err = 0;
    for (int i = 0; i < kBands; i++) {
        const bool flagged = i < kBands - 1 && c.lv.width[i] && c.bandFlag[i];
        const float gain = c.layout.gain[i];
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
            const int len = c.layout.cwLen[j];
            int cw = 0;
            float r = 0.0f;
            if (len > 0 && !c.layout.skipped[j]) {
                // A codeword the decoder does not read counts as 0, as in the decoder.
                if (c.layout.read[j]) cw = quantize(c.x[j], len, c.format, flagged, gain);
                r = dequantize(len, cw, c.format, flagged, gain);
            }
            c.cw[j] = cw;
            c.rec[j] = r;
            double d = static_cast<double>(c.x[j]) - r;
            err += d * d;
        }
    }
    c.err = err;
    c.fragile = c.alloc.fragile;
    c.valid = true;
    return true;
}

void ImcEncoder::chooseLevels(Candidate& c, const float* target, const uint8_t* empty) const {
    std::memcpy(c.target, target, sizeof c.target);
    std::memcpy(c.empty, empty, sizeof c.empty);
    if (c.format & 4) {
        float a0 = std::max(target[0], kAmpFloor);
        int v0 = static_cast<int>(std::lround(std::log2(20000.0 / a0) / 0.18945));
        v0 = std::clamp(v0, 0, 127);
        if (v0 == kEmptyLevel) {
            // 16 would mark band 0 empty: take the neighbour closer in the log domain.
            double lo = std::fabs(std::log(intraBandZero(15) / a0));
            double hi = std::fabs(std::log(intraBandZero(17) / a0));
            v0 = lo <= hi ? 15 : 17;
        }
        c.code[0] = v0;
        float tmp = intraBandZero(v0);
        for (int i = 1; i < kBands; i++) {
            if (empty[i]) {
                c.code[i] = kEmptyLevel;
                continue;
            }
            float a = std::max(target[i], kAmpFloor);
            int d = static_cast<int>(std::lround(4.0 * std::log10(static_cast<double>(a) / tmp)));
            d = std::clamp(d, -15, 16);
            c.code[i] = intraCodeForStep(d);
            tmp *= kExpTab[15 + d];
        }
    } else {
        for (int i = 0; i < kBands; i++) {
            if (empty[i]) {
                c.code[i] = kEmptyLevel;
                continue;
            }
            float a = std::max(target[i], kAmpFloor);
            int d = static_cast<int>(
                std::lround(4.0 * std::log10(static_cast<double>(a) / state_.oldFloor[i])));
            c.code[i] = std::clamp(d, -7, 8) + 7;
        }
    }
}

void ImcEncoder::searchLevels(Candidate& best, const float* rms) const {
    float peak = 0;
    for (int i = 0; i < kBands; i++) peak = std::max(peak, rms[i]);
    Candidate trial = best;
    for (int pass = 0; pass < 2; pass++) {
        bool improved = false;
        for (int i = 0; i < kBands - 1; i++) {
            const bool intraBase = (best.format & 4) && i == 0;
            const float step = intraBase ? 1.14035f : kQuarterDecade;  // 2^0.18945 for band 0
            for (int dir = 0; dir < 3; dir++) {
                if (dir == 2 && (intraBase || rms[i] > 0.1f * peak)) continue;
                float t[kBands];
                uint8_t e[kBands];
                std::memcpy(t, best.target, sizeof t);
                std::memcpy(e, best.empty, sizeof e);
                if (dir == 2) {
                    if (e[i]) continue;
                    e[i] = 1;
                } else {
                    if (e[i]) e[i] = 0;
                    t[i] = dir == 0 ? t[i] * step : t[i] / step;
                }
                trial.format = best.format;
                trial.flag = best.flag;
                std::memcpy(trial.bandFlag, best.bandFlag, sizeof trial.bandFlag);
                std::memcpy(trial.skip, best.skip, sizeof trial.skip);
                chooseLevels(trial, t, e);
                if (std::memcmp(trial.code, best.code, sizeof trial.code) == 0) {
                    std::memcpy(best.target, t, sizeof t);  // same symbols: keep the target
                    std::memcpy(best.empty, e, sizeof e);
                    continue;
                }
                if (evaluate(trial) && trial.betterThan(best)) {
                    best = trial;
                    improved = true;
                }
            }
        }
        if (!improved) break;
    }
}

void ImcEncoder::searchSkips(Candidate& best) const {
    static const float kThresholds[] = {0.3f, 0.55f, 0.8f};
    Candidate trial = best;
    for (int i = 0; i < kBands - 1; i++) {
        if (!best.lv.width[i] || best.alloc.bitsBand[i] > 3 || best.alloc.bitsBand[i] == 0) continue;
        // Only bands whose skip flags go one bit per coefficient. Blocks with pair-coded skip
        // flags (bands with fewer than 1.5 bits per coefficient) were read differently by
        // libavcodec than by this mirror (the reconstruction test caught it); until that is
        // understood such bands are never flagged.
        int sumLen = 0;
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) sumLen += best.alloc.cwLen[j];
        if (bandWidth(i) * 1.5 > sumLen) continue;
        uint8_t lastSkip[16] = {};
        bool tried = false;
        for (float tau : kThresholds) {
            trial = best;
            trial.bandFlag[i] = 1;
            int count = 0;
            for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
                trial.skip[j] = std::fabs(best.x[j]) < tau * best.lv.amp[i] ? 1 : 0;
                count += trial.skip[j];
            }
            if (count == 0) continue;
            if (tried && std::memcmp(lastSkip, trial.skip + kBandTab[i], bandWidth(i)) == 0) continue;
            std::memcpy(lastSkip, trial.skip + kBandTab[i], bandWidth(i));
            tried = true;
            if (evaluate(trial) && trial.betterThan(best)) best = trial;
        }
    }
}

void ImcEncoder::pack(const Candidate& c, uint8_t* block) const {
    packBlock(c.format, c.flag, c.code, c.lv, c.bandFlag, c.skip, c.layout, c.cw, block);
}

void ImcEncoder::commit(const Candidate& c) {
    advanceState(c.lv, state_);
    double y[2 * kSamplesPerBlock];
    mdctInverse(c.rec, y);
    for (int n = 0; n < kSamplesPerBlock; n++) {
        recon_[n] = static_cast<float>(overlap_[n] + y[n]);
        overlap_[n] = y[n + kSamplesPerBlock];
    }
    info_.intra = (c.format & 4) != 0;
    info_.flag = c.flag;
    info_.levelBits = c.levelBits;
    info_.bandFlagBits = c.flagBits;
    info_.skipBits = c.layout.skipBits;
    info_.coeffBits = c.layout.coeffBits;
    info_.unusedBits = kBlockBits - c.sideBits - c.layout.skipBits - c.layout.coeffBits;
    info_.fragile = c.fragile;
    info_.error = c.err;
}

void ImcEncoder::encode(const int16_t* pcm, uint8_t* block) {
    std::memmove(frame_.data(), frame_.data() + kSamplesPerBlock, kSamplesPerBlock * sizeof(float));
    for (int n = 0; n < kSamplesPerBlock; n++) frame_[kSamplesPerBlock + n] = pcm[n];
    mdctForward(frame_.data(), coeffs_.data());

    float rms[kBands];
    for (int i = 0; i < kBands; i++) {
        double s = 0;
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) s += double(coeffs_[j]) * coeffs_[j];
        rms[i] = static_cast<float>(std::sqrt(s / bandWidth(i)));
    }
    const bool forceIntra = blocks_ == 0 || intraDue_ || sinceIntra_ + 1 >= opt_.intraInterval;
    intraDue_ = false;
    const uint8_t noEmpty[kBands] = {};

    // First fits: both formats (unless intra is due), both flag values, three overall scales.
    static const float kScales[] = {0.7f, 1.0f, 1.4f};
    Candidate best[2];  // [0] intra, [1] inter
    Candidate trial;
    trial.x = coeffs_.data();
    best[0].x = best[1].x = coeffs_.data();
    for (int f = 0; f < (forceIntra ? 1 : 2); f++) {
        trial.format = f == 0 ? kIntraFormat : kInterFormat;
        for (int flag = 0; flag < 2; flag++) {
            trial.flag = flag;
            for (float scale : kScales) {
                if (opt_.effort == 0 && scale != 1.0f) continue;
                float t[kBands];
                for (int i = 0; i < kBands; i++) t[i] = rms[i] * scale;
                chooseLevels(trial, t, noEmpty);
                if (evaluate(trial) && trial.betterThan(best[f])) best[f] = trial;
            }
        }
    }
    for (int f = 0; f < 2; f++) {
        if (!best[f].valid) continue;
        if (opt_.effort >= 1) searchLevels(best[f], rms);
        if (opt_.effort >= 2) searchSkips(best[f]);
    }
    Candidate* chosen = best[1].betterThan(best[0]) ? &best[1] : &best[0];
    info_.fallback = false;
    if (!chosen->valid) {
        // Flat levels at the signal's peak band level: valid whatever the input is.
        Candidate& safe = best[0];
        safe = Candidate{};
        safe.x = coeffs_.data();
        float peak = *std::max_element(rms, rms + kBands);
        float t[kBands];
        for (int i = 0; i < kBands; i++) t[i] = std::max(peak, kAmpFloor);
        chooseLevels(safe, t, noEmpty);
        if (!evaluate(safe)) {
            safe.code[0] = 60;
            for (int i = 1; i < kBands; i++) safe.code[i] = 7;
            evaluate(safe);
        }
        chosen = &safe;
        info_.fallback = true;
    }
    pack(*chosen, block);
    commit(*chosen);
    sinceIntra_ = (chosen->format & 4) ? 0 : sinceIntra_ + 1;
    blocks_++;
}

void ImcEncoder::safeBlock(uint8_t* block) {
    ImcEncoder enc;
    Candidate c;
    float zero[kCoeffs] = {};
    c.x = zero;
    c.code[0] = 60;
    for (int i = 1; i < kBands; i++) c.code[i] = 7;
    enc.evaluate(c);
    enc.pack(c, block);
}

}  // namespace vel
