#pragma once
// Writing an IMC block: header, format code, flag bit, band level symbols, band flags, skip
// flags and codewords, most significant bit first in 16-bit little-endian words.
#include <cstdint>

#include "media/imc_alloc.h"

namespace vel::imc {

// Bits the band level symbols of a block take.
int levelBits(int format, const int code[kBands]);

// One 64-byte block. `lv` and `layout` are what the decoder derives from the levels and the
// flags (decodeLevels, allocateBits, refineAllocation); `cw` holds the codewords of the
// coefficients the layout marks as read.
void packBlock(int format, int flag, const int code[kBands], const BandLevels& lv, const uint8_t bandFlag[kBands],
               const uint8_t skip[kCoeffs], const CodedLayout& layout, const int cw[kCoeffs], uint8_t* block);

}  // namespace vel::imc
