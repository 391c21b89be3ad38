// links: room_proto room_core
// Arbitrary bytes to every hall and room record decoder. The first byte also picks one
// command whose envelope is stamped onto the rest, so that the fuzzer reaches the bodies.
// Whatever decodes must re-encode to bytes that decode and encode to the same bytes.
#include <cstdlib>

#include "proto/all.h"

using namespace vel;
using namespace vel::proto;

namespace {

template <class T>
void roundTrip(std::span<const uint8_t> data) {
    auto x = T::decode(data);
    if (!x) return;
    Bytes once = x->encode();
    auto y = T::decode(once);
    if (!y || y->encode() != once) std::abort();
}

struct Raw {
    std::span<const uint8_t> data;
    template <class T>
    void operator()() const { roundTrip<T>(data); }
};

struct Stamped {
    std::span<const uint8_t> body;
    size_t pick;
    size_t* index;
    template <class T>
    void operator()() const {
        if ((*index)++ != pick) return;
        Bytes b(body.begin(), body.end());
        if (b.size() < kEnvelopeSize) b.resize(kEnvelopeSize);
        storeLE<int32_t>(b.data(), kMagic);
        storeLE<int32_t>(b.data() + 4, T::kCode);
        roundTrip<T>(b);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    HallCommands::forEach(Raw{in});
    RoomCommands::forEach(Raw{in});
    MicCommands::forEach(Raw{in});
    SharedBlocks::forEach(Raw{in});
    if (size > 0) {
        size_t pick = data[0] % (HallCommands::size + RoomCommands::size);
        size_t index = 0;
        Stamped s{in.subspan(1), pick, &index};
        HallCommands::forEach(s);
        RoomCommands::forEach(s);
        // Shared records are fixed-size: give each one exactly its size.
        SharedBlocks::forEach([&]<class T>() {
            Bytes b(in.begin() + 1, in.end());
            b.resize(T::kSize);
            roundTrip<T>(b);
        });
    }
    return 0;
}
