#pragma once
// The decoder-side arithmetic of the IMC format that an encoder has to reproduce bit for bit:
// band levels, masking, bit allocation, band flags and skip flags, and dequantisation.
// imc_alloc.cpp is compiled with -ffp-contract=off and without fast-math so that every float
// operation happens in the same type and order as in the decoders.
#include <array>
#include <cstdint>

#include "media/imc_tables.h"

namespace vel::imc {

// What a decoder carries from one block to the next.
struct ChannelState {
    std::array<float, kBands> oldFloor{};  // band amplitudes of the previous block
    std::array<float, kBands> logLevel{};  // running log2 level estimate (never reset)
    ChannelState() { oldFloor.fill(1.0f); }
    // Start-up, flush, an intra block or a decoding error.
    void resetFloor() { oldFloor.fill(1.0f); }
};

// Band levels of one block after decoding the level symbols.
struct BandLevels {
    float amp[kBands];     // F: band amplitude (scale of the reconstruction levels)
    float logAmp[kBands];  // L: running log2 estimate
    int width[kBands];     // coded coefficients of the band, 0 for an empty band
};

constexpr int kEmptyLevel = 16;

// Decodes level symbols. Intra (format & 4): code[0] is the 7-bit value, code[1..31] the
// symbols 0..32 (16 = empty). Inter: code[i] is 0..16 per band (16 = empty in this block).
// `prev` supplies the previous block's floor and running log levels. Returns false when a
// decoder refuses the levels (amplitude above INT_MAX).
bool decodeLevels(int formatCode, const int code[kBands], const ChannelState& prev, BandLevels& out);

// Moves the decoder state past a decoded block.
void advanceState(const BandLevels& lv, ChannelState& st);

struct Allocation {
    int bitsBand[kBands];
    int cwLen[kCoeffs];
    float priority[kBands];  // per-band allocation priority after the offsets
    float mask[kBands];      // masking level per band (bands 0..30)
    int width[kBands];       // widths as the allocation leaves them (band 31 zeroed)
    int coeffBits;           // bits assigned, equal to the budget unless every band retired
    bool fragile;            // a truncation or choice landed close to its threshold
};

// The last log2 of each band's masking level; an encoder trying many neighbouring level
// sets passes one, so that a band whose masking did not change (to the last bit) reuses it.
struct MaskLogCache {
    float mask[kBands];
    float log[kBands];
    MaskLogCache() { for (float& m : mask) m = -1.0f; }
};

// Bit allocation for `freeBits` coefficient bits. Returns false where a decoder refuses
// the block (masking not positive, no band to code) or the iteration would not settle.
bool allocateBits(const BandLevels& lv, int formatCode, int flag, int freeBits, Allocation& out,
                  MaskLogCache* cache = nullptr);

// Everything the decoder derives from the band flags and skip flags.
struct CodedLayout {
    int cwLen[kCoeffs];        // final codeword lengths (0 for skipped coefficients)
    uint8_t skipped[kCoeffs];  // 1 when the coefficient is skipped
    uint8_t read[kCoeffs];     // 1 when its codeword is present in the block
    float gain[kBands];        // G: amplitude times the skip compensation
    uint8_t pairSkip[kBands];  // skip flags are pair coded
    int skipBits;              // all skip-flag bits of the block
    int coeffBits;             // all codeword bits read
    int freedBits;             // bits freed by skipping minus skip-flag bits (may be < 0)
};

// Applies band flags and skip flags to an allocation. `skip` is read only for flagged bands.
// Returns false when the skip flags cost more bits than they free (the block would overrun).
bool refineAllocation(const Allocation& alloc, const BandLevels& lv, const uint8_t bandFlag[kBands],
                      const uint8_t skip[kCoeffs], CodedLayout& out);

// Bits the skip flags of one band take for a given skip pattern.
int skipFlagBits(int band, bool pairCoded, const uint8_t* skipOfBand);

// Reconstruction level of codeword `cw` of length `len` (1..6), multiplied by `gain`.
float dequantize(int len, int cw, int formatCode, bool bandFlag, float gain);

// Nearest codeword of length `len` for coefficient value `x`.
int quantize(float x, int len, int formatCode, bool bandFlag, float gain);

// Squared error of quantising each of x[0..n) to the nearest codeword of length `len` (>= 1).
void quantizationErrors(const float* x, int n, int len, int formatCode, bool bandFlag, float gain, float* err);

}  // namespace vel::imc
