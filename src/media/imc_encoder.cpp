#include "media/imc_encoder.h"

#include <algorithm>
#include <cmath>
#include <climits>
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
// A block whose squared coefficient error is below this is not searched further: the
// transform scales the error energy by 1024 over 256 output samples, so this is a mean
// squared error of 0.02, a quarter of what rounding the output to 16 bits adds anyway.
constexpr double kInaudibleError = 0.005;

float intraBandZero(int v0) {
    // The decoder's band 0 amplitudes, computed once with the decoder's expression.
    static const auto table = [] {
        std::array<float, 128> t{};
        for (int v = 0; v < 128; v++) t[v] = static_cast<float>(20000.0 / std::exp2(v * 0.18945));
        return t;
    }();
    return table[v0];
}

// log2 to about 1e-4: exponent plus a polynomial on the mantissa. Level choices round to
// steps of 0.83 in log2, so this decides like the exact logarithm except at exact ties.
float fastLog2(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const float e = static_cast<float>(static_cast<int>((bits >> 23) & 0xff) - 127);
    bits = (bits & 0x007fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);  // 1 <= m < 2
    const float t = m - 1.0f;
    // Minimax fit of log2(1 + t) on [0, 1).
    const float p = t * (1.4425449f + t * (-0.7181452f + t * (0.4575485f + t * (-0.2779042f + t * (0.1217970f +
                                                                                               t * -0.0258411f)))));
    return e + p;
}

// Nearest integer, halves away from zero (as lround) without the library call.
int roundToInt(float v) { return static_cast<int>(v >= 0 ? v + 0.5f : v - 0.5f); }

constexpr float kLog2Of20000 = 14.287712f;
constexpr float kMaxClimbLog2 = 15 * 0.830482f;  // 15 intra level steps of 10^(1/4)
constexpr float kLog2ToQuarterDecades = 4.0f * 0.30103f;  // 4 log10(x) = this * log2(x)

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
    float logTarget[kBands] = {};  // log2 of the targets (at least the amplitude floor)
    float reach[kBands] = {};      // intra: log2 targets raised to keep later bands in reach
    uint8_t empty[kBands] = {};
    // After chooseLevels from a band on: the symbols from that band up to here may differ from
    // the base's, the others are the base's.
    int codeEnd = kBands;

    BandLevels lv{};
    Allocation alloc{};
    CodedLayout layout{};
    int levelBits = 0;
    int sideBits = 0;
    int flagBits = 0;
    int cw[kCoeffs] = {};
    float rec[kCoeffs] = {};
    double err = 0;
    float bandErr[kBands] = {};  // per band, from estimate()
    double bandErrExact[kBands] = {};  // per band, from evaluate(), before rounding to float
    bool valid = false;
    bool fragile = false;

    // Takes what a level trial changes (symbols, targets, levels, allocation and the error
    // estimate) from `o`, a candidate of the same format, flag and band flags; the coded
    // layout and codewords are left (they are computed after the level search).
    void takeLevels(const Candidate& o) {
        std::memcpy(code, o.code, sizeof code);
        std::memcpy(target, o.target, sizeof target);
        std::memcpy(logTarget, o.logTarget, sizeof logTarget);
        std::memcpy(reach, o.reach, sizeof reach);
        std::memcpy(empty, o.empty, sizeof empty);
        lv = o.lv;
        alloc = o.alloc;
        levelBits = o.levelBits;
        sideBits = o.sideBits;
        flagBits = o.flagBits;
        err = o.err;
        std::memcpy(bandErr, o.bandErr, sizeof bandErr);
        valid = o.valid;
        fragile = o.fragile;
    }

    // Back to a new candidate's state as far as a fit reads it (see encode).
    void clearForFit() {
        std::memset(bandFlag, 0, sizeof bandFlag);
        std::memset(skip, 0, sizeof skip);
        valid = false;
        fragile = false;
    }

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

const std::array<float, ImcEncoder::kSamplesPerBlock>& ImcEncoder::reconstruction() const {
    if (reconDue_) {
        double before[2 * kSamplesPerBlock], now[2 * kSamplesPerBlock];
        mdctInverse(prevRec_.data(), before);
        mdctInverse(lastRec_.data(), now);
        for (int n = 0; n < kSamplesPerBlock; n++)
            recon_[n] = static_cast<float>(before[n + kSamplesPerBlock] + now[n]);
        reconDue_ = false;
    }
    return recon_;
}

