// Decoder-exact arithmetic of the IMC format. Every expression keeps the operand types and
// the operation order of the reference decoder (float storage, double where a double
// constant enters), so that the bit allocation computed here is the one every decoder
// computes. Compiled with -ffp-contract=off -fno-fast-math (see CMakeLists.txt).
#include "media/imc_alloc.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vel::imc {
namespace {

// Distance below which a truncation or a priority choice counts as a near tie.
constexpr float kTieMargin = 2e-4f;
constexpr float kTruncMargin = 2e-4f;

float clipf(float a, float lo, float hi) { return a < lo ? lo : (a > hi ? hi : a); }

// Masking threshold per band (the spread of every band's energy over its neighbours).
void maskingCurve(const BandLevels& lv, float base[kBands], float mask[kBands]) {
    float workT1[kBands];
    float workT2[kBands];
    float workT3[kBands];
    const float snrLimit = 1.e-30f;
    float accum = 0.0f;
    int i, c;

    for (i = 0; i < kBands; i++) {
        mask[i] = workT2[i] = 0.0f;
        if (lv.width[i]) {
            workT1[i] = lv.amp[i] * lv.amp[i];
            // Twice the log of the amplitude is the log of its square, so base is on the same
            // scale as the log2 of the mask that allocateBits subtracts from it.
            base[i] = static_cast<float>(2.0 * lv.logAmp[i]);
        } else {
            workT1[i] = 0.0f;
            // An empty band gets a base so low that its priority stays far below that of bands
            // with content, and the water-filling clips it to 0 bits.
            base[i] = -30000.0f;
        }
        workT3[i] = static_cast<float>(static_cast<float>(lv.width[i]) * workT1[i] * 0.01);
        // Energies this small become exactly zero, so a mask that receives nothing else is 0.
        // allocateBits tests for that before it takes the logarithm.
        if (workT3[i] <= snrLimit) workT3[i] = 0.0f;
    }

    // Spread towards higher bands. Band i adds its full energy to itself and to the bands below
    // kCyclTab[i], then leaves the same energy in workT2 at the last of them. The next loop picks
    // these seeds up and carries them on in one running sum, weakened by one weight per band step,
    // so there is no need to visit every pair of bands.
    for (i = 0; i < kBands; i++) {
        for (c = i; c < kCyclTab[i]; c++) mask[c] = mask[c] + workT3[i];
        workT2[c - 1] = workT2[c - 1] + workT3[i];
    }
    for (i = 1; i < kBands; i++) {
        accum = (workT2[i - 1] + accum) * kWeights1[i - 1];
        mask[i] += accum;
    }
    // workT2 still holds the seeds of the upward pass and must be cleared before the downward pass
    // uses it.
    for (i = 0; i < kBands; i++) workT2[i] = 0.0f;
    // Spread towards lower bands, built the same way. It starts at i - 1 because the upward pass
    // has already added band i's energy to its own mask.
    for (i = 0; i < kBands; i++) {
        for (c = i - 1; c > kCyclTab2[i]; c--) mask[c] += workT3[i];
        workT2[c + 1] += workT3[i];
    }
    accum = 0.0f;
    for (i = kBands - 2; i >= 0; i--) {
        accum = (workT2[i + 1] + accum) * kWeights2[i];
        mask[i] += accum;
    }
}

// One round of the water-filling: every band from `start` on gets trunc(clip(P/2 - level
// + 0.5, 0, 6)) bits per coefficient. Sums the bits (`summer`) and the widths of the bands
// that get any (`iacc`); true when a truncation landed within kTruncMargin of a whole number.
bool waterLevelScalar(const double halfPrio[kBands], const int width[kBands], int start, double level,
                      int bitsBand[kBands], int& summer, int& iacc) {
    // Gathers near ties without branching. A raw value of 2.9999 truncates to 2 but lies 0.0001
    // from 3, so a tiny difference in arithmetic could change the bit count. Only 1 to 6 matter as
    // boundaries: values near 0 give 0 bits on either side, which is why raw must exceed 0.5.
    int nearTie = 0;
    for (int j = start; j < kBands; j++) {
        const float raw = static_cast<float>(halfPrio[j] - level + 0.5);
        const float v = clipf(raw, 0, 6);
        const float nearest = static_cast<float>(static_cast<int>(v + 0.5f));
        nearTie |= (raw > 0.5f) & (raw < 6.5f) & (std::fabs(raw - nearest) < kTruncMargin);
        const int cwlen = static_cast<int>(v);
        bitsBand[j] = cwlen;
        summer += width[j] * cwlen;
        iacc += cwlen > 0 ? width[j] : 0;
    }
    return nearTie != 0;
}

#if defined(__SSE2__)
// The same four bands at a time: the same double subtraction and addition, the same
// rounding to float, clip and truncation, so every band gets the same bits.
bool waterLevel(const double halfPrio[kBands], const int width[kBands], int start, double level,
                int bitsBand[kBands], int& summer, int& iacc) {
    // The loop below loads and stores four bands at a time and must end exactly at kBands, so a
    // start that is not a multiple of four goes to the scalar form. allocateBits passes 0 or 4.
    if (start % 4) return waterLevelScalar(halfPrio, width, start, level, bitsBand, summer, iacc);
    const __m128d lv = _mm_set1_pd(level), half = _mm_set1_pd(0.5);
    const __m128 zero = _mm_setzero_ps(), six = _mm_set1_ps(6.0f), halfF = _mm_set1_ps(0.5f);
    const __m128 sixHalf = _mm_set1_ps(6.5f), margin = _mm_set1_ps(kTruncMargin);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128i bits = _mm_setzero_si128(), used = _mm_setzero_si128();
    __m128 tie = _mm_setzero_ps();
    for (int j = start; j < kBands; j += 4) {
        const __m128d lo = _mm_add_pd(_mm_sub_pd(_mm_loadu_pd(halfPrio + j), lv), half);
        const __m128d hi = _mm_add_pd(_mm_sub_pd(_mm_loadu_pd(halfPrio + j + 2), lv), half);
        const __m128 raw = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
        const __m128 v = _mm_min_ps(_mm_max_ps(raw, zero), six);
        const __m128i cw = _mm_cvttps_epi32(v);
        const __m128 nearest = _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_add_ps(v, halfF)));
        const __m128 close = _mm_cmplt_ps(_mm_and_ps(_mm_sub_ps(raw, nearest), absMask), margin);
        tie = _mm_or_ps(tie, _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(raw, halfF), _mm_cmplt_ps(raw, sixHalf)), close));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bitsBand + j), cw);
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(width + j));
        // width (<= 16) times bits (<= 6) fits 16 bits: multiply the low halves.
        bits = _mm_add_epi32(bits, _mm_mullo_epi16(w, cw));
        // The comparison yields all ones for a band that got bits and zero otherwise, so the AND
        // keeps the width or drops it, as the conditional does in the scalar form.
        used = _mm_add_epi32(used, _mm_and_si128(_mm_cmpgt_epi32(cw, _mm_setzero_si128()), w));
    }
    alignas(16) int b[4], u[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), bits);
    _mm_store_si128(reinterpret_cast<__m128i*>(u), used);
    summer += b[0] + b[1] + b[2] + b[3];
    iacc += u[0] + u[1] + u[2] + u[3];
    return _mm_movemask_ps(tie) != 0;
}
#else
bool waterLevel(const double halfPrio[kBands], const int width[kBands], int start, double level,
                int bitsBand[kBands], int& summer, int& iacc) {
    return waterLevelScalar(halfPrio, width, start, level, bitsBand, summer, iacc);
}
#endif

