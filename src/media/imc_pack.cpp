/*
 * Serialises one coded block into a fixed 64-byte buffer. packBlock() feeds the fields in stream
 * order to a BitWriter, which gathers bits into 16-bit words, and ends with the flush that stores
 * the last partial word. levelBits() counts what the level symbols cost without writing them, so
 * its table choice and escape rule must stay in step with the level loop of packBlock().
 */
#include "media/imc_pack.h"

#include <cstring>

namespace vel::imc {
namespace {

// Writes bits most significant first into 16-bit words stored little-endian. Bits past the
// end of the block are dropped; flush() writes the last, partly filled word.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) { std::memset(out_, 0, kBlockBytes); }
    // Near the end of the block only the leading bits go in: with pos_ at 510, the 5-bit value
    // 10110 is shifted right by 3 and leaves 10. pos_ thus stops at 512, which keeps store()
    // within its 32 words.
    void put(uint32_t value, int bits) {
        if (bits > kBlockBits - pos_) {  // keep the leading bits that still fit
            value >>= bits - (kBlockBits - pos_);
            bits = kBlockBits - pos_;
        }
        if (bits <= 0) return;
        pending_ = (pending_ << bits) | (value & ((1u << bits) - 1));
        count_ += bits;
        pos_ += bits;
        while (count_ >= 16) {
            count_ -= 16;
            store(static_cast<uint16_t>(pending_ >> count_));
        }
    }
    void flush() {
        if (count_ > 0) store(static_cast<uint16_t>(pending_ << (16 - count_)));
        count_ = 0;
    }

private:
    void store(uint16_t word) {
        out_[word_ * 2] = static_cast<uint8_t>(word & 0xff);
        out_[word_ * 2 + 1] = static_cast<uint8_t>(word >> 8);
        word_++;
    }
    uint8_t* out_;
    uint64_t pending_ = 0;  // the last `count_` bits not yet stored
    int count_ = 0;
    int pos_ = 0;
    int word_ = 0;
};

}  // namespace

int levelBits(int format, const int* code) {
    const int set = format >> 1;
    int bits = 0;
    int start = 0;
    if (format & 4) {
        bits = 7;
        start = 1;
    }
    for (int i = start; i < kBands; i++) {
        int v = code[i];
        int sym = v < 17 ? v : 17;
        bits += kHuffmanLens[set][kCbSelect[set][i]][sym] + (v >= 17 ? 4 : 0);
    }
    return bits;
}

void packBlock(int format, int flag, const int code[kBands], const BandLevels& lv, const uint8_t bandFlag[kBands],
               const uint8_t skip[kCoeffs], const CodedLayout& layout, const int cw[kCoeffs], uint8_t* block) {
    BitWriter w(block);
    w.put(kHeader, 9);
    w.put(static_cast<uint32_t>(format), 3);
    w.put(static_cast<uint32_t>(flag), 1);
    const int set = format >> 1;
    int start = 0;
    if (format & 4) {
        w.put(static_cast<uint32_t>(code[0]), 7);
        start = 1;
    }
    for (int i = start; i < kBands; i++) {
        // Levels from 17 up share symbol 17 and add v - 17 in four bits, so 20 becomes symbol 17
        // followed by 3; the four bits reach up to level 32.
        int v = code[i];
        int sym = v < 17 ? v : 17;
        int tree = kCbSelect[set][i];
        w.put(kHuffmanBits[set][tree][sym], kHuffmanLens[set][tree][sym]);
        if (sym == 17) w.put(static_cast<uint32_t>(v - 17), 4);
    }
    // The skip flags below follow the flags actually written, so a band of zero width sends
    // neither, even if its bandFlag is set.
    uint8_t flagged[kBands] = {};
    for (int i = 0; i < kBands - 1; i++) {
        if (!lv.width[i]) continue;
        flagged[i] = bandFlag[i] ? 1 : 0;
        w.put(flagged[i], 1);
    }
    for (int i = 0; i < kBands - 1; i++) {
        if (!flagged[i]) continue;
        const uint8_t* s = skip + kBandTab[i];
        const int width = bandWidth(i);
        if (!layout.pairSkip[i]) {
            for (int j = 0; j < width; j++) w.put(s[j] ? 1 : 0, 1);
            continue;
        }
        int j = 0;
        // The pair codes are 0 (both skipped), 11 (only the second), 100 (only the first) and 101
        // (neither). Skips 1 1 0 1 0 in a band five wide become 0, 11 and a single closing 0.
        for (; j < width - 1; j += 2) {
            const bool a = s[j] != 0, b = s[j + 1] != 0;
            if (a && b)
                w.put(0, 1);
            else if (!a && b)
                w.put(3, 2);
            else if (a && !b)
                w.put(4, 3);
            else
                w.put(5, 3);
        }
        if (j < width) w.put(s[j] ? 1 : 0, 1);
    }
    for (int j = 0; j < kCoeffs; j++)
        if (layout.read[j]) w.put(static_cast<uint32_t>(cw[j]), layout.cwLen[j]);
    w.flush();
}

}  // namespace vel::imc