void ImcEncoder::reset() {
    state_ = ChannelState{};
    frame_.fill(0.0f);
    prevRec_.fill(0.0f);
    lastRec_.fill(0.0f);
    recon_.fill(0.0f);
    reconDue_ = false;
    info_ = BlockInfo{};
    blocks_ = 0;
    sinceIntra_ = 0;
    intraDue_ = false;
}

void ImcEncoder::ErrorTable::clear() {
    for (auto& slot : amp) std::fill(std::begin(slot), std::end(slot), -1.0f);
    std::fill(std::begin(next), std::end(next), 0);
}

int ImcEncoder::slotFor(ErrorTable& t, int band, float amp) const {
    // Amplitudes reached through different chains of level steps differ in the last bits
    // only; their rows serve both.
    for (int s = 0; s < ErrorTable::kSlots; s++)
        if (std::fabs(t.amp[s][band] - amp) <= 1e-5f * amp) return s;
    const int s = t.next[band];
    t.next[band] = (s + 1) % ErrorTable::kSlots;
    t.amp[s][band] = amp;
    for (int len = 0; len <= 6; len++) t.sum[s][band][len] = -1.0f;
    return s;
}

float ImcEncoder::bandError(ErrorTable& t, int slot, int band, int len, float amp, int format) const {
    float& sum = t.sum[slot][band][len];
    if (sum < 0) {
        const int first = kBandTab[band], n = bandWidth(band);
        float* row = &t.e[slot][len][first];
        if (len == 0) {
            for (int j = 0; j < n; j++) row[j] = coeffs_[first + j] * coeffs_[first + j];
        } else {
            quantizationErrors(&coeffs_[first], n, len, format, false, amp, row);
        }
        sum = 0;
        for (int j = 0; j < n; j++) sum += row[j];
    }
    return sum;
}

bool ImcEncoder::bandLevel(const Candidate& best, Candidate& trial, int i) const {
    const int v = trial.code[i];
    BandLevels& lv = trial.lv;
    if (v == kEmptyLevel && !(i == 0 && (trial.format & 4))) {
        lv.width[i] = 0;
        return true;
    }
    lv.width[i] = bandWidth(i);
    if (!(trial.format & 4)) {
        lv.amp[i] = kExpTab[8 + v] * state_.oldFloor[i];
        lv.logAmp[i] = static_cast<float>((v - 7) * 0.83048 + state_.logLevel[i]);
    } else if (i == 0) {
        BandLevels full;
        if (!decodeLevels(trial.format, trial.code, state_, full)) return false;
        lv.amp[0] = full.amp[0];
        lv.logAmp[0] = full.logAmp[0];
    } else {
        // The running amplitude is that of the last coded band before this one.
        int k = i - 1;
        while (k > 0 && !best.lv.width[k]) k--;
        const int d = v < 17 ? v - 7 : (v <= 24 ? v - 32 : v - 16);
        lv.amp[i] = best.lv.amp[k] * kExpTab[15 + d];
        lv.logAmp[i] = static_cast<float>(best.lv.logAmp[k] + 0.83048 * d);
    }
    return lv.amp[i] <= static_cast<float>(INT_MAX);
}

double ImcEncoder::marginalErrorPerBit(const Candidate& best) const {
    // The average, over bands between 0 and 6 bits, of the error one bit per coefficient
    // is worth there (half the difference between one bit less and one bit more).
    ErrorTable& t = tables_[(best.format & 4) ? 0 : 1];
    double sum = 0;
    int n = 0;
    for (int i = 0; i < kBands - 1; i++) {
        const int b = best.alloc.bitsBand[i];
        if (!best.lv.width[i] || b <= 0 || b >= 6) continue;
        const float amp = best.lv.amp[i];
        const int slot = slotFor(t, i, amp);
        const double lower = bandError(t, slot, i, b - 1, amp, best.format);
        const double upper = bandError(t, slot, i, b + 1, amp, best.format);
        sum += (lower - upper) / (2.0 * bandWidth(i));
        n++;
    }
    return n ? sum / n : 0.0;
}