// Hands `extra` bits back to kept coefficients below 6 bits, highest priority first.
void handBackBits(const float priority[kBands], int bitsBand[kBands], const uint8_t skipped[kCoeffs],
                  int cwLen[kCoeffs], int extra) {
    float workT[kBands];
    // A band's key is its priority less 2 for every bit it already has, so a band that wins a
    // round drops by 2 and lets others catch up. Bands at 6 bits are parked at -1e20. When a
    // search finds nothing above that value every band is full, the loop ends and the rest of
    // `extra` stays unspent. A round may correct nothing if all coefficients of the band are
    // skipped, but its bit count still rises, so the loop moves on.
    int corrected = 0;
    float highest = 0.0f;
    int found = 0;
    for (int i = 0; i < kBands; i++)
        workT[i] = bitsBand[i] == 6 ? -1.e20f
                                    : static_cast<float>(bitsBand[i] * -2 + priority[i] - 0.415);
    for (int guard = 0; corrected < extra && guard < 4 * kBands * 8; guard++) {
        if (highest <= -1.e20f) break;
        highest = -1.e20f;
        for (int i = 0; i < kBands; i++) {
            if (workT[i] > highest) {
                highest = workT[i];
                found = i;
            }
        }
        if (highest > -1.e20f) {
            workT[found] = static_cast<float>(workT[found] - 2.0);
            if (++bitsBand[found] == 6) workT[found] = -1.e20f;
            for (int j = kBandTab[found]; j < kBandTab[found + 1] && corrected < extra; j++) {
                if (!skipped[j] && cwLen[j] < 6) {
                    cwLen[j]++;
                    corrected++;
                }
            }
        }
    }
}

}  // namespace

