// communityd: the reference community server on one IPv4 address.
//   communityd --address 127.0.0.1 --db site.db --seed data/demo-site.sql --http-port 8080
//              [--admin-socket /tmp/communityd.sock] [--key-file FILE] [--clock-scale N]
//              [--relay-dir-port N] [--relay-port N] [--registration-key-file FILE]
// --key-file holds the command cipher's key text (default: the standard key);
// --relay-dir-port (default 8500) and --relay-port (default 8600) are the UDP ports of the
// relay directory and the media relay on the same address; --registration-key-file holds
// the key of the salted media registrations (default: the standard registration key);
// --clock-scale N runs every server timer N times faster (demos of time-outs).
// --socket-buffer BYTES (default 4 MiB) sizes the command ports' socket buffers;
// --reassembly-bytes BYTES (default 4 MiB) and --reassembly-per-peer N (default 256) bound
// the memory that unfinished messages may hold on each command port.
// --peer-rate BYTES (default 1 MiB, 0 = off) is what the command ports send one peer a
// second (bursts up to --peer-burst BYTES, default 64 KiB); --peer-resends N (default 64,
// 0 = no limit) is how many fragments one peer gets again per 500 ms resend step.
// --mic-minute-ms N is the length of one minute of microphone time (tests of time limits).
// --tourists-per-address N (default 20) caps the live tourist sessions of one address
// (load benchmarks run every bot from one address).
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "server/communityd.h"

namespace {

class ScaledClock final : public vel::Clock {
public:
    explicit ScaledClock(double scale) : scale_(scale), start_(vel::SystemClock::instance().tickMs()) {}
    uint32_t tickMs() const override {
        uint32_t real = vel::tickDiff(vel::SystemClock::instance().tickMs(), start_);
        return static_cast<uint32_t>(static_cast<double>(real) * scale_);
    }

private:
    double scale_;
    uint32_t start_;
};

std::atomic<bool> g_signalled{false};

void onSignal(int) { g_signalled = true; }

int usage() {
    std::fprintf(stderr,
                 "usage: communityd --address IPV4 [--db FILE] [--seed FILE.sql] [--http-port N]\n"
                 "                  [--admin-socket PATH] [--key-file FILE] [--clock-scale N]\n"
                 "                  [--relay-dir-port N] [--relay-port N] [--registration-key-file FILE]\n"
                 "                  [--socket-buffer BYTES] [--reassembly-bytes BYTES] [--reassembly-per-peer N]\n"
                 "                  [--peer-rate BYTES] [--peer-burst BYTES] [--peer-resends N]\n"
                 "                  [--mic-minute-ms N] [--tourists-per-address N]\n");
    return 2;
}

bool parsePort(const std::string& value, uint16_t& port) {
    int n = std::atoi(value.c_str());
    if (n <= 0 || n > 65535) return false;
    port = static_cast<uint16_t>(n);
    return true;
}

bool readKeyFile(const std::string& path, std::string& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    key = s.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return true;
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    vel::server::CommunitydOptions options;
    options.dbPath = "communityd.db";
    double clockScale = 1.0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        std::string value = argv[++i];
        if (arg == "--address") {
            in_addr a{};
            if (inet_pton(AF_INET, value.c_str(), &a) != 1) return usage();
            options.config.address = a.s_addr;
            options.config.addressText = value;
        } else if (arg == "--db") {
            options.dbPath = value;
        } else if (arg == "--seed") {
            if (!readFile(value, options.seedSql)) {
                std::fprintf(stderr, "communityd: cannot read %s\n", value.c_str());
                return 1;
            }
        } else if (arg == "--http-port") {
            int port = std::atoi(value.c_str());
            if (port <= 0 || port > 65535) return usage();
            options.config.httpPort = static_cast<uint16_t>(port);
        } else if (arg == "--admin-socket") {
            options.adminSocket = value;
        } else if (arg == "--key-file") {
            std::string key;
            if (!readFile(value, key)) {
                std::fprintf(stderr, "communityd: cannot read the key file\n");
                return 1;
            }
            while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
            options.commandKey = key;
        } else if (arg == "--relay-dir-port") {
            if (!parsePort(value, options.relayDirectoryPort)) return usage();
        } else if (arg == "--relay-port") {
            if (!parsePort(value, options.relayPort)) return usage();
        } else if (arg == "--registration-key-file") {
            if (!readKeyFile(value, options.registrationKey) || options.registrationKey.empty()) {
                std::fprintf(stderr, "communityd: cannot read the registration key file\n");
                return 1;
            }
        } else if (arg == "--socket-buffer" || arg == "--reassembly-bytes" || arg == "--reassembly-per-peer") {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end || n == 0 || n > (1ull << 30)) return usage();
            if (arg == "--socket-buffer") options.transport.socketBufferBytes = static_cast<int>(n);
            else if (arg == "--reassembly-bytes") options.transport.reassembly.maxBytes = static_cast<size_t>(n);
            else options.transport.reassembly.maxOpenPerPeer = static_cast<size_t>(n);
        } else if (arg == "--peer-rate" || arg == "--peer-burst" || arg == "--peer-resends") {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end || n > (1ull << 30) || (arg == "--peer-burst" && n == 0)) return usage();
            if (arg == "--peer-rate") options.transport.pacing.bytesPerSecond = static_cast<size_t>(n);
            else if (arg == "--peer-burst") options.transport.pacing.burstBytes = static_cast<size_t>(n);
            else options.transport.resendsPerPeerPerStep = static_cast<size_t>(n);
        } else if (arg == "--tourists-per-address") {
            const long n = std::atol(value.c_str());
            if (n < 1 || n > 1000000) return usage();
            options.config.touristsPerAddress = uint32_t(n);
        } else if (arg == "--mic-minute-ms") {
            const long ms = std::atol(value.c_str());
            if (ms < 100 || ms > 3600000) return usage();
            options.config.micMinuteMs = uint32_t(ms);
        } else if (arg == "--clock-scale") {
            clockScale = std::atof(value.c_str());
            if (clockScale <= 0) return usage();
        } else {
            return usage();
        }
    }
    if (options.config.address == 0) return usage();

    vel::setLogSink([](std::string_view text) { std::cerr << text << "\n"; });
    ScaledClock clock(clockScale);
    try {
        vel::server::Communityd server(options, clock);
        server.start();
        std::fprintf(stderr,
                     "communityd: serving %s (hall 23456, rooms 20011/20022/20033, relay directory %u, "
                     "media relay %u, web %d)\n",
                     options.config.addressText.c_str(), unsigned(options.relayDirectoryPort),
                     unsigned(options.relayPort), server.httpPort());
        signal(SIGINT, onSignal);
        signal(SIGTERM, onSignal);
        std::thread watcher([&] {
            while (!g_signalled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                if (server.withCommunity([](vel::server::Community& c) { return c.quitRequested(); })) return;
            }
            server.withCommunity([](vel::server::Community& c) { return c.adminCommand("quit"); });
        });
        server.waitUntilQuit();
        watcher.join();
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "communityd: %s\n", e.what());
        return 1;
    }
    return 0;
}
