/*
 * Checks small helpers that turn values into text and back, pick bits, format addresses and
 * convert times. Most tests walk a table of inputs and expected results, and for the parsers a
 * refusal is an expected result like any other. Where a helper reads the machine itself, as with
 * its adapters or its clock, only the form or the range of the answer is checked.
 */
#include "core/datetime.h"
#include "core/identity.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vel {
namespace {

TEST(TextHelpers, StripTags) {
    // Only the angle brackets are taken out, so the b between them stays and a, b, c remain. The
    // text from CR LF onwards is cut off, which removes the d.
    EXPECT_EQ(stripTags("a<b>c\r\nd"), "abc");
    EXPECT_EQ(stripTags("<<x>>"), "x");
    EXPECT_EQ(stripTags("one\ntwo"), "one\ntwo"); // only CR LF cuts
}

TEST(TextHelpers, ColoursBothWays) {
    // Stored blue-green-red, shown red-green-blue; the top byte never reaches the text.
    struct Case {
        // Red is the lowest byte: 0x563412 holds red 12, green 34 and blue 56, which reads
        // #123456.
        uint32_t colour;
        const char* html;
    } cases[] = {
        {0x563412, "#123456"}, {0x0000FF, "#FF0000"}, {0xFF8000, "#0080FF"},
        {0, "#000000"},        {0xABCDEF, "#EFCDAB"}, {0xFFFFFF, "#FFFFFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(colourToHtml(c.colour), c.html) << c.html;
        EXPECT_EQ(colourFromHtml(c.html), c.colour) << c.html;
    }
    EXPECT_EQ(colourToHtml(0xFF0000FF), "#FF0000");
    EXPECT_EQ(colourFromHtml("#ff8000"), 0x0080FFu); // lower case reads too

    // The form is exactly # and six hex digits. "#+12345" and "# 12345" have the right length, and
    // a general number parser would accept their sign or blank, so each digit has to be checked.
    for (const char* bad : {"", "#", "red", "123456", "#12345", "#1234567", "#12345G", "#+12345", "# 12345", "$123456"})
        EXPECT_EQ(colourFromHtml(bad), std::nullopt) << bad;
}

TEST(TextHelpers, IntegerText) {
    // A blank in front is accepted but one behind is not. Hex is read as a 32-bit pattern, so
    // $FFFFFFFF is -1, while the decimal 2147483648 is one too many and is refused.
    struct Case {
        const char* text;
        std::optional<int32_t> value;
    } cases[] = {
        {"42", 42},          {" -7", -7},         {"+3", 3},          {"$ff", 255},
        {"0x10", 16},        {"$FFFFFFFF", -1},   {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},               {"2147483648", std::nullopt},
        {"", std::nullopt},  {"-", std::nullopt}, {"12 ", std::nullopt}, {"1e3", std::nullopt},
        {"$", std::nullopt}, {"$123456789", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseInt32(c.text), c.value) << c.text;

    // The operator's and the site database's plain decimals: the whole text or nothing.
    struct Plain {
        const char* text;
        std::optional<long> value;
    } plain[] = {
        {"0", 0},   {"1001", 1001}, {"-5", -5},            {"", std::nullopt},  {" 1", std::nullopt},
        {"1 ", std::nullopt},       {"+1", std::nullopt},  {"0x1", std::nullopt}, {"1a", std::nullopt},
        {"-", std::nullopt},        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : plain) {
        // 7 is not an expected value in the table, so a parser that reports success without
        // storing a number is noticed.
        long v = 7;
        const bool ok = parseDecimal(c.text, v);
        EXPECT_EQ(ok ? std::optional<long>(v) : std::nullopt, c.value) << c.text;
    }
    for (char c : std::string("09afAF")) EXPECT_GE(hexDigitValue(c), 0) << c;
    EXPECT_EQ(hexDigitValue('f'), 15);
    EXPECT_EQ(hexDigitValue('A'), 10);
    // These include the direct neighbours of the digit ranges: / and : around 0-9, @ and G around
    // A-F, and ` and g around a-f.
    for (char c : std::string("gG/:@` x")) EXPECT_EQ(hexDigitValue(c), -1) << c;
}

TEST(TextHelpers, BitsAndMicKinds) {
    EXPECT_TRUE(isBitSet(0x8, 3));
    EXPECT_FALSE(isBitSet(0x8, 2));
    EXPECT_TRUE(isBitSet(0x8, 35)); // taken modulo 32
    EXPECT_TRUE(isBitSet(0x80000000u, 31));
    EXPECT_EQ(bitIf(4, true), 16u);
    EXPECT_EQ(bitIf(4, false), 0u);
    // 33 modulo 32 is 1, which gives 2. A bare shift of a 32-bit value by 33 is undefined in C++,
    // so the reduction has to come first.
    EXPECT_EQ(bitIf(33, true), 2u);

    EXPECT_EQ(micKindName(0), "不在麦");
    EXPECT_EQ(micKindName(1), "公麦");
    EXPECT_EQ(micKindName(6), "排麦(进入麦序)");
    EXPECT_EQ(micKindName(0x80 | 5), "私麦(收费私麦)"); // only the low 7 bits count
    EXPECT_EQ(micKindName(7), "");
}

TEST(Addresses, FormatAndResolve) {
    EXPECT_EQ(maskedAddressText(ipv4(10, 0, 0, 7)), "10.0.0.*");
    EXPECT_EQ(addressText(ipv4(192, 168, 1, 254)), "192.168.1.254");
    EXPECT_EQ(resolve("127.3.4.5"), ipv4(127, 3, 4, 5));
    EXPECT_EQ(resolve("localhost"), ipv4(127, 0, 0, 1));
    EXPECT_EQ(resolve(""), 0u);
    EXPECT_EQ(resolve("999.1.1.1"), 0u);
}

TEST(Addresses, AdapterAddressTakesTheFirstRealHardwareAddress) {
    using E = InterfaceEntry;
    const E lo{true, true, {0, 0, 0, 0, 0, 0}};
    // This address is six bytes long and not zero, so only the loopback flag can rule it out.
    const E loWithAddress{true, true, {1, 2, 3, 4, 5, 6}};
    const E ipv4Entry{false, false, {}};
    const E zero{true, false, {0, 0, 0, 0, 0, 0}};
    const E longAddress{true, false, std::vector<uint8_t>(20, 0x80)}; // InfiniBand-like
    const E shortAddress{true, false, {0xAA, 0xBB, 0xCC, 0xDD}};
    const E eth0{true, false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
    const E eth1{true, false, {0xf0, 0xde, 0xf1, 0x00, 0x00, 0x01}};
    struct Case {
        std::vector<E> list;
        const char* expected;
    } cases[] = {
        {{}, ""},                                             // no adapter at all
        {{lo, loWithAddress}, ""},                            // loopback only
        {{ipv4Entry, zero, longAddress, shortAddress}, ""},   // nothing usable
        {{lo, ipv4Entry, zero, eth0, eth1}, "001A2B3C4D5E"},  // first usable, uppercase digits
        {{longAddress, eth1, eth0}, "F0DEF1000001"},          // the system's order decides
    };
    for (const auto& c : cases) EXPECT_EQ(adapterAddress(c.list), c.expected) << c.expected;

    // The machine's own list goes through the same choice.
    const std::string own = adapterAddress();
    EXPECT_TRUE(own.empty() || (own.size() == 12 && own.find_first_not_of("0123456789ABCDEF") == std::string::npos));
}

TEST(DateTime, SpansAndConversions) {
    const DelphiTime t = 45000.5; // 2023-03-15 12:00
    EXPECT_EQ(secondsBetween(t, addSeconds(90, t)), 90);
    EXPECT_EQ(secondsBetween(addSeconds(90, t), t), 90);
    EXPECT_EQ(secondsBetween(t, addSeconds(-1, t)), 1);
    EXPECT_EQ(secondsBetween(t, t + 1.0), 86400);
    EXPECT_EQ(secondsBetween(t, t + 0.4 / 86400.0), 0);

    using namespace std::chrono;
    // Day 0 is 1899-12-30, and 1970-01-01 comes 25569 days later.
    EXPECT_DOUBLE_EQ(toDelphiTime(system_clock::time_point{}), 25569.0);
    auto tp = sys_days{year{2023} / 3 / 15} + hours{12} + milliseconds{250};
    // The unit is a day, so the tolerance of 1e-9 is about 0.09 milliseconds.
    EXPECT_NEAR(toDelphiTime(tp), 45000.5 + 0.25 / 86400, 1e-9);
    EXPECT_EQ(duration_cast<milliseconds>(fromDelphiTime(toDelphiTime(tp)) - tp).count(), 0);
    // Local now differs from UTC now by the zone offset only (at most 14 hours).
    EXPECT_LE(std::fabs(delphiNow() - toDelphiTime(system_clock::now())), 14.0 / 24 + 1e-3);
}

} // namespace
} // namespace vel