// Rebuilds amplitude and log level for every band. With format bit value 4 the frame stands alone:
// band 0 is absolute and each later band is a step from the last non-empty one. Without it, each
// band is a step from the same band in `prev`. Returns false for an amplitude out of range, with
// `out` already written.
bool decodeLevels(int formatCode, const int code[kBands], const ChannelState& prev, BandLevels& out) {
    if (formatCode & 4) {
        // Band 0's 128 possible amplitudes and their log2f, computed once by the same expressions.
        struct BandZero {
            float amp[128], log[128];
            BandZero() {
                for (int v = 0; v < 128; v++) {
                    amp[v] = static_cast<float>(20000.0 / std::exp2(v * 0.18945));
                    log[v] = std::log2(amp[v]);
                }
            }
        };
        static const BandZero zero;
        const int v0 = code[0] & 127;
        out.amp[0] = zero.amp[v0];
        out.logAmp[0] = zero.log[v0];
        // The running amplitude and its log advance side by side, each with its own rounding, and
        // the log is not recomputed from the amplitude. An empty band leaves both alone, so the
        // next band steps from the last non-empty one.
        float tmp = out.amp[0];
        float tmp2 = out.logAmp[0];
        for (int i = 1; i < kBands; i++) {
            int level = code[i];
            if (level == kEmptyLevel) {
                out.amp[i] = 1.0f;
                out.logAmp[i] = 0.0f;
            } else {
                // Maps the code to a signed step. Code 10 gives +3, code 20 gives -12 and code 30
                // gives +14. For code 20 the amplitude is multiplied by kExpTab[3] and the log
                // level falls by 12 * 0.83048, about 9.97.
                if (level < 17)
                    level -= 7;
                else if (level <= 24)
                    level -= 32;
                else
                    level -= 16;
                tmp *= kExpTab[15 + level];
                tmp2 = static_cast<float>(tmp2 + 0.83048 * level);
                out.amp[i] = tmp;
                out.logAmp[i] = tmp2;
            }
        }
    } else {
        for (int i = 0; i < kBands; i++) {
            out.logAmp[i] = prev.logLevel[i];
            // Codes below 16 step by code - 7, which reaches the same table entry as above: 8 +
            // code equals 15 + (code - 7). Code 7 leaves the log level as it was. Codes from 16 on
            // keep the previous amplitude and level.
            if (code[i] < 16) {
                out.amp[i] = kExpTab[8 + code[i]] * prev.oldFloor[i];
                out.logAmp[i] = static_cast<float>((code[i] - 7) * 0.83048 + prev.logLevel[i]);
            } else {
                out.amp[i] = prev.oldFloor[i];
            }
        }
    }
    for (int i = 0; i < kBands; i++) {
        out.width[i] = code[i] == kEmptyLevel ? 0 : bandWidth(i);
        // Written as a negated comparison so that a NaN amplitude is refused as well as one that
        // is too large.
        if (!(out.amp[i] <= static_cast<float>(INT_MAX))) return false;
    }
    return true;
}

// Makes these levels the base for the next frame whose levels are coded as differences. Empty
// bands are stored too, with the values decodeLevels gave them.
void advanceState(const BandLevels& lv, ChannelState& st) {
    for (int i = 0; i < kBands; i++) {
        st.oldFloor[i] = lv.amp[i];
        st.logLevel[i] = lv.logAmp[i];
    }
}

