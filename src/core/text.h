#pragma once
// Small text, colour and bit helpers shared by the configuration, chat and room code.
// Texts are byte strings; where a comparison ignores case it folds ASCII letters only and
// leaves both bytes of a GBK double-byte character untouched.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vel {

// Removes leading and trailing bytes <= ' ' (blanks, control characters and zero bytes).
std::string_view trimBlanks(std::string_view s);

// The text up to (not including) its first zero byte.
std::string_view upToZero(std::string_view s);

// ASCII case folding that skips the trail byte of GBK double-byte characters.
std::string foldCase(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);

// The longest prefix of at most maxBytes bytes that does not split a GBK double-byte
// character.
std::string cutGbk(std::string_view gbkText, size_t maxBytes);

// The parts one after another, in one allocation. Also the way to join texts where
// `"literal" + std::string(...)` would do: GCC 12 at -O3 misreads that operator's inlined
// insert as an overlapping copy and warns (-Wrestrict, GCC bug 105329).
std::string concat(std::initializer_list<std::string_view> parts);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// Integer text as the INI reader and the sign-in arguments accept it: optional leading
// blanks, optional sign, then decimal digits, or hexadecimal after "$", "x" or "0x"
// (hexadecimal may use all 32 bits). Anything else, or a value outside int32, is nullopt.
std::optional<int32_t> parseInt32(std::string_view s);
// Plain decimal text, the whole of it: optional '-', then digits; nothing else (no blanks,
// no '+', no hexadecimal). False when empty, malformed or outside long.
bool parseDecimal(std::string_view s, long& out);

// Removes every '<' and '>' and cuts the text at its first "\r\n".
std::string stripTags(std::string_view text);

// Colours are stored blue-green-red (0x00BBGGRR, the top byte is ignored); HTML wants
// "#RRGGBB" (upper case).
std::string colourToHtml(uint32_t colour);
// "#RRGGBB" (either case) back to 0x00BBGGRR: a '#' and exactly six hexadecimal digits,
// nothing else; nullopt otherwise.
std::optional<uint32_t> colourFromHtml(std::string_view text);

// True when bit (n mod 32) of value is set.
bool isBitSet(uint32_t value, int n);
// 1 << (n mod 32) when cond holds, else 0.
uint32_t bitIf(int n, bool cond);

// Name of a microphone kind (its low 7 bits), UTF-8; empty for an unknown kind.
std::string micKindName(int kind);

// Value of one hexadecimal digit (either case); -1 for any other character.
int hexDigitValue(char c);

// Bytes as hexadecimal text.
std::string toHex(std::string_view bytes, bool upper = false);

} // namespace vel
