// links: room_net room_core
// The command receive routine: decipher, validate and queue. Whatever is queued must be a
// whole command header with the magic and a code in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/bytes.h"
#include "net/command_link.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TEncrypt cipher;
    FakeClock clock;
    CommandLink link(cipher, clock, [](uint32_t, uint16_t, const uint8_t*, size_t) {});
    link.receive(0x0100007F, 23456, data, size);
    // The same bytes enciphered, so the validation behind the cipher is reached too.
    std::vector<uint8_t> wire(data, data + size);
    cipher.Encrypt(wire);
    link.receive(0x0100007F, 23456, wire.data(), wire.size());
    while (auto p = link.takeOne()) {
        if (p->size() < 8 || loadLE<int32_t>(p->data()) != 824156) std::abort();
        int32_t code = loadLE<int32_t>(p->data() + 4);
        if (code < 0 || code > 99999) std::abort();
    }
    return 0;
}
