/*
 * Stateless helpers for trimming, comparing, cutting and converting text, working on bytes rather
 * than decoded characters. Case folding and cutting step over two-byte GBK characters so that
 * neither half is changed or split off. trimBlanks and upToZero return views into their input,
 * which must outlive the result; the functions returning strings make copies.
 */
#include "core/text.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace vel {

// Control bytes and zeros count as blanks. GBK second bytes start at 0x40, so trimming can't cut
// into a character.
std::string_view trimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

std::string_view upToZero(std::string_view s) {
    size_t z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

std::string foldCase(std::string_view s) {
    std::string out(s);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        // A second byte may lie between 'A' and 'Z', as in 0x81 0x41; lowering it would turn the
        // character into another one.
        if (c >= 0x81 && c <= 0xFE && i + 1 < out.size()) {
            ++i; // lead byte: the next byte belongs to the same character
        } else if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // Folding keeps the length, so texts of different sizes can be rejected first.
    return a.size() == b.size() && foldCase(a) == foldCase(b);
}

std::string cutGbk(std::string_view gbkText, size_t maxBytes) {
    if (gbkText.size() <= maxBytes) return std::string(gbkText);
    size_t i = 0;
    while (i < maxBytes) {
        const auto c = static_cast<uint8_t>(gbkText[i]);
        size_t w = (c >= 0x81 && c <= 0xFE && i + 1 < gbkText.size()) ? 2 : 1;
        // With maxBytes 3 and two double-byte characters, i is 2 here and 2 + 2 exceeds 3, so only
        // the first character is kept.
        if (i + w > maxBytes) break;
        i += w;
    }
    return std::string(gbkText.substr(0, i));
}

std::string concat(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (std::string_view p : parts) out.append(p);
    return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would match without moving pos, and the loop would not end.
    if (from.empty()) return std::string(text);
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // The search resumes behind the match and never looks at inserted text: replacing "aa" by
        // "b" in "aaa" gives "ba".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

bool parseDecimal(std::string_view s, long& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // All of the text must be used: "12x" returns false, although out has already been set to 12.
    return ec == std::errc() && p == s.data() + s.size();
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<int32_t> parseInt32(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= ' ' && s[i] != '\0') ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    bool hex = false;
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // A sign or a hex prefix with no digits after it is not a number.
    if (i >= s.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int d = hex ? hexDigitValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        if (d < 0) return std::nullopt;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Checking after each digit keeps v small enough that the next multiplication can't
        // overflow 64 bits.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    // Hex is taken as a 32-bit pattern, so "$FFFFFFFF" gives -1, while decimal 4294967295 is
    // refused below.
    if (hex) {
        auto u = static_cast<uint32_t>(v);
        return static_cast<int32_t>(neg ? 0u - u : u);
    }
    if (neg) {
        // -2147483648 is allowed; its magnitude does not fit in int32_t, hence the negation in 64
        // bits.
        if (v > 0x80000000ull) return std::nullopt;
        return static_cast<int32_t>(-static_cast<int64_t>(v));
    }
    if (v > 0x7FFFFFFFull) return std::nullopt;
    return static_cast<int32_t>(v);
}

// Only the angle brackets go, not the words between them: "<b>hi</b>" becomes "bhi/b". The text is
// then cut at the first CR LF.
std::string stripTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '<' && c != '>') out.push_back(c);
    size_t br = out.find("\r\n");
    if (br != std::string::npos) out.resize(br);
    return out;
}

// Red is in the lowest byte, so 0x0000FF gives "#FF0000".
std::string colourToHtml(uint32_t colour) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", colour & 0xFFu, (colour >> 8) & 0xFFu, (colour >> 16) & 0xFFu);
    return buf;
}

std::optional<uint32_t> colourFromHtml(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    uint32_t rgb = 0;
    for (char c : text.substr(1)) {
        const int d = hexDigitValue(c);
        if (d < 0) return std::nullopt;
        rgb = (rgb << 4) | static_cast<uint32_t>(d);
    }
    // Red and blue swap places and green stays: "#FF8000" is read as 0xFF8000 and returned as
    // 0x0080FF.
    return ((rgb >> 16) & 0xFFu) | (rgb & 0xFF00u) | ((rgb & 0xFFu) << 16);
}

// Masking keeps the shift below 32, so n = 32 tests bit 0 again.
bool isBitSet(uint32_t value, int n) { return (value >> (static_cast<unsigned>(n) & 31u)) & 1u; }

uint32_t bitIf(int n, bool cond) { return cond ? 1u << (static_cast<unsigned>(n) & 31u) : 0u; }

std::string micKindName(int kind) {
    static const std::array<const char*, 7> names = {
        "不在麦",
        "公麦",
        "私麦(任何人可连接)",
        "私麦(仅好友可连接)",
        "私麦(需确认可连接)",
        "私麦(收费私麦)",
        "排麦(进入麦序)",
    };
    // Bit 7 is ignored: 0x82 gives the same name as 2.
    unsigned k = static_cast<unsigned>(kind) & 0x7Fu;
    return k < names.size() ? names[k] : std::string();
}

std::string toHex(std::string_view bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // Where char is signed, bytes from 0x80 up would otherwise give a negative index after the
        // shift.
        auto c = static_cast<unsigned char>(ch);
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace vel
