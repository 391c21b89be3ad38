/*
 * Enciphers and deciphers byte buffers in place with TEA. The key text becomes four words, the
 * block functions run 32 rounds with them over 8 bytes, and the stream functions walk the buffer
 * block by block, adding or removing padding and trailer. TEncrypt holds its lock for the whole
 * pass.
 */
#include "net/tea.h"

#include "core/bytes.h"

namespace vel {
namespace {
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr uint32_t kDecipherSum = 0xC6EF3720u; // kDelta * 32 mod 2^32
} // namespace

TeaKey TeaKey::fromText(std::string_view keyText) {
    uint8_t raw[16]{};
    for (size_t i = 0; i < 16 && i < keyText.size(); ++i) raw[i] = static_cast<uint8_t>(keyText[i]);
    TeaKey key;
    for (int i = 0; i < 4; ++i) key.k[i] = loadLE<uint32_t>(raw + 4 * i);
    return key;
}

void teaEncipherBlock(uint8_t* b, const TeaKey& key) {
    uint32_t y = loadLE<uint32_t>(b), z = loadLE<uint32_t>(b + 4), sum = 0;
    const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
    for (int i = 0; i < 32; ++i) {
        sum += kDelta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        // Mixes in the y just updated, so deciphering must undo z before y.
        z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    }
    storeLE(b, y);
    storeLE(b + 4, z);
}

void teaDecipherBlock(uint8_t* b, const TeaKey& key) {
    // Starts from the sum enciphering ends with and counts back to 0 over the 32 rounds.
    uint32_t y = loadLE<uint32_t>(b), z = loadLE<uint32_t>(b + 4), sum = kDecipherSum;
    const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
    for (int i = 0; i < 32; ++i) {
        z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= kDelta;
    }
    storeLE(b, y);
    storeLE(b + 4, z);
}

void TeaEncryptStream(std::vector<uint8_t>& stream, const TeaKey& key) {
    // Taken before padding hides the real length: 13 bytes grow to 16, then to 20 with the
    // trailer.
    const size_t plain = stream.size();
    stream.resize((plain + 7) / 8 * 8, 0);
    for (size_t off = 0; off < stream.size(); off += 8) teaEncipherBlock(stream.data() + off, key);
    uint8_t trailer[4];
    // The trailer stays unenciphered, so the length can be checked before any block is touched.
    storeLE(trailer, static_cast<int32_t>(plain));
    stream.insert(stream.end(), trailer, trailer + 4);
}

void TeaDecryptStream(std::vector<uint8_t>& stream, const TeaKey& key) {
    // Without this check the unsigned subtraction below would wrap.
    if (stream.size() < 4) throw NetError(kInvalidDataSize);
    const size_t body = stream.size() - 4;
    const int32_t plain = loadLE<int32_t>(stream.data() + body);
    // A stored length beyond the deciphered body would mean reading past the block.
    if (body % 8 != 0 || plain < 0 || static_cast<size_t>(plain) > body) throw NetError(kInvalidDataSize);
    for (size_t off = 0; off < body; off += 8) teaDecipherBlock(stream.data() + off, key);
    // Cuts off padding and trailer together: 20 bytes with a stored length of 13 shrink to 13.
    stream.resize(static_cast<size_t>(plain));
}

TEncrypt::TEncrypt(std::string_view keyText) : key_(TeaKey::fromText(keyText)) {}

size_t TEncrypt::Encrypt(std::vector<uint8_t>& buffer) {
    MutexLock lock(lock_);
    TeaEncryptStream(buffer, key_);
    return buffer.size();
}

size_t TEncrypt::Decrypt(std::vector<uint8_t>& buffer) {
    MutexLock lock(lock_);
    TeaDecryptStream(buffer, key_);
    return buffer.size();
}

} // namespace vel
