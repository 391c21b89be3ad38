// The server-list library shipped beside the client. KeyClient fills the caller's 610-byte
// buffer with up to six entries read from a text file: the file named by VEL_SERVER_LIST,
// else "serverlist.txt" in the folder of this library. Each non-blank line is one entry,
// already encoded (AES hex text under the server-list key); lines starting with '#' are
// comments. Entries longer than 100 characters are skipped.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr size_t kBufferSize = 610;
constexpr int kMaxEntries = 6;
constexpr size_t kEntrySize = 101;
constexpr size_t kMaxText = 100;

std::string listPath() {
    const char* env = std::getenv("VEL_SERVER_LIST");
    if (env && *env) return env;
    Dl_info info{};
    std::string dir = ".";
    if (dladdr(reinterpret_cast<void*>(&listPath), &info) && info.dli_fname) {
        std::string self = info.dli_fname;
        size_t slash = self.rfind('/');
        if (slash != std::string::npos) dir = self.substr(0, slash);
    }
    return dir + "/serverlist.txt";
}

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void KeyClient(unsigned char* buf) {
    if (!buf) return;
    std::memset(buf, 0, kBufferSize);
    std::ifstream in(listPath());
    int32_t n = 0;
    std::string line;
    while (n < kMaxEntries && std::getline(in, line)) {
        std::string entry = trimmed(line);
        if (entry.empty() || entry[0] == '#' || entry.size() > kMaxText) continue;
        unsigned char* e = buf + 4 + kEntrySize * static_cast<size_t>(n);
        e[0] = static_cast<unsigned char>(entry.size());
        std::memcpy(e + 1, entry.data(), entry.size());
        ++n;
    }
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (8 * i));
}
