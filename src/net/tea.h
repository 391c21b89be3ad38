#pragma once
// Command cipher: TEA over 8-byte blocks (no chaining), zero padding and a plain-length
// trailer, and the process-wide TEncrypt that applies it under one lock.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_safety.h"

namespace vel {

// Failure of the transport outside the socket layer ("Invalid data size!").
class NetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kInvalidDataSize = "Invalid data size!";

// The key setting shared with the servers. Only its first 16 bytes key the cipher.
inline constexpr std::string_view kDefaultCommandKey = "Kp4$vTq9!mWx7&Rz2#Hn5*Lb8(Dc3)Yf";

// Four little-endian words k0..k3 from the first 16 bytes of the key text (missing bytes
// of a shorter text count as zero).
struct TeaKey {
    uint32_t k[4]{};
    static TeaKey fromText(std::string_view keyText);
};

void teaEncipherBlock(uint8_t* block8, const TeaKey& key);
void teaDecipherBlock(uint8_t* block8, const TeaKey& key);

// Pads to a multiple of 8 with zeros, enciphers every block in place and appends the
// plain length as int32: L bytes become 8 * ceil(L / 8) + 4.
void TeaEncryptStream(std::vector<uint8_t>& stream, const TeaKey& key);
// Reverse of TeaEncryptStream. Throws NetError(kInvalidDataSize) when the stream is
// shorter than the trailer, the body is not a multiple of 8, or the stored length is
// negative or larger than the body; the stream is left unchanged then.
void TeaDecryptStream(std::vector<uint8_t>& stream, const TeaKey& key);

class TEncrypt {
public:
    explicit TEncrypt(std::string_view keyText = kDefaultCommandKey);
    TEncrypt(const TEncrypt&) = delete;
    TEncrypt& operator=(const TEncrypt&) = delete;

    // In place; the results are the new lengths. Decrypt throws NetError as above.
    size_t Encrypt(std::vector<uint8_t>& buffer);
    size_t Decrypt(std::vector<uint8_t>& buffer);

private:
    Mutex lock_;
    TeaKey key_ VEL_GUARDED_BY(lock_);
};

} // namespace vel