double ImcEncoder::bandErrorNow(const Candidate& best, int i) const {
    ErrorTable& t = tables_[(best.format & 4) ? 0 : 1];
    const float amp = best.lv.amp[i];
    return bandError(t, slotFor(t, i, amp), i, best.alloc.bitsBand[i], amp, best.format);
}

double ImcEncoder::levelChangeCost(const Candidate& best, const Candidate& trial, int i, double perBit,
                                   double eOld) const {
    ErrorTable& t = tables_[(best.format & 4) ? 0 : 1];
    const int width = bandWidth(i);
    // Symbols from band i on may differ (an intra block's later deltas follow the change).
    const int set = trial.format >> 1;
    int sideBits = (trial.lv.width[i] ? 1 : 0) - (best.lv.width[i] ? 1 : 0);
    for (int k = i; k < trial.codeEnd; k++) {
        if (trial.code[k] == best.code[k]) continue;
        const auto bits = [&](int v) {
            if (k == 0 && (trial.format & 4)) return 7;
            return kHuffmanLens[set][kCbSelect[set][k]][v < 17 ? v : 17] + (v >= 17 ? 4 : 0);
        };
        sideBits += bits(trial.code[k]) - bits(best.code[k]);
    }
    const int bOld = best.alloc.bitsBand[i];
    const float aOld = best.lv.amp[i];
    if (!trial.lv.width[i])  // emptied: its bits go to the others
        return bandError(t, slotFor(t, i, aOld), i, 0, aOld, best.format) - eOld + perBit * (sideBits - width * bOld);
    if (!best.lv.width[i]) {
        // Coded again after being empty: its priority comes from nothing, so no slope to
        // follow; take it as a band that gets one bit per coefficient.
        const float aNew = trial.lv.amp[i];
        const int sNew = slotFor(t, i, aNew);
        return bandError(t, sNew, i, 1, aNew, best.format) - eOld + perBit * (sideBits + width);
    }
    // Its priority 2L - log2(mask) moves with the level (its own energy is part of the mask),
    // and the allocation gives it about half that in bits per coefficient.
    const float aNew = trial.lv.amp[i];
    const double mask = best.alloc.mask[i];
    const double maskNew = mask + 0.01 * width * (double(aNew) * aNew - double(aOld) * aOld);
    if (!(mask > 0) || !(maskNew > 0)) return -1.0;  // no model: let the allocation decide
    const double dPrio = 2.0 * (trial.lv.logAmp[i] - best.lv.logAmp[i]) - fastLog2(static_cast<float>(maskNew / mask));
    const double bNew = std::clamp(bOld + dPrio / 2, 0.0, 6.0);
    const int lo = static_cast<int>(bNew);
    const int hi = std::min(lo + 1, 6);
    const int sNew = slotFor(t, i, aNew);
    const double f = bNew - lo;
    const double eNew = bandError(t, sNew, i, f < 0.5 ? lo : hi, aNew, best.format);  // at the nearer length
    return eNew - eOld + perBit * (sideBits + width * (bNew - bOld));
}

bool ImcEncoder::allocate(Candidate& c) const {
    c.valid = false;
    if (!decodeLevels(c.format, c.code, state_, c.lv)) return false;
    c.levelBits = imc::levelBits(c.format, c.code);
    c.flagBits = 0;
    for (int i = 0; i < kBands - 1; i++) c.flagBits += c.lv.width[i] ? 1 : 0;
    c.sideBits = kSideBitsFixed + c.levelBits + c.flagBits;
    if (c.sideBits >= kBlockBits) return false;
    return allocateBits(c.lv, c.format, c.flag, kBlockBits - c.sideBits, c.alloc, &maskLogs_[(c.format & 4) ? 0 : 1]);
}

