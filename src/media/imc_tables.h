#pragma once
// Constant tables of the IMC voice format (WAVE format tag 0x0401). The literal values are
// format constants taken from FFmpeg's libavcodec/imcdata.h (LGPL-2.1-or-later, copyright
// Maxim Poliakovski, Benjamin Larsson, Konstantin Shishkov); see src/media/THIRD_PARTY.md.
#include <cstdint>

namespace vel::imc {

constexpr int kBands = 32;
constexpr int kCoeffs = 256;
constexpr int kBlockBytes = 64;
constexpr int kBlockBits = 512;
constexpr int kHeader = 0x21;

// First coefficient of each band; band i covers kBandTab[i] .. kBandTab[i+1]-1.
extern const uint16_t kBandTab[33];
// Upper and lower reach of the in-band masking spread.
extern const int8_t kCyclTab[32];
extern const int8_t kCyclTab2[32];
// Decay of the masking spread towards higher and lower bands.
extern const float kWeights1[31];
extern const float kWeights2[31];
// Reconstruction levels: lengths 1-3 (sets: [format & 2 ? 1 : 0] + 2 * band flag) and 4-6.
extern const float kQuantizer1[4][8];
extern const float kQuantizer2[2][56];
// Priority offsets of the allocation, indexed (kind * 2 + quiet) * 2 + flag bit.
extern const float kXTab[14];
// 10^(i/4) for i = -15 .. 16, rounded as the format fixes them.
extern const float kExpTab[32];
// Huffman tree per band for each table set (set = format code >> 1).
extern const uint8_t kCbSelect[4][32];
extern const uint8_t kHuffmanSizes[4];
extern const uint8_t kHuffmanLens[4][4][18];
extern const uint16_t kHuffmanBits[4][4][18];

inline int bandWidth(int band) { return kBandTab[band + 1] - kBandTab[band]; }

}  // namespace vel::imc