// Shares freeBits among the coefficients in three stages: a priority per band from its level over
// the mask, a water level searched until the total is within 8 bits of the budget, then single
// bits added or removed. Returns false when no allocation can be formed, and `out` may then be
// partly filled. `fragile` reports that some decision fell so close to its threshold that slightly
// different arithmetic could decide otherwise; the result is still returned.
bool allocateBits(const BandLevels& lv, int formatCode, int flag, int freeBits, Allocation& out,
                  MaskLogCache* cache) {
    const float limit = -1.e20f;
    float base[kBands];
    float mask[kBands];
    float* prio = out.priority;
    int* width = out.width;
    bool fragile = false;
    std::memcpy(width, lv.width, sizeof lv.width);
    maskingCurve(lv, base, mask);
    std::memcpy(out.mask, mask, sizeof mask);

    float highest = 0.0f;
    for (int i = 0; i < kBands; i++) highest = highest > lv.amp[i] ? highest : lv.amp[i];
    for (int i = 0; i < kBands - 1; i++) {
        if (mask[i] <= 0) return false;
        float logMask;
        if (cache && cache->mask[i] == mask[i]) {
            logMask = cache->log[i];  // the same input gives the same log2f
        } else {
            logMask = std::log2(mask[i]);
            if (cache) cache->mask[i] = mask[i], cache->log[i] = logMask;
        }
        prio[i] = base[i] - logMask;
    }
    // The last band takes no part in the allocation: it gets the lowest priority here and its
    // width is zeroed further down, in the copy held by `out` and not in lv.
    prio[kBands - 1] = limit;
    highest = static_cast<float>(highest * 0.25);

    for (int i = 0; i < kBands; i++) {
        int full = bandWidth(i);
        // Sorts the band by how much of its full width is in use. For a full width of 16, 16 gives
        // 0, 12 gives 1 and 8 or less gives 2, the last test overriding the one before. A width
        // above the full one matches none and fails.
        int indx = -1;
        if (full == width[i]) indx = 0;
        if (full > width[i]) indx = 1;
        if (full / 2 >= width[i]) indx = 2;
        if (indx == -1) return false;
        float a = lv.amp[i];
        // The table choice below switches where the amplitude crosses a quarter of the highest
        // one. Being close to that point without being equal could fall on either side elsewhere.
        if (a != highest && std::fabs(a - highest) < 1e-6f * highest) fragile = true;
        // The index joins width class, quietness and flag. Class 2, an amplitude below the limit
        // and flag 1 give (2 * 2 + 1) * 2 + 1 = 11.
        prio[i] += kXTab[(indx * 2 + (a < highest)) * 2 + flag];
    }
    // Format bit value 2 leaves the first four bands out: they are not averaged, get no
    // water-filling and have their codeword lengths cleared.
    const int start = (formatCode & 2) ? 4 : 0;
    if (formatCode & 2) prio[0] = prio[1] = prio[2] = prio[3] = limit;

    int iacc = 0;
    float summa = 0.0f;
    for (int i = start; i < kBands - 1; i++) {
        iacc += width[i];
        summa += width[i] * prio[i];
    }
    if (!iacc) return false;
    width[kBands - 1] = 0;
    // First guess of the level: the width-weighted mean of half the priority, less the bits
    // available per coefficient. With 100 coefficients of priority 6 and 200 free bits it is (300
    // - 200) / 100 = 1, and each coefficient then gets 3 - 1 = 2 bits.
    summa = static_cast<float>((summa * 0.5 - freeBits) / iacc);

    int* bitsBand = out.bitsBand;
    for (int i = 0; i < kBands; i++) bitsBand[i] = 0;
    // prio * 0.5 in double is exact, so it is taken once; the rest keeps the decoder's order.
    double halfPrio[kBands];
    for (int j = 0; j < kBands; j++) halfPrio[j] = prio[j] * 0.5;
    int summer = 0;
    int t1 = 0, t2 = 1;
    // Moves the level by the surplus or shortage per coefficient that has bits. t2 is the
    // direction and t1 counts its reversals; each reversal enlarges the divisor, which damps
    // swinging around the budget. With 40 bits too many over 100 coefficients the level rises by
    // 0.4, or by 0.2 after one reversal. The first round sets the direction and counts no
    // reversal.
    for (int i = 0; i < kBands / 2; i++) {
        int rres = summer - freeBits;
        if (rres >= -8 && rres <= 8) break;
        summer = 0;
        iacc = 0;
        if (waterLevel(halfPrio, width, start, summa, bitsBand, summer, iacc)) fragile = true;
        int flg = t2;
        t2 = 1;
        if (freeBits < summer) t2 = -1;
        if (i == 0) flg = t2;
        if (flg != t2) t1++;
        if (iacc == 0) return false;  // the reference would divide by zero here
        summa = static_cast<float>(summer - freeBits) / ((t1 + 1) * iacc) + summa;
    }

    int* cwLen = out.cwLen;
    for (int j = 0; j < kBandTab[start]; j++) cwLen[j] = 0;
    for (int i = start; i < kBands; i++) std::fill(cwLen + kBandTab[i], cwLen + kBandTab[i + 1], bitsBand[i]);

    float workT[kBands];
    // Too few bits spent: add them to the band with the highest key, found as in handBackBits.
    // This stage stops exactly at freeBits or below it, so the removing stage further down never
    // undoes its work.
    if (freeBits > summer) {
        for (int i = 0; i < kBands; i++)
            workT[i] = bitsBand[i] == 6 ? -1.e20f
                                        : static_cast<float>(bitsBand[i] * -2 + prio[i] - 0.415);
        highest = 0.0f;
        int guard = 0;
        do {
            if (highest <= -1.e20f) break;
            if (++guard > kBands * 8) return false;
            int found = 0;
            float second = -1.e20f;
            highest = -1.e20f;
            for (int i = 0; i < kBands; i++) {
                if (workT[i] > highest) {
                    second = highest;
                    highest = workT[i];
                    found = i;
                } else if (workT[i] > second) {
                    second = workT[i];
                }
            }
            if (highest > -1.e20f) {
                // The runner-up would have won under slightly different rounding, so a gap this
                // small marks the result fragile. Bands parked as full are not counted as rivals.
                if (second > -1.e19f && highest - second < kTieMargin) fragile = true;
                workT[found] = static_cast<float>(workT[found] - 2.0);
                if (++bitsBand[found] == 6) workT[found] = -1.e20f;
                // The last winner may get bits for only part of its coefficients. With 5 bits left
                // and a band of 8, the first five grow by one while bitsBand counts the whole band
                // as raised, so cwLen and bitsBand can differ from here on.
                for (int j = kBandTab[found]; j < kBandTab[found + 1] && freeBits > summer; j++) {
                    cwLen[j]++;
                    summer++;
                }
            }
        } while (freeBits > summer);
    }
    // Too many bits spent: take them from the band with the lowest key. Each bit removed raises
    // the key by 2, making the band dearer to rob again. Bands without bits sit at 1e20, above the
    // starting value of `lowest`, so they are never chosen.
    if (freeBits < summer) {
        for (int i = 0; i < kBands; i++)
            workT[i] = bitsBand[i] ? static_cast<float>(bitsBand[i] * -2 + prio[i] + 1.585) : 1.e20f;
        if (formatCode & 2) workT[0] = workT[1] = workT[2] = workT[3] = 1.e20f;
        int guard = 0;
        while (freeBits < summer) {
            if (++guard > kBands * 8) return false;
            float lowest = 1.e10f;
            float second = 1.e10f;
            int low = 0;
            for (int i = 0; i < kBands; i++) {
                if (workT[i] < lowest) {
                    second = lowest;
                    lowest = workT[i];
                    low = i;
                } else if (workT[i] < second) {
                    second = workT[i];
                }
            }
            if (lowest >= 1.e10f) return false;  // nothing left to take bits from
            if (second < 1.e9f && second - lowest < kTieMargin) fragile = true;
            workT[low] = static_cast<float>(lowest + 2.0);
            if (!--bitsBand[low]) workT[low] = 1.e20f;
            for (int j = kBandTab[low]; j < kBandTab[low + 1] && freeBits < summer; j++) {
                if (cwLen[j] > 0) {
                    cwLen[j]--;
                    summer--;
                }
            }
        }
    }
    out.coeffBits = summer;
    out.fragile = fragile;
    return true;
}

