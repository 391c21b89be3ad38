/*
 * Builds lists of server addresses from either a shared library that fills a fixed buffer with
 * encrypted host names, or plain host text. A library entry that fails keeps its place as 0, so
 * positions still match the buffer, while a failed name in plain text is dropped.
 */
#include "core/server_list.h"

#include "core/bytes.h"
#include "core/codecs.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace vel {

std::vector<uint32_t> parseServerList(const uint8_t (&buf)[kServerListBufferSize], std::string_view key) {
    int32_t n = loadLE<int32_t>(buf);
    size_t count = static_cast<size_t>(std::clamp<int32_t>(n, 0, kServerListMaxEntries));
    std::vector<uint32_t> out;
    for (size_t i = 0; i < count; ++i) {
        // Entry 5, the last, starts at 4 + 101 * 5 = 509 and ends at byte 609, exactly filling the
        // buffer.
        const uint8_t* e = buf + 4 + kServerListEntrySize * i;
        size_t len = std::min<size_t>(e[0], kServerListMaxText);
        std::string_view text(reinterpret_cast<const char*>(e + 1), len);
        TextResult host = decodeAesText(text, key);
        if (!host.ok()) debugMessage("server list entry " + std::to_string(i) + ": " + host.error);
        out.push_back(host.ok() ? resolve(upToZero(host.value)) : 0);
    }
    return out;
}

std::vector<uint32_t> loadServerList(const std::string& libraryName, std::string_view key,
                                     const std::string& appDir) {
    void* lib = nullptr;
    // A name containing a slash is already a path and goes to dlopen unchanged.
    if (!appDir.empty() && libraryName.find('/') == std::string::npos) {
        std::string path = appDir + (appDir.back() == '/' ? "" : "/") + libraryName;
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!lib) lib = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        debugMessage("server list library not loaded: " + libraryName);
        return {};
    }
    using KeyClientFn = void (*)(unsigned char*);
    auto fn = reinterpret_cast<KeyClientFn>(dlsym(lib, "KeyClient"));
    std::vector<uint32_t> out;
    if (fn) {
        uint8_t buf[kServerListBufferSize] = {};
        fn(buf);
        out = parseServerList(buf, key);
    } else {
        debugMessage("server list library has no KeyClient: " + libraryName);
    }
    // The result holds plain numbers, so nothing in it refers to the library once it is closed.
    dlclose(lib);
    return out;
}

std::vector<uint32_t> serversFromHosts(std::string_view hosts) {
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < hosts.size() && out.size() < kServerListMaxEntries) {
        const size_t end = hosts.find_first_of(", \t", i);
        const std::string_view name = hosts.substr(i, end == std::string_view::npos ? end : end - i);
        // In "a, b" the comma and the blank enclose an empty name, which is skipped. An address of
        // 0 means the name did not resolve.
        if (!name.empty())
            if (const uint32_t addr = resolve(name)) out.push_back(addr);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return out;
}

} // namespace vel
