/*
 * Reads the machine's hardware address and converts IPv4 addresses between host names, text and
 * numbers. The parameterless adapterAddress() only gathers the system's interface list and leaves
 * the choice to the overload that takes a list, so the choice can be run on made-up entries.
 * Addresses stay in network byte order throughout and are taken apart by memory position, not by
 * shifting.
 */
#include "core/identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vel {

std::string adapterAddress(std::span<const InterfaceEntry> interfaces) {
    for (const InterfaceEntry& e : interfaces) {
        if (!e.linkLayer || e.loopback || e.hardware.size() != 6) continue;
        bool allZero = true;
        for (uint8_t b : e.hardware) allZero = allZero && b == 0;
        if (allZero) continue;
        // Twelve digits and the terminator.
        char buf[13];
        std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X", e.hardware[0], e.hardware[1],
                      e.hardware[2], e.hardware[3], e.hardware[4], e.hardware[5]);
        return buf;
    }
    return {};
}

std::string adapterAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<InterfaceEntry> entries;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        InterfaceEntry e;
        e.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        // ifa_addr may be null for an interface without an address, so it is tested before its
        // family is read.
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            e.linkLayer = true;
            const size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
            e.hardware.assign(ll->sll_addr, ll->sll_addr + n);
        }
        entries.push_back(std::move(e));
    }
    // The entries hold their own copies of the bytes, so the list can go before the choice is
    // made.
    freeifaddrs(list);
    return adapterAddress(entries);
}

uint32_t resolve(std::string_view host) {
    if (host.empty()) return 0;
    std::string name(host);
    in_addr direct{};
    // Dotted text is answered here without a name look-up.
    if (inet_pton(AF_INET, name.c_str(), &direct) == 1) return direct.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return 0;
    uint32_t addr = 0;
    for (addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    return addr;
}

namespace {
void octets(uint32_t address, uint8_t out[4]) { std::memcpy(out, &address, 4); }
} // namespace

std::string addressText(uint32_t address) {
    uint8_t o[4];
    octets(address, o);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return buf;
}

std::string maskedAddressText(uint32_t address) {
    uint8_t o[4];
    octets(address, o);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.*", o[0], o[1], o[2]);
    return buf;
}

uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t o[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, o, 4);
    return v;
}

} // namespace vel
