/*
 * Checks the cipher from the inside out: single 8-byte blocks against known words, the stream
 * framing around them, and the TEncrypt wrapper that commands use. Work is done in place, so each
 * decrypt starts from the bytes its encrypt left in the same buffer. A framed stream is the
 * enciphered body in whole blocks followed by a 4-byte little-endian plain length, and the size,
 * padding and rejection cases all follow from that layout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.h"
#include "net/tea.h"

namespace vel {
namespace {

// Takes two digits per byte; a leftover odd digit is dropped, and std::stoi throws on a pair that
// does not start with a hex digit.
Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The fixed 78-byte command used for the golden vector: magic, code 10001, then i*7 for
// byte i.
Bytes record78() {
    Bytes r(78);
    storeLE<int32_t>(r.data(), 824156);
    storeLE<int32_t>(r.data() + 4, 10001);
    // The cast keeps the low byte: i = 37 gives 259, stored as 3.
    for (size_t i = 8; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7);
    return r;
}

// Published TEA vectors (key and block as 32-bit words; the words of a block are read
// little-endian from its bytes, as the command cipher does). Source: the test vectors of
// Bouncy Castle's TEATest and of Logan J. Drews' TeaCrypt.
TEST(Tea, PublishedBlockVectors) {
    struct Case {
        uint32_t key[4];
        uint32_t plain[2];
        uint32_t cipher[2];
    } cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x41EA3A0A, 0x94BAA940}},
        {{0, 0, 0, 0}, {0x01020304, 0x05060708}, {0x6A2F9CF3, 0xFCCF3C55}},
        {{0x01234567, 0x12345678, 0x23456789, 0x3456789A}, {0, 0}, {0x34E943B0, 0x900F5DCB}},
        {{0x01234567, 0x12345678, 0x23456789, 0x3456789A}, {0x01020304, 0x05060708}, {0x773DC179, 0x878A81C0}},
    };
    for (const auto& c : cases) {
        TeaKey key;
        for (int i = 0; i < 4; ++i) key.k[i] = c.key[i];
        uint8_t block[8];
        // Little-endian, so 0x01020304 goes into the block as 04 03 02 01.
        storeLE(block, c.plain[0]);
        storeLE(block + 4, c.plain[1]);
        teaEncipherBlock(block, key);
        EXPECT_EQ(loadLE<uint32_t>(block), c.cipher[0]);
        EXPECT_EQ(loadLE<uint32_t>(block + 4), c.cipher[1]);
        teaDecipherBlock(block, key);
        EXPECT_EQ(loadLE<uint32_t>(block), c.plain[0]);
        EXPECT_EQ(loadLE<uint32_t>(block + 4), c.plain[1]);
    }
}

// Golden bytes computed with an independent Python TEA that reproduces the published
// vector above (key 0, block 0 -> 41EA3A0A 94BAA940).
TEST(Tea, CommandGoldenVectorWithDefaultKey) {
    TEncrypt cipher;
    Bytes buf = record78();
    EXPECT_EQ(cipher.Encrypt(buf), 84u);
    // 78 bytes are padded to 80 and the trailer makes 84; the final 4e000000 is 78 in the clear.
    EXPECT_EQ(buf, fromHex("8f54afbda9366232bdac7651a42b32a479504b8de3781c75ed3868d26d258aa4"
                           "f70c8a1efc2b786d3721dfb41d37dedab6b384d06510b3ccbc1af686d3c31f3c"
                           "d795579478374d577e6f19a9853a6c724e000000"));
    EXPECT_EQ(cipher.Decrypt(buf), 78u);
    EXPECT_EQ(buf, record78());
}

TEST(Tea, StreamFraming) {
    const TeaKey key = TeaKey::fromText(kDefaultCommandKey);
    struct Case {
        size_t plain;
        // Plain size rounded up to a multiple of 8, plus 4: 9 gives 16 + 4 = 20, while 8 needs no
        // extra block and gives 12.
        size_t framed;
    } cases[] = {{0, 4}, {1, 12}, {7, 12}, {8, 12}, {9, 20}, {78, 84}, {65535, 65540}};
    for (auto c : cases) {
        Bytes plain(c.plain);
        for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
        Bytes s = plain;
        TeaEncryptStream(s, key);
        // Fatal on mismatch, because the next check reads four bytes back from the end.
        ASSERT_EQ(s.size(), c.framed) << c.plain;
        EXPECT_EQ(loadLE<int32_t>(s.data() + s.size() - 4), static_cast<int32_t>(c.plain));
        TeaDecryptStream(s, key);
        EXPECT_EQ(s, plain) << c.plain;
    }
}

TEST(Tea, DecryptRejectsBadFraming) {
    const TeaKey key = TeaKey::fromText(kDefaultCommandKey);
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"13 bytes: body not a multiple of 8", Bytes(13, 0)},
        {"shorter than the trailer", Bytes(3, 0)},
        {"stored length beyond the body", fromHex("0000000000000000" "09000000")},
        {"negative stored length", fromHex("0000000000000000" "ffffffff")},
        {"trailer only claiming data", fromHex("01000000")},
    };
    for (auto& c : cases) {
        Bytes s = c.data;
        try {
            TeaDecryptStream(s, key);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what;
        } catch (const NetError& e) {
            EXPECT_STREQ(e.what(), "Invalid data size!") << c.what;
        }
        // A rejected stream must be left as it came in, which requires checking the framing before
        // deciphering anything.
        EXPECT_EQ(s, c.data) << c.what;
    }
    // A zero trailer alone is the valid frame of an empty message, unlike the trailer above that
    // claims one byte.
    Bytes trailerOnly = fromHex("00000000");
    TEncrypt cipher;
    EXPECT_EQ(cipher.Decrypt(trailerOnly), 0u);
}

TEST(Tea, BlocksAreIndependentAndOnlyFirst16KeyBytesCount) {
    // Three identical blocks with no padding: equal cipher blocks show that neither position nor
    // the preceding block enters the result.
    Bytes plain(24, 0xA5);
    Bytes a = plain;
    TEncrypt def;
    def.Encrypt(a);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, a.begin() + 8));
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, a.begin() + 16));

    std::string other(kDefaultCommandKey);
    for (size_t i = 16; i < other.size(); ++i) other[i] = 'x';
    TEncrypt sameHead(other);
    Bytes b = plain;
    sameHead.Encrypt(b);
    EXPECT_EQ(a, b);

    other = std::string(kDefaultCommandKey);
    // Index 15 is the last key byte that counts, so this one change must alter the output.
    other[15] = '?';
    TEncrypt changedHead(other);
    Bytes c = plain;
    changedHead.Encrypt(c);
    EXPECT_NE(a, c);
}

} // namespace
} // namespace vel