bool ImcEncoder::estimate(Candidate& c) const {
    if (!allocate(c)) return false;
    if (c.sideBits + c.alloc.coeffBits > kBlockBits) return false;
    ErrorTable& t = tables_[(c.format & 4) ? 0 : 1];
    double err = 0;
    for (int i = 0; i < kBands; i++) {
        const float amp = c.lv.amp[i];
        if (!c.lv.width[i]) {
            // Empty band: a codeword length here is not read and decodes as codeword 0.
            for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
                const int len = c.alloc.cwLen[j];
                const float r = len ? dequantize(len, 0, c.format, false, amp) : 0.0f;
                err += double(coeffs_[j] - r) * (coeffs_[j] - r);
            }
            c.bandErr[i] = 0;
            continue;
        }
        const int slot = slotFor(t, i, amp);
        const int* len = &c.alloc.cwLen[kBandTab[i]];
        const int n = bandWidth(i);
        float band;
        // The allocation hands bits out (or takes them back) from a band's first coefficient
        // on, so its lengths run monotonically: the ends tell whether they are all equal.
        if (len[0] == len[n - 1]) {
            band = bandError(t, slot, i, len[0], amp, c.format);
        } else {  // the band that took the last odd bits: two lengths
            band = 0;
            for (int j = 0; j < n; j++) {
                bandError(t, slot, i, len[j], amp, c.format);
                band += t.e[slot][len[j]][kBandTab[i] + j];
            }
        }
        c.bandErr[i] = band;
        err += band;
    }
    c.err = err;
    c.fragile = c.alloc.fragile;
    c.valid = true;
    return true;
}

bool ImcEncoder::evaluate(Candidate& c, bool allocated, const Candidate* like) const {
    if (!allocated && !allocate(c)) return false;
    c.valid = false;
    if (!refineAllocation(c.alloc, c.lv, c.bandFlag, c.skip, c.layout)) return false;
    if (c.sideBits + c.layout.skipBits + c.layout.coeffBits > kBlockBits) return false;
    double err = 0;
    // A trial on `like`'s levels is better only below this error (betterThan); the sum only grows.
    const double bound = like ? like->err * (1.0 - 1e-9) : 0.0;
    const bool reuse = like && opt_.reuseBands;
    for (int i = 0; i < kBands; i++) {
        if (reuse && err >= bound) return false;
        const bool flagged = i < kBands - 1 && c.lv.width[i] && c.bandFlag[i];
        const float gain = c.layout.gain[i];
        const int first = kBandTab[i], n = bandWidth(i);
        // A band's codewords follow from its coefficients, lengths, reads, gain and whether it
        // is flagged (the quantiser set; its skipped coefficients have no length): where all of
        // these match, the band is coded exactly as in the block it was derived from. Its reads
        // follow from its lengths, its flag and whether the allocation codes it.
        const bool alike = like && flagged == (i < kBands - 1 && like->lv.width[i] && like->bandFlag[i]) &&
                           like->layout.gain[i] == gain && c.alloc.width[i] == like->alloc.width[i] &&
                           std::equal(&c.layout.cwLen[first], &c.layout.cwLen[first] + n, &like->layout.cwLen[first]);
        if (alike && reuse) {
            std::copy(&like->cw[first], &like->cw[first] + n, &c.cw[first]);
            std::copy(&like->rec[first], &like->rec[first] + n, &c.rec[first]);
            c.bandErr[i] = like->bandErr[i];
            c.bandErrExact[i] = like->bandErrExact[i];
            // An unflagged band copied adds its float error, as it always has (the block's error
            // must not move by a rounding); a flagged one adds what quantising it again would.
            err += flagged ? c.bandErrExact[i] : c.bandErr[i];
            continue;
        }
        double band = 0;
        for (int j = first; j < first + n; j++) {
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
            band += d * d;
        }
        c.bandErr[i] = static_cast<float>(band);
        c.bandErrExact[i] = band;
        err += alike && !flagged ? c.bandErr[i] : band;  // summed as where it is taken over
    }
    c.err = err;
    c.fragile = c.alloc.fragile;
    c.valid = true;
    return true;
}

void ImcEncoder::setTargets(Candidate& c, const float* target, const uint8_t* empty) const {
    std::memcpy(c.target, target, sizeof c.target);
    std::memcpy(c.empty, empty, sizeof c.empty);
    for (int i = 0; i < kBands; i++) c.logTarget[i] = fastLog2(std::max(target[i], kAmpFloor));
}

void ImcEncoder::computeReach(Candidate& c, int down) const {
    // Each coded band's level is at most 16 steps above the one before it: a band below a
    // much stronger one aims high enough that the stronger one stays within reach (with a
    // step to spare), or a strong band above quiet low bands is coded far below its level.
    float next = -1e30f;
    for (int i = kBands - 1; i > down; i--)
        if (!c.empty[i]) {
            next = c.reach[i];
            break;
        }
    for (int i = down; i >= 0; i--) {
        c.reach[i] = c.logTarget[i];
        if (c.empty[i] && i > 0) continue;
        c.reach[i] = std::max(c.reach[i], next - kMaxClimbLog2);
        next = c.reach[i];
    }
}

