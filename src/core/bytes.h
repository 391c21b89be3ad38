#pragma once
// Little-endian access to packed wire records. Readers check every length before they
// read: a short buffer yields zeros and clears ok(), never an out-of-bounds read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vel {

template <class T>
inline T loadLE(const uint8_t* p) {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return static_cast<T>(v);
}

template <class T>
inline void storeLE(uint8_t* p, T value) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U v = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline double loadDoubleLE(const uint8_t* p) {
    uint64_t bits = loadLE<uint64_t>(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}
inline void storeDoubleLE(uint8_t* p, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof d);
    storeLE(p, bits);
}

using Bytes = std::vector<uint8_t>;

// Bounds-checked sequential/positional reader over a byte span.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    explicit ByteReader(std::span<const uint8_t> s) : p_(s.data()), n_(s.size()) {}

    size_t size() const { return n_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return pos_ <= n_ ? n_ - pos_ : 0; }
    bool ok() const { return ok_; }
    bool has(size_t offset, size_t len) const { return offset <= n_ && len <= n_ - offset; }

    void seek(size_t offset) {
        if (offset > n_) ok_ = false;
        pos_ = std::min(offset, n_);
    }
    void skip(size_t len) { seek(pos_ + len); }

    template <class T>
    T get() {
        if (!has(pos_, sizeof(T))) { ok_ = false; pos_ = n_; return T{}; }
        T v = loadLE<T>(p_ + pos_);
        pos_ += sizeof(T);
        return v;
    }
    template <class T>
    T at(size_t offset) {
        if (!has(offset, sizeof(T))) { ok_ = false; return T{}; }
        return loadLE<T>(p_ + offset);
    }
    double getDouble() {
        if (!has(pos_, 8)) { ok_ = false; pos_ = n_; return 0.0; }
        double d = loadDoubleLE(p_ + pos_);
        pos_ += 8;
        return d;
    }
    // Copies len bytes into out (zero-filled when short).
    void bytes(uint8_t* out, size_t len) {
        if (!has(pos_, len)) { ok_ = false; std::memset(out, 0, len); pos_ = n_; return; }
        std::memcpy(out, p_ + pos_, len);
        pos_ += len;
    }
    std::span<const uint8_t> view(size_t len) {
        if (!has(pos_, len)) { ok_ = false; pos_ = n_; return {}; }
        auto s = std::span<const uint8_t>(p_ + pos_, len);
        pos_ += len;
        return s;
    }
    // Zero-terminated text in a fixed field of `width` bytes (no terminator needed).
    std::string fixedText(size_t width) {
        auto s = view(width);
        size_t len = 0;
        while (len < s.size() && s[len] != 0) ++len;
        return std::string(reinterpret_cast<const char*>(s.data()), len);
    }
    // Length-prefixed text[N]: length byte then N bytes; a length above N is clamped to N.
    std::string shortText(size_t maxLen) {
        auto s = view(maxLen + 1);
        if (s.empty()) return {};
        size_t len = std::min<size_t>(s[0], maxLen);
        return std::string(reinterpret_cast<const char*>(s.data() + 1), len);
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Writer into a fixed-size, zero-initialised record; writes past the end are ignored
// and clear ok() (a programming error in a record layout, caught by the tests).
class ByteWriter {
public:
    explicit ByteWriter(size_t size) : buf_(size, 0) {}

    size_t pos() const { return pos_; }
    bool ok() const { return ok_; }
    void seek(size_t offset) { pos_ = offset; }
    void skip(size_t len) { pos_ += len; }

    template <class T>
    void put(T v) {
        if (!room(sizeof(T))) return;
        storeLE(buf_.data() + pos_, v);
        pos_ += sizeof(T);
    }
    template <class T>
    void putAt(size_t offset, T v) {
        if (offset > buf_.size() || sizeof(T) > buf_.size() - offset) { ok_ = false; return; }
        storeLE(buf_.data() + offset, v);
    }
    void putDouble(double d) {
        if (!room(8)) return;
        storeDoubleLE(buf_.data() + pos_, d);
        pos_ += 8;
    }
    void bytes(const void* data, size_t len) {
        if (!room(len)) return;
        if (len) std::memcpy(buf_.data() + pos_, data, len);
        pos_ += len;
    }
    // Zero-terminated text in a fixed field of `width` bytes: cut so that one zero byte stays.
    void fixedText(std::string_view s, size_t width) {
        if (!room(width)) return;
        size_t len = width ? std::min(s.size(), width - 1) : 0;
        if (len) std::memcpy(buf_.data() + pos_, s.data(), len);
        pos_ += width;
    }
    // Length-prefixed text[N] in N + 1 bytes; longer text is cut to N bytes.
    void shortText(std::string_view s, size_t maxLen) {
        if (!room(maxLen + 1)) return;
        size_t len = std::min({s.size(), maxLen, size_t{255}});
        buf_[pos_] = static_cast<uint8_t>(len);
        if (len) std::memcpy(buf_.data() + pos_ + 1, s.data(), len);
        pos_ += maxLen + 1;
    }

    const Bytes& data() const { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    bool room(size_t len) {
        if (pos_ > buf_.size() || len > buf_.size() - pos_) { ok_ = false; return false; }
        return true;
    }
    Bytes buf_;
    size_t pos_ = 0;
    bool ok_ = true;
};

} // namespace vel
