#pragma once
// Field-list machinery shared by every command record.
//
// A record is a plain struct plus one static function that names each field with its
// offset, in the order of the record's table:
//
//     template <class IO, class R> static void fields(IO& io, R& r) {
//         io.num(8, r.userId);            // int32 at 8
//         io.text(16, 32, r.password);    // text[32]: length byte + 32 bytes at 16..48
//     }
//
// The same list drives encoding (exact layout, every byte no field names is zero),
// bounds-checked decoding, and the size of variable records. Offsets are those of the
// whole record, envelope included. Texts are kept as GBK bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/bytes.h"

namespace vel::proto {

inline constexpr int32_t kMagic = 824156;
inline constexpr size_t kEnvelopeSize = 8;

// How the length of a received record is checked: exactly the layout (variable tails
// included), or at least the fixed part with any trailing bytes ignored.
enum class Extent : uint8_t { Exact, AtLeast };

// One 32-byte bit map of kinds 0..255 (bit k of byte k / 8, least significant bit first).
using KindSet = std::array<uint8_t, 32>;

namespace io {

template <class R>
constexpr size_t elementSize() {
    if constexpr (std::is_arithmetic_v<R>) return sizeof(R);
    else return R::kSize;
}

template <class R>
concept HasOpaque = requires(R r) { r.opaque; };

// Tracks how far the named fields reach; base is the offset of the current (sub)record.
class Reach {
public:
    size_t end() const { return end_; }

protected:
    void reach(size_t off, size_t width) { end_ = std::max(end_, base_ + off + width); }
    size_t base_ = 0;
    size_t end_ = 0;
};

// Sizing pass: how many bytes a record with these values takes.
class Measure : public Reach {
public:
    template <class T>
    void num(size_t off, const T&) { reach(off, sizeof(T)); }
    void text(size_t off, size_t maxLen, const std::string&) { reach(off, maxLen + 1); }
    template <size_t N>
    void raw(size_t off, const std::array<uint8_t, N>&) { reach(off, N); }
    template <class R>
    void rec(size_t off, const R&) { reach(off, R::kSize); }
    template <size_t N>
    void opaque(const std::array<uint8_t, N>&) { reach(0, N); }
    void blob(size_t lenOff, size_t dataOff, const std::string& s, size_t maxLen = SIZE_MAX) {
        reach(lenOff, 4);
        reach(dataOff, std::min(s.size(), maxLen));
    }
    void shortBlob(size_t off, const std::string& s) { reach(off, 1 + std::min<size_t>(s.size(), 255)); }
    template <class R>
    void list(size_t countOff, size_t firstOff, const std::vector<R>& v, int extra = 0) {
        reach(countOff, 4);
        reach(firstOff, v.size() * elementSize<R>());
    }
};

// Encoding pass into a zero-filled buffer of the measured size.
class Write {
public:
    Write(ByteWriter& w, size_t base = 0) : w_(w), base_(base) {}
    template <class T>
    void num(size_t off, const T& v) {
        if constexpr (std::is_floating_point_v<T>) {
            w_.seek(base_ + off);
            w_.putDouble(v);
        } else {
            w_.putAt(base_ + off, v);
        }
    }
    void text(size_t off, size_t maxLen, const std::string& s) {
        w_.seek(base_ + off);
        w_.shortText(s, maxLen);
    }
    template <size_t N>
    void raw(size_t off, const std::array<uint8_t, N>& a) {
        w_.seek(base_ + off);
        w_.bytes(a.data(), N);
    }
    template <class R>
    void rec(size_t off, const R& r) {
        Write sub(w_, base_ + off);
        R::fields(sub, r);
    }
    // Bytes no field names, carried unchanged; listed first so that the fields win.
    template <size_t N>
    void opaque(const std::array<uint8_t, N>& a) { raw(0, a); }
    void blob(size_t lenOff, size_t dataOff, const std::string& s, size_t maxLen = SIZE_MAX) {
        size_t len = std::min(s.size(), maxLen);
        w_.putAt(base_ + lenOff, static_cast<int32_t>(len));
        w_.seek(base_ + dataOff);
        w_.bytes(s.data(), len);
    }
    void shortBlob(size_t off, const std::string& s) {
        size_t len = std::min<size_t>(s.size(), 255);
        w_.putAt(base_ + off, static_cast<uint8_t>(len));
        w_.seek(base_ + off + 1);
        w_.bytes(s.data(), len);
    }
    template <class R>
    void list(size_t countOff, size_t firstOff, const std::vector<R>& v, int extra = 0) {
        w_.putAt(base_ + countOff, static_cast<int32_t>(v.size()) - extra);
        for (size_t i = 0; i < v.size(); ++i) {
            size_t off = firstOff + i * elementSize<R>();
            if constexpr (std::is_arithmetic_v<R>) num(off, v[i]);
            else rec(off, v[i]);
        }
    }

private:
    ByteWriter& w_;
    size_t base_;
};

// Zeroes the bytes that named fields cover, so that a record's opaque copy holds only
// the bytes no field names (one canonical form, whatever the field values).
class Mask {
public:
    Mask(uint8_t* rec, size_t size, size_t base = 0) : p_(rec), n_(size), base_(base) {}
    template <class T>
    void num(size_t off, const T&) { clear(off, sizeof(T)); }
    void text(size_t off, size_t maxLen, const std::string&) { clear(off, maxLen + 1); }
    template <size_t N>
    void raw(size_t off, const std::array<uint8_t, N>&) { clear(off, N); }
    template <class R>
    void rec(size_t off, const R&) { clear(off, R::kSize); }
    template <size_t N>
    void opaque(const std::array<uint8_t, N>&) {}
    void blob(size_t, size_t, const std::string&, size_t = SIZE_MAX) {}
    void shortBlob(size_t, const std::string&) {}
    template <class R>
    void list(size_t, size_t, const std::vector<R>&, int = 0) {}

private:
    void clear(size_t off, size_t width) {
        size_t from = std::min(base_ + off, n_);
        size_t to = std::min(base_ + off + width, n_);
        std::fill(p_ + from, p_ + to, uint8_t{0});
    }
    uint8_t* p_;
    size_t n_;
    size_t base_;
};

template <class R>
void maskNamed(R& r) {
    if constexpr (HasOpaque<R>) {
        Mask m(r.opaque.data(), r.opaque.size());
        R::fields(m, r);
    }
}

// Decoding pass. Every read is bounds-checked; the first failure clears ok() and the
// record is refused.
class Read : public Reach {
public:
    explicit Read(std::span<const uint8_t> data, size_t base = 0) : data_(data) { base_ = base; }
    bool ok() const { return ok_; }

