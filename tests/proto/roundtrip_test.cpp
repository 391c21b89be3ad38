// Every typed record: encode -> decode gives the same record, the encoded length follows
// the layout and the length table, and every decoder refuses truncations, wrong
// envelopes and (for exact layouts) trailing bytes.
#include <gtest/gtest.h>

#include "fill.h"
#include "proto/all.h"

namespace vel::proto {
namespace {

using test::filled;

Bytes cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

bool ruleAccepts(int32_t code, size_t n) {
    for (auto ch : {Channel::Hall, Channel::Room})
        for (auto from : {Sender::Client, Sender::Server})
            if (auto r = lengthRule(ch, from, code); r && r->accepts(n)) return true;
    return false;
}

struct CheckCommand {
    template <class T>
    void operator()() {
        SCOPED_TRACE(testing::Message() << "command " << T::kCode);
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            const T x = seed == 1 ? T{} : filled<T>(seed);
            const Bytes b = x.encode();
            // Fixed part exactly as the table states; a variable tail only adds to it.
            if (seed == 1) { EXPECT_EQ(b.size(), T::kSize); }
            ASSERT_GE(b.size(), T::kSize);
            EXPECT_EQ(loadLE<int32_t>(b.data()), kMagic);
            EXPECT_EQ(loadLE<int32_t>(b.data() + 4), T::kCode);
            EXPECT_TRUE(ruleAccepts(T::kCode, b.size()));

            auto y = T::decode(b);
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(*y == x);

            for (size_t n : {b.size() - 1, size_t{0}, size_t{7}})
                EXPECT_FALSE(T::decode(cut(b, n))) << "truncated to " << n;
            Bytes bad = b;
            bad[0] ^= 1;
            EXPECT_FALSE(T::decode(bad)) << "wrong magic";
            bad = b;
            storeLE<int32_t>(bad.data() + 4, T::kCode + 1);
            EXPECT_FALSE(T::decode(bad)) << "wrong code";

            Bytes longer = b;
            longer.push_back(0x55);
            auto z = T::decode(longer);
            if (extentOf<T>() == Extent::Exact) EXPECT_FALSE(z) << "trailing byte";
            else EXPECT_TRUE(z && *z == x) << "trailing byte";
        }
    }
};

struct CheckBlock {
    template <class T>
    void operator()() {
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            const T x = seed == 1 ? T{} : filled<T>(seed);
            const Bytes b = x.encode();
            ASSERT_EQ(b.size(), T::kSize);
            auto y = T::decode(b);
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(*y == x) << T::kSize;
            for (size_t n : {b.size() - 1, size_t{0}, size_t{7}}) EXPECT_FALSE(T::decode(cut(b, n)));
        }
    }
};

TEST(RecordTable, HallCommandsRoundTripAndRefuseDamage) { HallCommands::forEach(CheckCommand{}); }
TEST(RecordTable, RoomCommandsRoundTripAndRefuseDamage) { RoomCommands::forEach(CheckCommand{}); }
TEST(RecordTable, MicCommandsRoundTripAndRefuseDamage) { MicCommands::forEach(CheckCommand{}); }
TEST(RecordTable, SharedRecordsRoundTripAndRefuseDamage) { SharedBlocks::forEach(CheckBlock{}); }

// Random bytes behind a valid envelope must never be read out of bounds (ASan checks the
// reads) and whatever decodes must encode to a record that decodes to the same bytes.
TEST(RecordTable, HostileBodiesAreReadSafely) {
    std::mt19937 rng(7);
    auto probe = [&]<class T>() {
        for (int i = 0; i < 40; ++i) {
            Bytes b(T::kSize + rng() % 64);
            for (auto& c : b) c = uint8_t(rng() % 4 ? rng() % 3 : rng());
            storeLE<int32_t>(b.data(), kMagic);
            storeLE<int32_t>(b.data() + 4, T::kCode);
            if (auto x = T::decode(b)) {
                Bytes again = x->encode();
                auto y = T::decode(again);
                ASSERT_TRUE(y);
                EXPECT_EQ(y->encode(), again);
            }
        }
    };
    HallCommands::forEach(probe);
    RoomCommands::forEach(probe);
    MicCommands::forEach(probe);
}

TEST(LengthRules, DirectionAndChannelSelectTheRecord) {
    // 10021 is the same size on both channels; 8020 is a 92-byte hall request but a
    // room notice of another layout.
    EXPECT_EQ(lengthRule(Channel::Hall, Sender::Client, code::kKeepAlive), (LengthRule{true, 32}));
    EXPECT_EQ(lengthRule(Channel::Room, Sender::Client, code::kKeepAlive), (LengthRule{true, 32}));
    EXPECT_EQ(lengthRule(Channel::Hall, Sender::Client, code::kGameRequest), (LengthRule{true, 92}));
    EXPECT_FALSE(lengthRule(Channel::Room, Sender::Client, code::kGameRequest));
    EXPECT_TRUE(lengthRule(Channel::Room, Sender::Server, code::kGameWin));
    // Variable records: the fixed part at least.
    EXPECT_EQ(lengthRule(Channel::Room, Sender::Client, code::kChat), (LengthRule{false, 75}));
    EXPECT_EQ(lengthRule(Channel::Room, Sender::Server, code::kUserList), (LengthRule{false, 32}));
    EXPECT_EQ(lengthRule(Channel::Room, Sender::Client, code::kSaveRoomSettings), (LengthRule{true, 1272}));
    EXPECT_FALSE(lengthRule(Channel::Room, Sender::Server, 12345));
}

} // namespace
} // namespace vel::proto
