#include "core/codecs.h"
#include "core/launcher_args.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <set>

namespace vel {
namespace {

// Vectors made with the OpenSSL command line on zero-padded plain text, e.g.
//   printf '12345\0\0\0\0\0\0\0\0\0\0\0' | openssl enc -aes-128-ecb -nopad
//       -K 706c756d7472656568696c6c00000000 | xxd -p
// ("plumtreehill" zero-padded to 16 bytes) and prefixed with the plain length as 8
// little-endian bytes.
const char* kId12345 = "05000000000000008ea8b9d5220786052a3708eb91bcbcef";
// printf '  abcdefghijklmnopqrstuvwxyz0123456789AB\0\0\0\0\0\0\0\0' | openssl enc -aes-128-ecb
//     -nopad -K 776172626c7900000000000000000000     ("warbly"; 40 plain bytes)
const char* kPwd40 =
    "2800000000000000"
    "33726013ec901ddbbc17d3a1b8a0fb3dc200fe5ec055423306746b7d3c148765a945cdf0ce9075e6963d465bee21ac76";
// printf 'host.example\0\0\0\0' | openssl enc -aes-256-ecb -nopad
//     -K 6d713723766c21327a0000000000000000000000000000000000000000000000   ("mq7#vl!2z")
const char* kHost256 = "0c00000000000000dc433061f5eb5f4f747914b5cdc93d9e";

TEST(AesText, DecodesOpenSslVectors) {
    TextResult id = decodeAesText(kId12345, "plumtreehill");
    ASSERT_TRUE(id.ok()) << id.error;
    EXPECT_EQ(id.value, std::string("12345\0\0\0\0\0\0\0\0\0\0\0", 16));
    // Upper-case digits read the same.
    std::string upper = kId12345;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decodeAesText(upper, "plumtreehill").value, id.value);

    TextResult host = decodeAesText(kHost256, "mq7#vl!2z", AesKind::Aes256);
    ASSERT_TRUE(host.ok()) << host.error;
    EXPECT_EQ(upToZero(host.value), "host.example");
    // Key text longer than the key: only its first 16 bytes count.
    EXPECT_EQ(decodeAesText(kId12345, std::string("plumtreehill\0\0\0\0tail", 20)).value, id.value);
}

TEST(AesText, EncoderMatchesOpenSslAndRoundTrips) {
    EXPECT_EQ(encodeAesText("12345", "plumtreehill", AesKind::Aes128, false), kId12345);
    EXPECT_EQ(encodeAesText("host.example", "mq7#vl!2z", AesKind::Aes256, false), kHost256);
    for (AesKind kind : {AesKind::Aes128, AesKind::Aes192, AesKind::Aes256}) {
        for (const std::string& plain : std::vector<std::string>{"", "x", std::string(16, 'a'), std::string(33, 'b')}) {
            std::string text = encodeAesText(plain, "some key", kind);
            TextResult back = decodeAesText(text, "some key", kind);
            ASSERT_TRUE(back.ok()) << back.error;
            EXPECT_EQ(back.value.size() % 16, 0u);
            EXPECT_EQ(upToZero(back.value), plain);
        }
    }
    // A different key size does not decode to the same text.
    std::string t = encodeAesText("abc", "k", AesKind::Aes192);
    EXPECT_NE(upToZero(decodeAesText(t, "k", AesKind::Aes128).value), "abc");
}

TEST(AesText, RejectsMalformedText) {
    std::string valid = kId12345;
    struct Case {
        const char* what;
        std::string text;
        const char* errorHas;
    } cases[] = {
        {"bad hex", "05000000000000zz8ea8b9d5220786052a3708eb91bcbcef", "bad hex"},
        {"blank inside", "0500000000000000 8ea8b9d5220786052a3708eb91bcbce", "bad hex"},
        {"body not whole blocks", valid.substr(0, valid.size() - 2), "16"},
        {"shorter than length field", "0500", "short"},
        {"empty", "", "short"},
    };
    for (const auto& c : cases) {
        TextResult r = decodeAesText(c.text, "plumtreehill");
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error.find(c.errorHas), std::string::npos) << c.what << ": " << r.error;
    }
}

