#pragma once
// IMC voice decoder: libavcodec's "imc" decoder behind a block interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/imc_tables.h"

namespace vel {

class ImcDecoder {
public:
    static constexpr int kSamplesPerBlock = imc::kCoeffs;
    static constexpr int kBlockBytes = imc::kBlockBytes;

    ImcDecoder();
    ~ImcDecoder();
    ImcDecoder(const ImcDecoder&) = delete;
    ImcDecoder& operator=(const ImcDecoder&) = delete;

    // True when libavcodec provides the decoder and it opened.
    bool ok() const;

    // Decodes one 64-byte block into 256 samples. A block that libavcodec refuses yields
    // silence and the decoder stays usable for the next block. Returns false for a refused
    // block, and also when `size` is smaller than a block (nothing is read then, the output
    // is silence and the decoder state is untouched). Bytes beyond 64 are ignored.
    bool decode(const uint8_t* block, size_t size, int16_t* out);

    // The last decoded block as the decoder's float output in 16-bit units, before rounding
    // and clipping (silence after a refused block).
    const std::array<float, kSamplesPerBlock>& lastFloat() const { return float_; }

    // Forgets the inter-block state, as after a gap in the stream.
    void reset();

    // Blocks refused since construction.
    uint64_t errors() const { return errors_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::array<float, kSamplesPerBlock> float_{};
    uint64_t errors_ = 0;
};

}  // namespace vel
