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
    //
    // Concealment: an inter block codes its band levels against the previous block's, so
    // after a gap (reset()), a refused block or at the start it would decode against levels
    // the encoder never meant (bursts far above full scale). Until the next intra block
    // every block therefore plays as silence (counted by concealed()); that intra block
    // starts from a clean transform overlap and fades in.
    bool decode(const uint8_t* block, size_t size, int16_t* out);

    // The last decoded block as the decoder's float output in 16-bit units, before rounding
    // and clipping (silence after a refused block).
    const std::array<float, kSamplesPerBlock>& lastFloat() const { return float_; }

    // Forgets the inter-block state, as after a gap in the stream: blocks are concealed
    // until the next intra block.
    void reset();

    // Blocks refused since construction.
    uint64_t errors() const { return errors_; }
    // Valid inter blocks played as silence while waiting for an intra block.
    uint64_t concealed() const { return concealed_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::array<float, kSamplesPerBlock> float_{};
    uint64_t errors_ = 0;
    uint64_t concealed_ = 0;
    bool awaitIntra_ = true;  // no usable level state: conceal until an intra block
};

}  // namespace vel
