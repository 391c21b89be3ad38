#pragma once
// IMC voice encoder (WAVE format tag 0x0401): 256 samples of 16 kHz mono PCM in, one 64-byte
// block out. Every block is checked against the decoder's own allocation rules before it is
// emitted, so any IMC decoder accepts it.
//
// Intra and inter blocks: block 0 and every `intraInterval`-th block after it are intra
// blocks (levels coded across frequency, the decoder's level memory is reset), so that a
// receiver that lost packets has correct band levels again within that many blocks (8 blocks
// = 128 ms, a little more than one 100 ms audio frame), and wherever forceIntra() asks for
// one (the sender asks at the start of every frame). Every other block gets a first fit
// both ways; the better one is refined.
//
// Refinement: each round predicts, for every band, what moving its level a step up or down
// (or emptying a quiet band) would do to the block's error, from per-coefficient error tables
// and the bits the move buys or gives away at the block's marginal rate, without running the
// allocation; then all promising moves of different bands are tried together with the
// decoder's allocation, and the best predicted ones one by one (1 in the first round, 2 in
// the others; at most 3 rounds, the third only after a second that paid). Skip flags (one
// per coefficient, or coded in pairs in bands with few bits) are tried last on the
// allocation of the chosen levels, at a few thresholds relative to the band level. A block
// whose first fit is already below the output's rounding noise (silence) is not refined.
#include <array>
#include <cstdint>

#include "media/imc_alloc.h"

namespace vel {

class ImcEncoder {
public:
    static constexpr int kSamplesPerBlock = imc::kCoeffs;
    static constexpr int kBlockBytes = imc::kBlockBytes;

    struct Options {
        int intraInterval = 8;  // an intra block at least every this many blocks (>= 1)
        int effort = 2;         // 0: first fit only; 1: level refinement; 2: plus band skips
        // Skip trials take over the bands coded as in the block they vary and stop once they
        // cannot win. Off, every trial is quantised in full: the same blocks, slower (a check).
        bool reuseBands = true;
    };

    // Side information of the last block, for statistics and tests.
    struct BlockInfo {
        bool intra = true;
        int flag = 0;
        int levelBits = 0;
        int bandFlagBits = 0;
        int skipBits = 0;
        int coeffBits = 0;
        int unusedBits = 0;
        bool fallback = false;  // the safe block was used
        bool fragile = false;   // no candidate without a near tie was found
        double error = 0;       // squared coefficient error of the block
    };

    ImcEncoder();
    explicit ImcEncoder(Options options);

    // Encodes the next 256 samples into one 64-byte block.
    void encode(const int16_t* pcm, uint8_t* block);

    // What a decoder outputs for the block just encoded (float, 16-bit units, not clipped):
    // the input delayed by 256 samples plus the coding error.
    // Computed when asked for (two inverse transforms).
    const std::array<float, kSamplesPerBlock>& reconstruction() const;

    const BlockInfo& lastBlock() const { return info_; }
    uint64_t blocksEncoded() const { return blocks_; }

    // Starts a new stream (next block is intra, no history).
    void reset();
    // The next block is intra (for example the first block of a frame that can be lost).
    void forceIntra() { intraDue_ = true; }

