/*
 * Converts text to and from hex, with or without a key. hexToBytes feeds decodeAesText, which sets
 * aside the 8-byte length field and deciphers the rest through aesEcb; encodeAesText builds the
 * same layout and runs aesEcb the other way. encodeSalted uses no AES: it chains each byte into a
 * running state. Decoding reports failure through TextResult, while encodeAesText and md5Hex
 * return an empty string when OpenSSL fails.
 */
#include "core/codecs.h"

#include "core/bytes.h"
#include "core/text.h"

#include <openssl/evp.h>

#include <memory>
#include <random>

namespace vel {
namespace {

const EVP_CIPHER* ecbCipher(AesKind kind) {
    switch (kind) {
    case AesKind::Aes192: return EVP_aes_192_ecb();
    case AesKind::Aes256: return EVP_aes_256_ecb();
    default: return EVP_aes_128_ecb();
    }
}

// Lets unique_ptr free the context on every early return of aesEcb.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs AES-ECB without padding over whole blocks; false only when OpenSSL fails.
bool aesEcb(bool encrypt, AesKind kind, std::string_view keyText, const uint8_t* in, size_t n,
            uint8_t* out) {
    uint8_t key[32] = {};
    // The AesKind values are the key sizes in bytes, so this cast must never give more than the 32
    // bytes of `key`.
    size_t keyLen = static_cast<size_t>(kind);
    std::memcpy(key, keyText.data(), std::min(keyText.size(), keyLen));
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), ecbCipher(kind), nullptr, key, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    // With padding left on, OpenSSL would add a block when enciphering and check padding bytes
    // when deciphering, and the length test at the end would fail.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int outLen = 0, finLen = 0;
    if (n > 0 && EVP_CipherUpdate(ctx.get(), out, &outLen, in, static_cast<int>(n)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + outLen, &finLen) != 1) return false;
    return static_cast<size_t>(outLen + finLen) == n;
}

} // namespace

TextResult hexToBytes(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2 + 1);
    // "ABC" gives 0xAB from the first pair, then 0x0C from the lone C.
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexDigitValue(hex[i]);
        if (hi < 0) return TextResult::failure("bad hex character at position " + std::to_string(i));
        if (i + 1 == hex.size()) {
            out.push_back(static_cast<char>(hi)); // a final single digit is a byte of its own
            break;
        }
        int lo = hexDigitValue(hex[i + 1]);
        if (lo < 0) return TextResult::failure("bad hex character at position " + std::to_string(i + 1));
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return TextResult::success(std::move(out));
}

TextResult decodeAesText(std::string_view text, std::string_view key, AesKind kind) {
    TextResult raw = hexToBytes(text);
    if (!raw.ok()) return raw;
    const std::string& bytes = raw.value;
    // Checked before the subtraction, which would otherwise wrap to a huge unsigned size.
    if (bytes.size() < 8) return TextResult::failure("text too short for its length field");
    size_t body = bytes.size() - 8;
    if (body % 16 != 0)
        return TextResult::failure("enciphered part is " + std::to_string(body) +
                                   " bytes, not a whole number of 16-byte blocks");
    std::string plain(body, '\0');
    if (!aesEcb(false, kind, key, reinterpret_cast<const uint8_t*>(bytes.data()) + 8, body,
                reinterpret_cast<uint8_t*>(plain.data())))
        return TextResult::failure("AES decipher failed");
    return TextResult::success(std::move(plain));
}

std::string encodeAesText(std::string_view plain, std::string_view key, AesKind kind, bool upperHex) {
    // Rounds up to whole blocks: 17 bytes take 32, 16 stay 16, and empty text takes 0, leaving
    // only the length field.
    size_t body = (plain.size() + 15) / 16 * 16;
    std::string padded(body, '\0');
    std::memcpy(padded.data(), plain.data(), plain.size());
    std::string out(8 + body, '\0');
    storeLE(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint64_t>(plain.size()));
    if (!aesEcb(true, kind, key, reinterpret_cast<const uint8_t*>(padded.data()), body,
                reinterpret_cast<uint8_t*>(out.data()) + 8))
        return {};
    return toHex(out, upperHex);
}

std::string encodeSalted(std::string_view text, std::string_view key, const RandomByte& random) {
    unsigned s = random() & 0xFFu;
    std::string out;
    out.reserve(2 * (text.size() + 1));
    auto put = [&out](unsigned v) {
        static const char* digits = "0123456789abcdef";
        out.push_back(digits[(v >> 4) & 15]);
        out.push_back(digits[v & 15]);
    };
    put(s);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned b = static_cast<unsigned char>(text[i]);
        // An empty key means xor with 0, which also avoids a modulo by zero.
        unsigned k = key.empty() ? 0u : static_cast<unsigned char>(key[i % key.size()]);
        // The remainder is at most 254 and k is one byte, so s always fits two hex digits. With s
        // = 16, b = 65 and k = 107: 81 xor 107 = 58, written "3a", and 58 carries into the next
        // byte.
        s = ((s + b) % 255u) ^ k;
        put(s);
    }
    return out;
}

std::string encodeSalted(std::string_view text, std::string_view key) {
    // One generator per thread, seeded on first use, so callers need no lock.
    thread_local std::mt19937 gen{std::random_device{}()};
    return encodeSalted(text, key, [] { return static_cast<unsigned>(gen()); });
}

std::string md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) return {};
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), len), false);
}

} // namespace vel