void ImcEncoder::chooseLevels(Candidate& c, int from, const Candidate* base) const {
    const uint8_t* empty = c.empty;
    if (c.format & 4) {
        const float* reach = c.reach;
        if (from > 0) {
            // `base` has the same targets and symbols except band `from` (and its reach above
            // `from`); the bands before `from` keep their symbols, so the decoder's running
            // amplitude there is base's last coded band before `from`.
            std::memcpy(c.reach, base->reach, sizeof c.reach);
            const float next = [&] {
                for (int i = from + 1; i < kBands; i++)
                    if (!empty[i]) return c.reach[i];
                return -1e30f;
            }();
            c.reach[from] = empty[from] ? c.logTarget[from] : std::max(c.logTarget[from], next - kMaxClimbLog2);
            int k = from - 1;
            while (k > 0 && !base->lv.width[k]) k--;
            chooseIntraFrom(c, reach, from, base->lv.amp[k], true);
            return;
        }
        c.codeEnd = kBands;
        computeReach(c, kBands - 1);
        const float la0 = reach[0];
        int v0 = roundToInt((kLog2Of20000 - la0) / 0.18945f);
        v0 = std::clamp(v0, 0, 127);
        if (v0 == kEmptyLevel) {
            // 16 would mark band 0 empty: take the neighbour closer in the log domain.
            const float lo = std::fabs(fastLog2(intraBandZero(15)) - la0);
            const float hi = std::fabs(fastLog2(intraBandZero(17)) - la0);
            v0 = lo <= hi ? 15 : 17;
        }
        c.code[0] = v0;
        chooseIntraFrom(c, reach, 1, intraBandZero(v0), false);
    } else {
        c.codeEnd = from > 0 ? std::min(from + 2, kBands) : kBands;  // an emptied band hands on
        for (int i = from; i < kBands; i++) {
            if (empty[i]) {
                c.code[i] = kEmptyLevel;
                continue;
            }
            const int d = roundToInt(kLog2ToQuarterDecades * (c.logTarget[i] - logFloor_[i]));
            c.code[i] = std::clamp(d, -7, 8) + 7;
            if (from > 0) return;  // inter symbols are independent: only band `from` changed
        }
    }
}

void ImcEncoder::chooseIntraFrom(Candidate& c, const float* logTarget, int from, float tmp, bool rest) const {
    const uint8_t* empty = c.empty;
    // log2 of each level step, so that the running amplitude's log follows without a call.
    static const auto stepLog = [] {
        std::array<float, 32> t{};
        for (int d = 0; d < 32; d++) t[d] = std::log2(kExpTab[d]);
        return t;
    }();
    // c.code holds the symbols before the change; once the new running amplitude meets the
    // old one again (a later band's delta made up for the change) the rest stays as it was.
    float logTmp = fastLog2(tmp);
    float logOld = logTmp;
    c.codeEnd = kBands;
    for (int i = from; i < kBands; i++) {
        const int old = c.code[i];
        if (old != kEmptyLevel) logOld += stepLog[15 + (old < 17 ? old - 7 : (old <= 24 ? old - 32 : old - 16))];
        if (empty[i]) {
            c.code[i] = kEmptyLevel;
            continue;
        }
        const int d = std::clamp(roundToInt(kLog2ToQuarterDecades * (logTarget[i] - logTmp)), -15, 16);
        c.code[i] = intraCodeForStep(d);
        logTmp += stepLog[15 + d];
        if (i > from && !empty[i] && old != kEmptyLevel && std::fabs(logTmp - logOld) < 1e-3f && rest) {
            c.codeEnd = i + 1;
            return;
        }
    }
}

