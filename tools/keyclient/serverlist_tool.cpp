// velmo-serverlist: writes the server-list file that the server-list library reads.
//   velmo-serverlist [--key KEY] [-o FILE] HOST...
// Each host name or dotted address becomes one line of AES hex text under the key.
#include "core/client_config.h"
#include "core/codecs.h"
#include "core/server_list.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {
// Returns 2, so a bad command line can be told from the other failures, which return 1. The help
// options end here as well.
int usage() {
    std::cerr << "usage: velmo-serverlist [--key KEY] [-o FILE] HOST...\n"
                 "  at most 6 hosts; the key defaults to the client's server-list key\n";
    return 2;
}
} // namespace

// Encodes every host into memory before anything is written, so one refused host leaves an
// existing output file as it was.
int main(int argc, char** argv) {
    std::string key = vel::BuiltInKeys{}.serverList;
    std::string output;
    std::vector<std::string> hosts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last, with no value behind it, fails this test and falls through to the
        // unknown-option branch. The ++i steps over the value so that it is not taken for a host.
        if ((a == "--key" || a == "-o" || a == "--output") && i + 1 < argc) {
            (a == "--key" ? key : output) = argv[++i];
        } else if (a.rfind("--key=", 0) == 0) {
            // 6 is the length of "--key=", so "--key=abc" gives "abc".
            key = a.substr(6);
        } else if (a == "-h" || a == "--help") {
            return usage();
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "velmo-serverlist: unknown option " << a << "\n";
            return usage();
        } else {
            hosts.push_back(a);
        }
    }
    if (hosts.empty()) return usage();
    if (hosts.size() > vel::kServerListMaxEntries) {
        std::cerr << "velmo-serverlist: at most " << vel::kServerListMaxEntries << " hosts fit the list\n";
        return 1;
    }
    std::string text;
    for (const auto& h : hosts) {
        std::string line = vel::encodeAesText(h, key);
        // The limit applies to the encoded hex text, not to the host name, because the reading
        // library skips longer entries.
        if (line.empty() || line.size() > vel::kServerListMaxText) {
            std::cerr << "velmo-serverlist: \"" << h << "\" is too long: its entry would be " << line.size()
                      << " characters, the limit is " << vel::kServerListMaxText << "\n";
            return 1;
        }
        text += line + "\n";
    }
    if (output.empty()) {
        std::cout << text;
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Tested after close(), which flushes, so a failed open and a failed final write both show
    // here.
    if (!out) {
        std::cerr << "velmo-serverlist: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