// Cost of one band's skip flags, where non-zero means skipped. Raw coding takes a bit per
// coefficient. In pair coding two skipped cost 1 bit, only the second skipped costs 2 and the
// other cases cost 3, with 1 for an odd last one. The flags 1 1 0 1 0 take 1 + 2 + 1 = 4 bits
// instead of 5.
int skipFlagBits(int band, bool pairCoded, const uint8_t* s) {
    int w = bandWidth(band);
    if (!pairCoded) return w;
    int bits = 0;
    int j = 0;
    for (; j < w - 1; j += 2) {
        if (s[j] && s[j + 1])
            bits += 1;
        else if (!s[j] && s[j + 1])
            bits += 2;
        else
            bits += 3;
    }
    if (j < w) bits += 1;
    return bits;
}

// Adjusts an allocation for coefficients that are skipped. The flags are charged for, the bits of
// skipped coefficients are freed, and the difference goes back to the coefficients still coded.
// Returns false when the flags cost more than the skipping frees; `out` is then incomplete. alloc
// itself is left unchanged, as handBackBits works on copies.
bool refineAllocation(const Allocation& alloc, const BandLevels& lv, const uint8_t flagIn[kBands],
                      const uint8_t skip[kCoeffs], CodedLayout& out) {
    // A decoder reads flags only for non-empty bands 0..30; all others are 0.
    uint8_t bandFlag[kBands];
    for (int i = 0; i < kBands; i++) bandFlag[i] = (i < kBands - 1 && lv.width[i] && flagIn[i]) ? 1 : 0;
    static const float sqrtTab[30] = {
        static_cast<float>(std::sqrt(0.0)),  static_cast<float>(std::sqrt(1.0)),
        static_cast<float>(std::sqrt(2.0)),  static_cast<float>(std::sqrt(3.0)),
        static_cast<float>(std::sqrt(4.0)),  static_cast<float>(std::sqrt(5.0)),
        static_cast<float>(std::sqrt(6.0)),  static_cast<float>(std::sqrt(7.0)),
        static_cast<float>(std::sqrt(8.0)),  static_cast<float>(std::sqrt(9.0)),
        static_cast<float>(std::sqrt(10.0)), static_cast<float>(std::sqrt(11.0)),
        static_cast<float>(std::sqrt(12.0)), static_cast<float>(std::sqrt(13.0)),
        static_cast<float>(std::sqrt(14.0)), static_cast<float>(std::sqrt(15.0)),
        static_cast<float>(std::sqrt(16.0)), static_cast<float>(std::sqrt(17.0)),
        static_cast<float>(std::sqrt(18.0)), static_cast<float>(std::sqrt(19.0)),
        static_cast<float>(std::sqrt(20.0)), static_cast<float>(std::sqrt(21.0)),
        static_cast<float>(std::sqrt(22.0)), static_cast<float>(std::sqrt(23.0)),
        static_cast<float>(std::sqrt(24.0)), static_cast<float>(std::sqrt(25.0)),
        static_cast<float>(std::sqrt(26.0)), static_cast<float>(std::sqrt(27.0)),
        static_cast<float>(std::sqrt(28.0)), static_cast<float>(std::sqrt(29.0)),
    };
    std::memcpy(out.cwLen, alloc.cwLen, sizeof out.cwLen);
    std::memset(out.skipped, 0, sizeof out.skipped);
    std::memset(out.read, 0, sizeof out.read);
    int bitsBand[kBands];
    std::memcpy(bitsBand, alloc.bitsBand, sizeof bitsBand);

    int skipCount[kBands] = {};
    int skipBitsBand[kBands] = {};
    out.skipBits = 0;
    for (int i = 0; i < kBands; i++) {
        out.pairSkip[i] = 0;
        if (!bandFlag[i]) continue;
        int w = bandWidth(i);
        int sumLen = 0;
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) sumLen += out.cwLen[j];
        // Pair coding applies when the band averages under 1.5 bits per coefficient and has some
        // bits at all. For a width of 8 the limit is 12, so a sum of 10 selects it and a sum of 12
        // does not.
        out.pairSkip[i] = (w * 1.5 > sumLen) && sumLen > 0;
        if (!alloc.width[i]) continue;
        skipBitsBand[i] = skipFlagBits(i, out.pairSkip[i], skip + kBandTab[i]);
        out.skipBits += skipBitsBand[i];
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
            out.skipped[j] = skip[j] ? 1 : 0;
            skipCount[i] += out.skipped[j];
        }
    }
    for (int i = 0; i < kBands; i++) {
        int w = bandWidth(i);
        out.gain[i] = lv.amp[i];
        // Raises the gain so that its square times the coded coefficients equals the square of the
        // amplitude times the full width. With 4 of 8 skipped the factor is sqrt(8) / sqrt(4),
        // about 1.41. A band with everything skipped keeps its gain, which avoids a division by
        // zero.
        if (bandFlag[i] && w != skipCount[i]) out.gain[i] *= sqrtTab[w] / sqrtTab[w - skipCount[i]];
    }
    int summer = 0;
    for (int i = 0; i < kBands; i++) {
        if (!bandFlag[i]) continue;
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
            const int skipped = out.skipped[j];  // its bits are freed
            summer += skipped * out.cwLen[j];
            out.cwLen[j] *= 1 - skipped;
        }
        summer -= skipBitsBand[i];
    }
    out.freedBits = summer;
    if (summer < 0) return false;
    handBackBits(alloc.priority, bitsBand, out.skipped, out.cwLen, summer);

    // A coded band's codewords are read where they have a length (skipped ones have none
    // now): all coefficients in one pass, then the bands that are not coded (empty,
    // unflagged) taken out.
    int coeffBits = 0;
    for (int j = 0; j < kCoeffs; j++) {
        out.read[j] = static_cast<uint8_t>(out.cwLen[j] > 0);
        coeffBits += out.cwLen[j];
    }
    for (int i = 0; i < kBands; i++) {
        // handBackBits goes by priority and does not look at widths, so an empty band can hold
        // codeword lengths; these must not count as bits read.
        if (bandFlag[i] || alloc.width[i]) continue;
        for (int j = kBandTab[i]; j < kBandTab[i + 1]; j++) {
            coeffBits -= out.cwLen[j];
            out.read[j] = 0;
        }
    }
    out.coeffBits = coeffBits;
    return true;
}

