#pragma once
// Keyed text codecs and digests: the AES hex text used by launcher arguments and the
// server list, the salted hex text of relay registrations, and MD5 of passwords.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vel {

// A text result that may fail with a readable message instead of a value.
struct TextResult {
    std::string value;
    std::string error; // empty on success
    bool ok() const { return error.empty(); }
    static TextResult success(std::string v) { return {std::move(v), {}}; }
    static TextResult failure(std::string e) { return {{}, std::move(e)}; }
};

enum class AesKind { Aes128 = 16, Aes192 = 24, Aes256 = 32 };

// Hexadecimal text to bytes, two digits per byte from the start; a final single digit is a
// byte of its own. Fails on any character that is not a hex digit.
TextResult hexToBytes(std::string_view hex);

// AES hex text: hex of [8-byte little-endian plain length][AES-ECB blocks]. Returns the
// deciphered blocks (plain text followed by its zero padding). The key is the key text's
// first 16/24/32 bytes, zero-padded. Fails on bad hex, a text shorter than the length
// field, or a body that is not a whole number of blocks.
TextResult decodeAesText(std::string_view text, std::string_view key, AesKind kind = AesKind::Aes128);

// The matching encoder: length field, plain text zero-padded to whole blocks, AES-ECB, hex.
std::string encodeAesText(std::string_view plain, std::string_view key, AesKind kind = AesKind::Aes128,
                          bool upperHex = true);

// Source of random bytes for the salted encoder (only the low 8 bits are used).
using RandomByte = std::function<unsigned()>;

// Salted hex text: a random seed s, then per text byte b with key byte k (cycling over the
// key): s := ((s + b) mod 255) xor k. Output is the seed and every s as lowercase hex,
// 2 x (length + 1) digits.
std::string encodeSalted(std::string_view text, std::string_view key, const RandomByte& random);
std::string encodeSalted(std::string_view text, std::string_view key);

// MD5 digest as 32 lowercase hex digits.
std::string md5Hex(std::string_view text);

} // namespace vel