void ImcEncoder::searchLevels(Candidate& best, const float* rms) const {
    float peak = 0;
    for (int i = 0; i < kBands; i++) peak = std::max(peak, rms[i]);
    Candidate trial = best;  // format, flag and (unflagged) bands as the best
    constexpr int kPasses = 3;  // screen-and-verify rounds at most
    constexpr int kBatch = 12;  // promising moves of different bands tried together
    // Allocations run per round for single moves, best predicted first: one in the first round
    // (where the joint trial takes most of what the block gains), two in the later ones.
    constexpr int kVerify[kPasses] = {1, 2, 2};
    // One change of one band: its new target and empty mark, and its predicted cost.
    struct Move {
        int band;
        float target;
        uint8_t empty;
        double cost;
    };
    // The trial for a move applied to the current best; false when the symbols stay the same.
    // (The trial's targets, empty marks and symbols start as the best's: `sync` makes them
    // so, and `unapply` undoes one move on them.)
    const auto sync = [&] {
        std::memcpy(trial.target, best.target, sizeof trial.target);
        std::memcpy(trial.logTarget, best.logTarget, sizeof trial.logTarget);
        std::memcpy(trial.empty, best.empty, sizeof trial.empty);
        std::memcpy(trial.code, best.code, sizeof trial.code);
    };
    const auto unapply = [&](int band) {
        trial.target[band] = best.target[band];
        trial.logTarget[band] = best.logTarget[band];
        trial.empty[band] = best.empty[band];
        std::copy(best.code + band, best.code + trial.codeEnd, trial.code + band);
    };
    const auto applySynced = [&](const Move& m) {
        const float logTarget = fastLog2(std::max(m.target, kAmpFloor));
        trial.target[m.band] = m.target;
        trial.logTarget[m.band] = logTarget;
        trial.empty[m.band] = m.empty;
        chooseLevels(trial, m.band, &best);
        if (!std::equal(trial.code + m.band, trial.code + trial.codeEnd, best.code + m.band)) return true;
        best.target[m.band] = m.target;  // same symbols: keep the target
        best.logTarget[m.band] = logTarget;
        best.empty[m.band] = m.empty;
        if (best.format & 4) {
            std::memcpy(best.reach, trial.reach, sizeof best.reach);
            computeReach(best, m.band - 1);
        }
        return false;
    };
    const auto apply = [&](const Move& m) {
        sync();
        return applySynced(m);
    };
    // A band whose level and bits are as when it was last screened without a promising
    // move is not screened again (its prediction would be the same).
    struct Seen {
        int code = -1, bits = -1;
    } seen[kBands];
    for (int pass = 0; pass < kPasses; pass++) {
        // Every band a level up, a level down or (quiet bands) empty, each screened by its
        // predicted cost against the block as it stands; then the allocation runs for the
        // most promising moves only, each applied to the best block found so far.
        const double errBefore = best.err;
        const double perBit = marginalErrorPerBit(best);
        Move moves[3 * kBands];
        int n = 0;
        sync();
        for (int i = 0; i < kBands - 1; i++) {
            const bool intraBase = (best.format & 4) && i == 0;
            const float step = intraBase ? 1.14035f : kQuarterDecade;  // 2^0.18945 for band 0
            if (seen[i].code == best.code[i] && seen[i].bits == best.alloc.bitsBand[i]) continue;
            seen[i] = {best.code[i], best.alloc.bitsBand[i]};
            double eOld = -1;  // the band's error as it stands, when first needed
            for (int dir = 0; dir < 3; dir++) {
                if (dir == 2 && (intraBase || rms[i] > 0.1f * peak || best.empty[i])) continue;
                Move m{i, dir == 0 ? best.target[i] * step : (dir == 1 ? best.target[i] / step : best.target[i]),
                       static_cast<uint8_t>(dir == 2), 0};
                const bool changes = applySynced(m) && bandLevel(best, trial, i);
                if (changes) {
                    if (eOld < 0) eOld = bandErrorNow(best, i);
                    m.cost = levelChangeCost(best, trial, i, perBit, eOld);
                }
                unapply(i);
                if (!changes) continue;
                moves[n++] = m;
                if (m.cost < 0) seen[i].code = -1;  // promising: look again next round
            }
        }
        // In order of predicted cost: all promising moves (the joint trial takes them), and
        // a few of the others (single trials take them when few promising ones are left).
        const auto cheaper = [](const Move& a, const Move& b) { return a.cost < b.cost; };
        Move* const promising = std::partition(moves, moves + n, [](const Move& m) { return m.cost < 0; });
        std::sort(moves, promising, cheaper);
        std::partial_sort(promising, promising + std::min<int>(8, static_cast<int>(moves + n - promising)), moves + n,
                          cheaper);
        bool improved = false;
        uint32_t changed = 0;  // bands already moved in this pass
        // First all promising moves of different bands at once: where they hardly interact
        // (strongly tonal blocks, many quiet bands to empty) one allocation takes them all,
        // where one single move after the other would take a round each.
        {
            uint32_t bands = 0;
            int taken = 0;
            std::memcpy(trial.target, best.target, sizeof trial.target);
            std::memcpy(trial.logTarget, best.logTarget, sizeof trial.logTarget);
            std::memcpy(trial.empty, best.empty, sizeof trial.empty);
            for (int k = 0; k < n && moves[k].cost < 0 && taken < kBatch; k++) {
                const Move& m = moves[k];
                if (bands & (1u << m.band)) continue;
                bands |= 1u << m.band;
                trial.target[m.band] = m.target;
                trial.logTarget[m.band] = fastLog2(std::max(m.target, kAmpFloor));
                trial.empty[m.band] = m.empty;
                taken++;
            }
            if (taken >= 2) {
                chooseLevels(trial);
                if (std::memcmp(trial.code, best.code, sizeof trial.code) != 0 && estimate(trial) &&
                    trial.betterThan(best)) {
                    best.takeLevels(trial);
                    improved = true;
                    changed = bands;
                }
            }
        }
        for (int k = 0, tried = 0; k < n && tried < kVerify[pass]; k++) {
            const Move& m = moves[k];
            if (changed & (1u << m.band)) continue;
            if (!apply(m)) continue;
            tried++;
            if (estimate(trial) && trial.betterThan(best)) {
                best.takeLevels(trial);
                if (best.format & 4) computeReach(best, m.band - 1);  // the bands below follow
                improved = true;
                changed |= 1u << m.band;
            }
        }
        if (!improved) break;
        // A third round only after a second that still paid (5% less error, 0.2 dB): where
        // the second gained less, the third gained less still, for a round's full cost.
        if (pass >= 1 && best.err > errBefore * 0.95) break;
    }
}