// Turns codeword cw of `len` bits, 1 to 6, into a value. The upper half of the codes is positive
// and the lower half mirrors it. Each table holds the positive levels of several lengths one after
// another: length 4 uses entries 0 to 7 and length 5 uses 8 to 23. With length 4, code 8 gives
// q[0] and code 7 gives -q[0]. From 4 bits up the band flag has no effect.
float dequantize(int len, int cw, int formatCode, bool bandFlag, float gain) {
    const int maxSize = 1 << len;
    const int middle = maxSize >> 1;
    if (len >= 4) {
        const float* q = kQuantizer2[(formatCode & 2) >> 1];
        if (cw >= middle) return q[cw - 8] * gain;
        return -q[maxSize - cw - 8 - 1] * gain;
    }
    const float* q = kQuantizer1[((formatCode & 2) >> 1) | ((bandFlag ? 1 : 0) << 1)];
    if (cw >= middle) return q[cw - 1] * gain;
    return -q[maxSize - 2 - cw] * gain;
}

namespace {
// Decision thresholds: the midpoints between neighbouring positive levels of each quantiser
// (2^(len-1) levels, sorted), and the levels themselves, computed once.
struct Thresholds {
    // The length is used directly as the index. Row 0 is never filled, so lookups need a length of
    // at least 1.
    float mid[4][7][32];  // [set: format bit 1 | band flag << 1][len][k]: between level k and k+1
    const float* level[4][7];
    Thresholds() {
        for (int set = 0; set < 4; set++)
            for (int l = 1; l <= 6; l++) {
                const int middle = 1 << (l - 1);
                // These offsets match the indexing in dequantize, so level k here is what it
                // returns for codeword middle + k, before the gain.
                const float* q = l >= 4 ? kQuantizer2[set & 1] + (middle - 8) : kQuantizer1[set] + (middle - 1);
                level[set][l] = q;
                for (int k = 0; k + 1 < middle; k++) mid[set][l][k] = 0.5f * (q[k] + q[k + 1]);
            }
    }
};
const Thresholds& thresholds() {
    static const Thresholds th;
    return th;
}
// Index of the nearest positive level for |x| / gain: the number of midpoints below a,
// found without branches (a halving search over the 2^(len-1) levels).
template <int Len>
inline int nearestLevel(const float* mid, float a) {
    // With Len 3 there are four levels and the steps are 2 and 1. A value between mid[1] and
    // mid[2] passes the first test, fails the second and ends at 2. A value equal to a midpoint
    // takes the lower level.
    int lo = 0;
    for (int step = 1 << (Len - 2); step >= 1; step >>= 1) lo += a > mid[lo + step - 1] ? step : 0;
    return lo;
}
// One bit leaves a single positive level and no midpoint to test. The general form would also
// shift by a negative count here.
template <>
inline int nearestLevel<1>(const float*, float) {
    return 0;
}
inline int nearestLevel(const float* mid, int len, float a) {
    switch (len) {
    case 1: return nearestLevel<1>(mid, a);
    case 2: return nearestLevel<2>(mid, a);
    case 3: return nearestLevel<3>(mid, a);
    case 4: return nearestLevel<4>(mid, a);
    case 5: return nearestLevel<5>(mid, a);
    default: return nearestLevel<6>(mid, a);
    }
}
template <int Len>
void errorsAt(const float* x, int n, const float* mid, const float* q, float gain, float* err) {
    const float inv = 1.0f / gain;
    int j = 0;
#if defined(__SSE2__)
    if constexpr (Len <= 5) {
        // Up to 16 levels: the smallest squared distance to any level, four coefficients at once
        // (the nearest level's error, as the halving search finds it but at exact ties).
        constexpr int kLevels = 1 << (Len - 1);
        __m128 level[kLevels];
        for (int k = 0; k < kLevels; k++) level[k] = _mm_set1_ps(q[k] * gain);
        const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        for (; j + 4 <= n; j += 4) {
            const __m128 a = _mm_and_ps(_mm_loadu_ps(x + j), absMask);
            __m128 d = _mm_sub_ps(a, level[0]);
            __m128 e = _mm_mul_ps(d, d);
            for (int k = 1; k < kLevels; k++) {
                d = _mm_sub_ps(a, level[k]);
                e = _mm_min_ps(e, _mm_mul_ps(d, d));
            }
            _mm_storeu_ps(err + j, e);
        }
    }
#endif
    // Finishes the up to three coefficients left by the vector loop. For Len 6, or without SSE2,
    // it handles all of them.
    for (; j < n; j++) {
        const float a = std::fabs(x[j]);
        // As quantize() then dequantize(): the level times the gain, with the sign of x.
        const float r = q[nearestLevel<Len>(mid, a * inv)] * gain;
        err[j] = (a - r) * (a - r);
    }
}
}  // namespace

