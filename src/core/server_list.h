#pragma once
// The hall server list comes from a small library shipped beside the client that exports
// KeyClient(unsigned char buf[610]): int32 count (at most 6), then 6 entries of 101 bytes,
// each a length byte and up to 100 bytes of AES hex text under the server-list key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vel {

constexpr const char* kServerListLibrary = "velmo_C.key";
constexpr size_t kServerListBufferSize = 610;
constexpr size_t kServerListMaxEntries = 6;
constexpr size_t kServerListEntrySize = 101;
constexpr size_t kServerListMaxText = 100;

// Decodes a filled KeyClient buffer: one address per entry (0 when the entry does not
// decode or its host does not resolve), count clamped to 0..6, lengths to 100.
std::vector<uint32_t> parseServerList(const uint8_t (&buf)[kServerListBufferSize], std::string_view key);

// Loads the library (from appDir first when given, then the normal search path) and
// decodes its list; a missing library or KeyClient gives an empty list.
std::vector<uint32_t> loadServerList(const std::string& libraryName, std::string_view key,
                                     const std::string& appDir = {});

// Host names or dotted addresses separated by commas or blanks ("--server" and Config.ini
// [Servers] Hosts): resolved in order, unresolvable ones left out, at most six.
std::vector<uint32_t> serversFromHosts(std::string_view hosts);

} // namespace vel