void ImcEncoder::searchSkips(Candidate& result) const {
    // (Thresholds of 0.55 and 1.05 between these won a block about as rarely as they changed
    // its error: not tried.)
    static const float kThresholds[] = {0.3f, 0.8f, 1.3f};
    // Two candidates that trade places when a trial wins (instead of copying the winner).
    Candidate other = result;
    Candidate* best = &result;
    Candidate* trial = &other;
    for (int i = 0; i < kBands - 1; i++) {
        if (!best->lv.width[i] || best->alloc.bitsBand[i] > 3 || best->alloc.bitsBand[i] == 0) continue;
        // Skip flags are coded in pairs where the band has fewer bits than 1.5 per
        // coefficient. Decoders differ on a band of odd width with exactly 1.5 * width
        // rounded down (some round the threshold down first): such a band is never flagged.
        int sumLen = 0;
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) sumLen += best->alloc.cwLen[j];
        if (bandWidth(i) % 2 && sumLen == bandWidth(i) * 3 / 2) continue;
        const bool pairs = bandWidth(i) * 1.5 > sumLen;
        // Bits the skips of this band free beyond their flags.
        const auto bandFreed = [&](const uint8_t* skip) {
            int freed = -skipFlagBits(i, pairs, skip + kBandTab[i]);
            for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) freed += skip[j] ? best->alloc.cwLen[j] : 0;
            return freed;
        };
        uint8_t lastSkip[16] = {};
        bool tried = false;
        for (float tau : kThresholds) {
            if (!pairs && tau > 1.0f) break;  // the highest pays only where flags go in pairs
            // trial equals best but for this band's flags (its codewords are recomputed).
            trial->bandFlag[i] = 1;
            int count = 0;
            for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
                trial->skip[j] = std::fabs(best->x[j]) < tau * best->lv.amp[i] ? 1 : 0;
                count += trial->skip[j];
            }
            if (count == 0) continue;
            if (tried && std::memcmp(lastSkip, trial->skip + kBandTab[i], bandWidth(i)) == 0) continue;
            std::memcpy(lastSkip, trial->skip + kBandTab[i], bandWidth(i));
            tried = true;
            // A decoder refuses skips whose flags take more bits than all skips free.
            const int othersFreed = best->layout.freedBits - (best->bandFlag[i] ? bandFreed(best->skip) : 0);
            if (othersFreed + bandFreed(trial->skip) < 0) continue;
            if (evaluate(*trial, true, best) && trial->betterThan(*best)) {  // same levels: same allocation
                std::swap(best, trial);  // the band's flags are set again below
                continue;
            }
            trial->bandFlag[i] = best->bandFlag[i];
            std::copy(best->skip + kBandTab[i], best->skip + kBandTab[i + 1], trial->skip + kBandTab[i]);
        }
        trial->bandFlag[i] = best->bandFlag[i];
        std::copy(best->skip + kBandTab[i], best->skip + kBandTab[i + 1], trial->skip + kBandTab[i]);
    }
    if (best != &result) result = *best;
}