    // Exposed for tests: a block that is valid for any input (flat levels, intra).
    static void safeBlock(uint8_t* block);

private:
    struct Candidate;
    // Squared error of each coefficient at each codeword length 0..6, for the amplitude its
    // band had when the rows were filled (unflagged bands: the gain is the amplitude).
    struct ErrorTable {
        static constexpr int kSlots = 4;  // amplitudes kept per band (a level and its neighbours)
        float amp[kSlots][imc::kBands];
        float e[kSlots][7][imc::kCoeffs];
        float sum[kSlots][imc::kBands][7];  // whole band at one length (< 0: not yet filled)
        int next[imc::kBands];              // slot to reuse next
        void clear();
    };
    // Slot holding `amp` for the band, filled lazily; an old slot is reused when none does.
    int slotFor(ErrorTable& t, int band, float amp) const;
    // The band's error at one codeword length for all its coefficients (row of t.e), filled
    // when first asked for; returns the band's sum.
    float bandError(ErrorTable& t, int slot, int band, int len, float amp, int format) const;
    // Predicted change of the block error when only band `band` of `best` changes to the
    // levels of `trial` (or becomes empty): the band's own error at the bits its new
    // priority buys, plus the bits it takes from or gives to the other bands (and the level
    // symbols' length change) at the block's marginal error per bit. No allocation is run.
    // `eOld` is the band's error as it stands (bandErrorNow).
    double levelChangeCost(const Candidate& best, const Candidate& trial, int band, double perBit, double eOld) const;
    double bandErrorNow(const Candidate& best, int band) const;
    double marginalErrorPerBit(const Candidate& best) const;
    // Band i's decoded level in trial.lv (amplitude, log level, width) for trial.code, which
    // differs from best.code from band i on; false where a decoder would refuse it.
    bool bandLevel(const Candidate& best, Candidate& trial, int i) const;
    // The block's error for levels and allocation without quantising: from the tables, which
    // are refilled only for a band whose amplitude changed. No band may be flagged.
    bool estimate(Candidate& c) const;
    // Levels, side bits and the decoder's allocation of the rest.
    bool allocate(Candidate& c) const;
    // The block in full: skip flags, codewords and their error. `allocated`: c.lv and
    // c.alloc already belong to c.code (a trial that changes only flags). `like`: a block
    // evaluated before on the same levels, whose bands coded alike are copied.
    // With `like`, the evaluation stops (false) once the summed error cannot stay below `like`'s:
    // the trial shares its allocation, so it could not be better.
    bool evaluate(Candidate& c, bool allocated = false, const Candidate* like = nullptr) const;
    // The band targets (amplitudes and empty marks) of a candidate, with their logarithms.
    void setTargets(Candidate& c, const float* target, const uint8_t* empty) const;
    // Level symbols for c's targets; with `from` > 0 only bands from there on are chosen
    // anew (the others keep c.code), c being `base` with the target of band `from` changed.
    void chooseLevels(Candidate& c, int from = 0, const Candidate* base = nullptr) const;
    // c.reach from band `down` to band 0 (the bands above `down` already done).
    void computeReach(Candidate& c, int down) const;
    // Intra symbols from band `from` on for the log2 targets given, the running amplitude
    // before it being `tmp`. With `rest`, c.code holds valid symbols for the same targets and
    // the walk stops where the running amplitude meets theirs again.
    void chooseIntraFrom(Candidate& c, const float* logTarget, int from, float tmp, bool rest) const;
    void searchLevels(Candidate& best, const float* target) const;
    void searchSkips(Candidate& best) const;
    void pack(const Candidate& c, uint8_t* block) const;
    void commit(const Candidate& c);

    Options opt_;
    imc::ChannelState state_;
    std::array<float, 2 * kSamplesPerBlock> frame_{};
    std::array<float, kSamplesPerBlock> coeffs_{};
    // Reconstructed coefficients of the last two blocks; the output overlaps both.
    std::array<float, kSamplesPerBlock> prevRec_{};
    std::array<float, kSamplesPerBlock> lastRec_{};
    mutable std::array<float, kSamplesPerBlock> recon_{};
    mutable bool reconDue_ = false;
    mutable imc::MaskLogCache maskLogs_[2];
    float logFloor_[imc::kBands] = {};  // log2 of the decoder's previous band amplitudes
    mutable ErrorTable tables_[2];  // [0] intra, [1] inter levels; valid for this block
    BlockInfo info_;
    uint64_t blocks_ = 0;
    int sinceIntra_ = 0;
    bool intraDue_ = false;
};

}  // namespace vel
