#pragma once
// Machine identity and host/address helpers. IPv4 addresses are uint32 values in network
// byte order (the first octet is the lowest byte in memory).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

// Hardware address of the first non-loopback network interface with a non-zero 6-byte
// address, as 12 uppercase hex digits; empty when there is none.
std::string adapterAddress();

// One entry of the system's interface list, as adapterAddress() reads it.
struct InterfaceEntry {
    bool linkLayer = false;      // the entry carries a hardware address (AF_PACKET)
    bool loopback = false;
    std::vector<uint8_t> hardware;
};
// The choice adapterAddress() makes, over a given list (in the system's order).
std::string adapterAddress(std::span<const InterfaceEntry> interfaces);

// First IPv4 address of the host look-up (dotted text is taken as is); 0 when none.
uint32_t resolve(std::string_view host);

// "a.b.c.d"
std::string addressText(uint32_t address);
// "a.b.c.*": the fourth octet is hidden when a member's address is shown to others.
std::string maskedAddressText(uint32_t address);

// Network-order address from four octets (a is the first), for tests and tables.
uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

} // namespace vel
