/*
 * Builds a record of random content by acting as the visitor for the record's own field list:
 * fields hands over each field and the matching method overwrites it. Nested records and list
 * elements go back through fill, so they draw from the same generator, and the same seed repeats
 * the same record.
 */
#pragma once
// Fills every field of a record with pseudo-random values through its own field list,
// so that round trips exercise every byte of every layout.
#include <random>

#include "proto/layout.h"

namespace vel::proto::test {

class Fill {
public:
    explicit Fill(uint32_t seed) : rng_(seed) {}

    template <class T>
    void num(size_t, T& v) {
        // Finite values only: a NaN would compare unequal to itself after a round trip.
        if constexpr (std::is_floating_point_v<T>) v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        else v = static_cast<T>(rng_());
    }
    void text(size_t, size_t maxLen, std::string& s) { s = bytes(pick(maxLen)); }
    template <size_t N>
    void raw(size_t, std::array<uint8_t, N>& a) { for (auto& b : a) b = uint8_t(rng_()); }
    template <class R>
    void rec(size_t, R& r) { fill(r); }
    template <size_t N>
    void opaque(std::array<uint8_t, N>& a) { raw(0, a); }
    // The 1200 cap keeps the size small where maxLen is left at SIZE_MAX.
    void blob(size_t, size_t, std::string& s, size_t maxLen = SIZE_MAX) { s = bytes(pick(std::min<size_t>(maxLen, 1200))); }
    void shortBlob(size_t, std::string& s) { s = bytes(pick(255)); }
    template <class R>
    void list(size_t, size_t, std::vector<R>& v, int = 0) {
        // Zero to three elements, both ends included, so empty lists come up too.
        v.resize(pick(3));
        for (auto& e : v) {
            if constexpr (std::is_arithmetic_v<R>) num(0, e);
            else fill(e);
        }
    }

    template <class R>
    void fill(R& r) {
        R::fields(*this, r);
        io::maskNamed(r);   // the canonical form a decoder yields
    }

private:
    size_t pick(size_t max) { return std::uniform_int_distribution<size_t>(0, max)(rng_); }
    std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (auto& c : s) c = char(rng_());
        return s;
    }
    std::mt19937 rng_;
};

template <class R>
R filled(uint32_t seed) {
    R r{};
    Fill(seed).fill(r);
    return r;
}

} // namespace vel::proto::test
