#pragma once
// Saved passwords. New values are sealed with AES-256-GCM under a random key that belongs to
// the local user (a 32-byte key file, mode 0600, in the user's configuration folder) and
// stored as "v2:" + hex(nonce | ciphertext | tag); the user ID is bound in as associated
// data, so a value copied into another user's folder does not open. Values of the older
// XOR form are still read. A value that cannot be opened reads as no saved password.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vel {

using LegacyPasswordKey = std::array<uint8_t, 3>;

// The user's settings folder: $XDG_CONFIG_HOME/roomclient, else $HOME/.config/roomclient.
std::string defaultKeyDirectory();

class PasswordStore {
public:
    static constexpr const char* kPrefix = "v2:";
    static constexpr const char* kKeyFileName = "password.key";

    PasswordStore(std::string keyDirectory, LegacyPasswordKey legacyKey);

    // Sealed text for UserPwd; creates the key file on first use. Empty when no key could
    // be had (nothing is ever stored in clear).
    std::string protect(int32_t userId, std::string_view password) const;
    // The password, trimmed of blanks; empty when the value cannot be opened.
    std::string reveal(int32_t userId, std::string_view stored) const;

    std::string keyFilePath() const;

    // The older form: each byte xor key[(i + 1) mod 3], two uppercase hex digits per byte.
    static std::string legacyEncode(std::string_view password, const LegacyPasswordKey& key);
    // Hex pairs (non-hex characters skipped), the same xor, then blanks trimmed.
    static std::string legacyDecode(std::string_view stored, const LegacyPasswordKey& key);

private:
    bool loadKey(uint8_t key[32], bool create) const;

    std::string dir_;
    LegacyPasswordKey legacyKey_;
};

} // namespace vel
