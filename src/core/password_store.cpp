/*
 * Seals passwords with AES-256-GCM and opens them again, using a key read from a file on each call
 * and wiped once the cipher work is done. protect may create that file; reveal never does, since a
 * fresh key could not open an older value. Both rely on the same byte layout and the same
 * associated data, so a change to one must be matched in the other. Text without the prefix takes
 * the older XOR path instead.
 */
#include "core/password_store.h"

#include "core/codecs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/user_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vel {
namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// mkdir -p with mode 0700 for the folders it creates.
bool makeDirs(const std::string& dir) {
    if (dir.empty()) return false;
    // Each prefix that ends before a slash or at the end of the text is made in turn: "/a/b" tries
    // "/a", then "/a/b". Starting at 1 keeps a leading slash from producing an empty name.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // mkdir reports EEXIST for a plain file too, so the finished path is checked to be a
    // directory.
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool readAll(int fd, uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        // 0 means the file ended before n bytes, which is a failure; a short read only goes round
        // again.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* in, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, in + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// This text is authenticated but not stored, so changing its wording would make all values sealed
// before unreadable.
std::string aad(int32_t userId) { return "roomclient password " + std::to_string(userId); }

} // namespace

std::string defaultKeyDirectory() { return userConfigFolder(UserHome::fromEnvironment()); }

PasswordStore::PasswordStore(std::string keyDirectory, LegacyPasswordKey legacyKey)
    : dir_(std::move(keyDirectory)), legacyKey_(legacyKey) {}

std::string PasswordStore::keyFilePath() const { return dir_ + "/" + kKeyFileName; }

bool PasswordStore::loadKey(uint8_t key[32], bool create) const {
    const std::string path = keyFilePath();
    // The first round may find no file and create one; the second then opens whatever key is in
    // place. The key handed back is thus read from the file, never taken from the fresh bytes
    // directly.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st {};
            // A file of the wrong type or size is refused and left alone, not replaced by a new
            // key.
            bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == kKeyLen &&
                      readAll(fd, key, kKeyLen);
            ::close(fd);
            if (!ok) debugMessage("PasswordStore: key file unusable");
            return ok;
        }
        // Only a missing file leads to creation. After any other error, such as denied access, a
        // key may exist, so none is made.
        if (!create || errno != ENOENT || !makeDirs(dir_)) return false;
        // Write the new key under a temporary name, then link it in place: a second client
        // starting at the same moment either wins or reads the winner's key.
        std::string tmp = path + ".XXXXXX";
        int tfd = mkstemp(tmp.data()); // mode 0600
        if (tfd < 0) return false;
        uint8_t fresh[kKeyLen];
        // The bytes are synced before the link, so the final name does not appear until the whole
        // key has been written.
        bool ok = RAND_bytes(fresh, kKeyLen) == 1 && ::fchmod(tfd, 0600) == 0 &&
                  writeAll(tfd, fresh, kKeyLen) && ::fsync(tfd) == 0;
        OPENSSL_cleanse(fresh, kKeyLen);
        ok = ::close(tfd) == 0 && ok;
        // link fails when the name exists, where rename would replace the key and lose whatever
        // was sealed under it.
        if (ok) ::link(tmp.c_str(), path.c_str()); // EEXIST: someone else won; read theirs
        ::unlink(tmp.c_str());
        if (!ok) return false;
    }
    return false;
}

std::string PasswordStore::protect(int32_t userId, std::string_view password) const {
    uint8_t key[kKeyLen];
    if (!loadKey(key, true)) return {};
    // An 8-byte password needs 12 + 8 + 16 = 36 bytes, which become 72 hex digits, or 75
    // characters with the prefix.
    std::string out(kNonceLen + password.size() + kTagLen, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    const std::string ad = aad(userId);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // GCM must not repeat a nonce under one key, so each call draws a new one; sealing the same
    // password twice therefore gives different text.
    bool ok = ctx && RAND_bytes(p, kNonceLen) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, p) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                                static_cast<int>(ad.size())) == 1;
    if (ok && !password.empty())
        ok = EVP_EncryptUpdate(ctx.get(), p + kNonceLen, &len,
                               reinterpret_cast<const uint8_t*>(password.data()),
                               static_cast<int>(password.size())) == 1;
    // The tag exists only after the final step, so it is fetched last and placed right behind the
    // ciphertext.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), p + kNonceLen + password.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, p + kNonceLen + password.size()) == 1;
    OPENSSL_cleanse(key, kKeyLen);
    if (!ok) return {};
    return std::string(kPrefix) + toHex(out, false);
}

std::string PasswordStore::reveal(int32_t userId, std::string_view stored) const {
    std::string_view s = trimBlanks(stored);
    if (s.empty()) return {};
    // The older form holds only hex digits, so it can't begin with this prefix.
    if (s.substr(0, 3) != kPrefix) return legacyDecode(s, legacyKey_);
    TextResult raw = hexToBytes(s.substr(3));
    // Whole hex pairs after the 3-character prefix make the total length odd. The shortest value,
    // an empty password, has 12 + 16 = 28 bytes, and the check keeps n below from wrapping.
    if (!raw.ok() || s.size() % 2 != 1 || raw.value.size() < kNonceLen + kTagLen) return {};
    uint8_t key[kKeyLen];
    if (!loadKey(key, false)) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(raw.value.data());
    size_t n = raw.value.size() - kNonceLen - kTagLen;
    std::string plain(n, '\0');
    uint8_t tag[kTagLen];
    std::memcpy(tag, p + kNonceLen + n, kTagLen);
    const std::string ad = aad(userId);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, p) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()),
                                static_cast<int>(ad.size())) == 1;
    if (ok && n > 0)
        ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, p + kNonceLen,
                               static_cast<int>(n)) == 1;
    // The expected tag has to be set before the final step, which compares it. Until that succeeds
    // the decrypted bytes are unverified, so a mismatch wipes them and returns nothing.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + n, &len) == 1;
    OPENSSL_cleanse(key, kKeyLen);
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return {};
    }
    return std::string(trimBlanks(plain));
}

std::string PasswordStore::legacyEncode(std::string_view password, const LegacyPasswordKey& key) {
    std::string x(password);
    // Bytes 0, 1, 2, 3 use key[1], key[2], key[0], key[1]. With key[1] = 0x05, a first byte 0x41
    // becomes 0x44 and is stored as "44".
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] ^ key[(i + 1) % 3]);
    return toHex(x, true);
}

std::string PasswordStore::legacyDecode(std::string_view stored, const LegacyPasswordKey& key) {
    std::string digits;
    for (char c : stored)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    digits.resize(digits.size() / 2 * 2); // an odd last digit is no whole byte
    TextResult raw = hexToBytes(digits);
    std::string x = std::move(raw.value);
    // XOR undoes itself, so the index formula must stay the same as in legacyEncode.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] ^ key[(i + 1) % 3]);
    return std::string(trimBlanks(x));
}

} // namespace vel