void ImcEncoder::pack(const Candidate& c, uint8_t* block) const {
    packBlock(c.format, c.flag, c.code, c.lv, c.bandFlag, c.skip, c.layout, c.cw, block);
}

void ImcEncoder::commit(const Candidate& c) {
    advanceState(c.lv, state_);
    prevRec_ = lastRec_;
    std::copy(c.rec, c.rec + kSamplesPerBlock, lastRec_.begin());
    reconDue_ = true;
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
    for (ErrorTable& t : tables_) t.clear();
    for (int i = 0; i < kBands; i++) logFloor_[i] = fastLog2(state_.oldFloor[i]);

    float rms[kBands];
    double energy = 0;
    for (int i = 0; i < kBands; i++) {
        double s = 0;
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) s += double(coeffs_[j]) * coeffs_[j];
        rms[i] = static_cast<float>(std::sqrt(s / bandWidth(i)));
        energy += s;
    }
    // Silence (or close to it): the first valid fit is already below the rounding noise.
    const bool silent = energy < kInaudibleError;
    const bool forceIntra = blocks_ == 0 || intraDue_ || sinceIntra_ + 1 >= opt_.intraInterval;
    intraDue_ = false;
    const uint8_t noEmpty[kBands] = {};

    // First fits, levels at the bands' RMS: both formats (unless intra is due) with flag 0;
    // flag 1 only for a format flag 0 could not code. Flag 1 won about one block in ten, and
    // taking flag 0 there changed the clips' quality by less than 0.03 dB either way.
    // The candidates are kept from block to block (zeroing some 30 KB a block showed in the
    // profile): every field a fit reads is written first, except the skip flags and the
    // validity, which start as in a new candidate. A fit is made in place: a format is fitted
    // again only where its fit is not valid.
    thread_local Candidate kept[2];
    Candidate* const best = kept;  // [0] intra, [1] inter
    for (Candidate& c : kept) c.clearForFit();
    const int formats = forceIntra ? 1 : 2;
    bool fitted = false;
    const auto fit = [&](int f, int flag) {
        Candidate& c = best[f];
        c.x = coeffs_.data();
        setTargets(c, rms, noEmpty);
        c.format = f == 0 ? kIntraFormat : kInterFormat;
        c.flag = flag;
        chooseLevels(c);
        estimate(c);  // c.valid tells whether it fits
        fitted = silent && c.valid && c.err < kInaudibleError;
    };
    for (int f = 0; f < formats && !fitted; f++) fit(f, 0);
    for (int f = 0; f < formats && !fitted; f++)
        if (!best[f].valid) fit(f, 1);
    // Only the better format of the first fits is searched further.
    if (best[0].valid && best[1].valid) (best[1].betterThan(best[0]) ? best[0] : best[1]).valid = false;
    for (int f = 0; f < 2; f++) {
        if (!best[f].valid) continue;
        const bool inaudible = best[f].err < kInaudibleError;  // silence, or close to it
        if (opt_.effort >= 1 && !inaudible) searchLevels(best[f], rms);
        // The estimate is exact for these blocks; the codewords come from the full pass.
        if (!evaluate(best[f], true)) continue;
        if (opt_.effort >= 2 && !inaudible) searchSkips(best[f]);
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
        setTargets(safe, t, noEmpty);
        chooseLevels(safe);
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