TEST(AesText, FinalSingleDigitIsItsOwnByte) {
    // 47 digits: 23 pairs and a last digit "f" read as byte 0x0f, the same as "0f".
    std::string even = kId12345;
    std::string odd = even.substr(0, even.size() - 2) + "f";
    std::string padded = even.substr(0, even.size() - 2) + "0f";
    TextResult a = decodeAesText(odd, "plumtreehill"), b = decodeAesText(padded, "plumtreehill");
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(hexToBytes("abc").value, std::string("\xab\x0c", 2));
}

TEST(SaltedEncode, LengthSeedAndChain) {
    unsigned seed = 0x10;
    auto fixed = [&seed] { return seed; };
    // s0 = 0x10; s1 = ((0x10 + 'a') % 255) ^ 'p' = 0x71 ^ 0x70 = 0x01;
    // s2 = ((0x01 + 'b') % 255) ^ 'w' = 0x63 ^ 0x77 = 0x14
    EXPECT_EQ(encodeSalted("ab", "pwoxnt%$(!+=~", fixed), "100114");
    // The sum wraps at 255 (0xff + 1 -> 1; an empty key leaves s as it is).
    seed = 0xFF;
    EXPECT_EQ(encodeSalted("\x01", "", fixed), "ff01");
    // The key cycles: the third byte uses the first key byte again.
    seed = 0;
    EXPECT_EQ(encodeSalted("\x01\x01\x01", "\x10\x20", fixed), "00113223");

    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        std::string s = encodeSalted("ab", "pwoxnt%$(!+=~");
        EXPECT_EQ(s.size(), 6u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(s);
    }
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(encodeSalted(std::string(20, 'x'), "pwoxnt%$(!+=~").size(), 42u);
}

TEST(Md5, KnownDigests) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SignInArguments, DecodesLauncherArguments) {
    const std::string idKey = "plumtreehill", pwdKey = "warbly";
    auto id = [&](const std::string& t) { return encodeAesText(t, idKey); };
    auto pwd = [&](const std::string& t) { return encodeAesText(t, pwdKey); };
    using K = SignInDecode::Kind;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        K kind;
        int32_t userId;
        std::string password;
    } cases[] = {
        {"none", {}, K::NotCommandLine, 0, ""},
        {"one", {id("10001")}, K::NotCommandLine, 0, ""},
        {"three", {id("10001"), pwd("pw"), "x"}, K::NotCommandLine, 0, ""},
        {"openssl vectors", {kId12345, kPwd40}, K::SignedIn, 12345, "abcdefghijklmnopqrstuvwxyz012345"},
        {"blanks around id", {"  " + id("77") + " ", pwd("  pw \t")}, K::SignedIn, 77, "pw"},
        {"zero id clears password", {id("0"), pwd("pw")}, K::SignedIn, 0, ""},
        {"not a number", {id("12ab"), pwd("pw")}, K::SignedIn, 0, ""},
        {"beyond int32", {id("4294967296"), pwd("pw")}, K::SignedIn, 0, ""},
        {"negative", {id("-5"), pwd("pw")}, K::SignedIn, -5, "pw"},
        {"read to first zero", {id(std::string("88\0" "99", 5)), pwd("pw")}, K::SignedIn, 88, "pw"},
        {"bad hex", {"zz", pwd("pw")}, K::Invalid, 0, ""},
        {"bad password length", {id("1"), pwd("pw").substr(0, 30)}, K::Invalid, 0, ""},
    };
    for (const auto& c : cases) {
        SignInDecode r = decodeSignInArguments(c.args, idKey, pwdKey);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.userId, c.userId) << c.what;
        EXPECT_EQ(r.password, c.password) << c.what;
        EXPECT_EQ(r.error.empty(), c.kind != K::Invalid) << c.what << ": " << r.error;
    }
}

} // namespace
} // namespace vel