    template <class T>
    void num(size_t off, T& v) {
        reach(off, sizeof(T));
        ByteReader r(data_);
        if constexpr (std::is_floating_point_v<T>) {
            r.seek(base_ + off);
            v = r.getDouble();
        } else {
            v = r.at<T>(base_ + off);
        }
        ok_ = ok_ && r.ok();
    }
    void text(size_t off, size_t maxLen, std::string& s) {
        reach(off, maxLen + 1);
        ByteReader r(data_);
        r.seek(base_ + off);
        s = r.shortText(maxLen);
        ok_ = ok_ && r.ok();
    }
    template <size_t N>
    void raw(size_t off, std::array<uint8_t, N>& a) {
        reach(off, N);
        ByteReader r(data_);
        r.seek(base_ + off);
        r.bytes(a.data(), N);
        ok_ = ok_ && r.ok();
    }
    template <class R>
    void rec(size_t off, R& r) {
        reach(off, R::kSize);
        if (!fits(base_ + off, R::kSize)) { ok_ = false; return; }
        Read sub(data_, base_ + off);
        R::fields(sub, r);
        ok_ = ok_ && sub.ok();
        maskNamed(r);
    }
    template <size_t N>
    void opaque(std::array<uint8_t, N>& a) { raw(0, a); }
    void blob(size_t lenOff, size_t dataOff, std::string& s, size_t maxLen = SIZE_MAX) {
        int32_t len = 0;
        num(lenOff, len);
        if (!ok_ || len < 0 || static_cast<size_t>(len) > maxLen || !fits(base_ + dataOff, size_t(len))) {
            ok_ = false;
            return;
        }
        reach(dataOff, size_t(len));
        s.assign(reinterpret_cast<const char*>(data_.data() + base_ + dataOff), size_t(len));
    }
    void shortBlob(size_t off, std::string& s) {
        uint8_t len = 0;
        num(off, len);
        if (!ok_ || !fits(base_ + off + 1, len)) { ok_ = false; return; }
        reach(off + 1, len);
        s.assign(reinterpret_cast<const char*>(data_.data() + base_ + off + 1), len);
    }
    template <class R>
    void list(size_t countOff, size_t firstOff, std::vector<R>& v, int extra = 0) {
        int32_t count = 0;
        num(countOff, count);
        int64_t n = int64_t{count} + extra;
        constexpr size_t w = elementSize<R>();
        // The count is checked against the bytes present before anything is allocated.
        if (!ok_ || n < 0 || !fits(base_ + firstOff, size_t(n) * w)) { ok_ = false; return; }
        v.assign(size_t(n), R{});
        for (size_t i = 0; i < v.size() && ok_; ++i) {
            size_t off = firstOff + i * w;
            if constexpr (std::is_arithmetic_v<R>) num(off, v[i]);
            else rec(off, v[i]);
        }
    }

private:
    bool fits(size_t off, size_t len) const { return off <= data_.size() && len <= data_.size() - off; }
    std::span<const uint8_t> data_;
    bool ok_ = true;
};

} // namespace io

template <class T>
concept HasCode = requires { T::kCode; };

template <class T>
constexpr Extent extentOf() {
    if constexpr (requires { T::kExtent; }) return T::kExtent;
    else return Extent::Exact;
}

// Exact layout; bytes that no field covers are zero. Command records (those with a
// kCode) get the envelope: magic at 0, command code at 4.
template <class T>
Bytes encodeRecord(const T& self) {
    io::Measure m;
    T::fields(m, self);
    ByteWriter w(std::max<size_t>(T::kSize, m.end()));
    if constexpr (HasCode<T>) {
        w.putAt<int32_t>(0, kMagic);
        w.putAt<int32_t>(4, T::kCode);
    }
    io::Write wr(w);
    T::fields(wr, self);
    return w.take();
}

// Refuses (nullopt) a record shorter than its layout, one longer when the layout is
// exact, a wrong magic or command code, and any count or length that points outside.
template <class T>
std::optional<T> decodeRecord(std::span<const uint8_t> data) {
    if (data.size() < T::kSize) return std::nullopt;
    if constexpr (HasCode<T>) {
        if (data.size() < kEnvelopeSize || loadLE<int32_t>(data.data()) != kMagic ||
            loadLE<int32_t>(data.data() + 4) != T::kCode)
            return std::nullopt;
    }
    T out{};
    io::Read rd(data);
    T::fields(rd, out);
    if (!rd.ok()) return std::nullopt;
    if (extentOf<T>() == Extent::Exact && data.size() != std::max<size_t>(T::kSize, rd.end()))
        return std::nullopt;
    io::maskNamed(out);
    return out;
}

// Declares a record's encode(), decode() and field-wise equality. Records with a kCode
// are commands (envelope included); the others travel inside commands (opaque to the
// envelope) and decode only from exactly their size.
#define VEL_PROTO_RECORD(T)                                                              \
    ::vel::Bytes encode() const { return ::vel::proto::encodeRecord(*this); }            \
    static std::optional<T> decode(std::span<const uint8_t> data) {                     \
        return ::vel::proto::decodeRecord<T>(data);                                      \
    }                                                                                    \
    bool operator==(const T&) const = default;

} // namespace vel::proto