// Writes the squared error of each of the n coefficients at this codeword length, without
// producing codewords. The length is resolved once by the switch, so each inner loop is compiled
// for a fixed number of levels.
void quantizationErrors(const float* x, int n, int len, int formatCode, bool bandFlag, float gain, float* err) {
    const int set = ((formatCode & 2) >> 1) | ((bandFlag ? 1 : 0) << 1);
    const Thresholds& th = thresholds();
    const float* mid = th.mid[set][len];
    const float* q = th.level[set][len];
    switch (len) {
    case 1: errorsAt<1>(x, n, mid, q, gain, err); break;
    case 2: errorsAt<2>(x, n, mid, q, gain, err); break;
    case 3: errorsAt<3>(x, n, mid, q, gain, err); break;
    case 4: errorsAt<4>(x, n, mid, q, gain, err); break;
    case 5: errorsAt<5>(x, n, mid, q, gain, err); break;
    default: errorsAt<6>(x, n, mid, q, gain, err); break;
    }
}

// Inverse of dequantize for the nearest level. With length 3, middle is 4: level 1 becomes code 5
// for a positive x and code 2 for a negative one, and dequantize reads q[4] for both, with
// opposite signs. A gain that is not positive selects the smallest level, and zero counts as
// positive.
int quantize(float x, int len, int formatCode, bool bandFlag, float gain) {
    const int middle = 1 << (len - 1);
    const int set = ((formatCode & 2) >> 1) | ((bandFlag ? 1 : 0) << 1);
    const float a = gain > 0 ? std::fabs(x) / gain : 0.0f;
    const int lo = nearestLevel(thresholds().mid[set][len], len, a);
    return x >= 0 ? middle + lo : middle - 1 - lo;
}

}  // namespace vel::imc
