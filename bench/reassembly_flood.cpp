// links: room_net
// Reassembly flood: how much a communityd grows when strangers open messages they never
// finish. Starts communityd on 127.220.0.1 and sends, without signing in, 20,000 first
// fragments of 19 bytes that each claim a 65,535-byte message, from many source ports and
// from one; reports the server's resident memory growth (VmRSS from /proc), next to the
// growth from its peer in the same run: 20,000 complete one-fragment messages of the same
// size (which the server acknowledges and throws away).
//
//   bench_reassembly_flood [--bin BUILD/bin] [--ports N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "net/udp_socket.h"

extern char** environ;
using namespace vel;

namespace {

constexpr const char* kAddress = "127.220.0.1";
constexpr uint16_t kHallPort = 23456;

long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

pid_t startServer(const std::string& bin, const std::string& dir) {
    const std::string exe = bin + "/communityd", db = dir + "/site.db", log = dir + "/log";
    std::vector<std::string> args = {exe, "--address", kAddress, "--db", db, "--http-port", "18220"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void stopServer(pid_t pid) {
    kill(pid, SIGTERM);
    int st = 0;
    for (int i = 0; i < 50 && waitpid(pid, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
}

Bytes firstFragment(int32_t id, uint16_t number, uint16_t claimed, uint16_t dataLen) {
    Bytes d(18 + dataLen, 0x5A);
    storeLE<int32_t>(d.data(), -1);
    storeLE<uint16_t>(d.data() + 4, 1000);
    storeLE<int32_t>(d.data() + 6, id);
    storeLE<uint16_t>(d.data() + 10, number);
    storeLE<uint16_t>(d.data() + 12, claimed);
    storeLE<uint16_t>(d.data() + 14, 0);
    storeLE<uint16_t>(d.data() + 16, dataLen);
    return d;
}

// Sends `total` datagrams spread over `ports` sockets (round robin), paced in small bursts
// so that the server's receive buffer is not what decides the outcome; returns once the
// server has had time to take them in.
void flood(size_t total, size_t ports, bool complete, int32_t& nextId) {
    std::vector<std::unique_ptr<TpkUDPSocket>> socks;
    for (size_t i = 0; i < ports; ++i) {
        auto s = std::make_unique<TpkUDPSocket>();
        s->setBindAddress(inet_addr("127.0.0.1"));
        s->setActive(true);
        socks.push_back(std::move(s));
    }
    const uint32_t to = inet_addr(kAddress);
    for (size_t i = 0; i < total; ++i) {
        const auto number = static_cast<uint16_t>(1 + (i / ports) % 65530);
        const Bytes d = complete ? firstFragment(++nextId, number, 1, 1) : firstFragment(++nextId, number, 65535, 1);
        socks[i % ports]->SendBuf(d.data(), d.size(), kHallPort, to);
        if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

} // namespace

int main(int argc, char** argv) {
    std::string bin;
    size_t ports = 200;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--ports" && i + 1 < argc) ports = std::strtoul(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: bench_reassembly_flood [--bin DIR] [--ports N]\n");
            return 2;
        }
    }
    const auto self = std::filesystem::canonical("/proc/self/exe").parent_path();
    if (bin.empty()) bin = (self.parent_path() / "bin").string();
    if (ports == 0) ports = 1;
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    constexpr size_t kDatagrams = 20000;
    std::printf("reassembly flood: %zu first fragments of 19 bytes claiming 65535 bytes each, to %s:%u\n", kDatagrams,
                kAddress, unsigned(kHallPort));
    int rc = 0;
    struct Case {
        const char* what;
        size_t ports;
        bool complete;
    } cases[] = {
        {"peer: complete one-fragment messages", ports, true},
        {"open messages from many ports", ports, false},
        {"open messages from one port", 1, false},
    };
    double peerMb = 0;
    for (const Case& c : cases) {
        char tmpl[] = "/tmp/reassembly-flood.XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const pid_t pid = startServer(bin, dir);
        if (pid <= 0) {
            std::fprintf(stderr, "cannot start %s/communityd\n", bin.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const long before = rssKb(pid);
        int32_t id = 0;
        flood(kDatagrams, c.ports, c.complete, id);
        const long after = rssKb(pid);
        stopServer(pid);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (before < 0 || after < 0) {
            std::printf("  %s: server ended early\n", c.what);
            rc = 1;
            continue;
        }
        const double mb = double(after - before) / 1024.0;
        if (c.complete) peerMb = mb;
        std::printf("  %-40s (%zu source ports): RSS %.1f -> %.1f MB, growth %+.1f MB", c.what, c.ports,
                    double(before) / 1024.0, double(after) / 1024.0, mb);
        if (!c.complete) std::printf(" (%.1fx the peer's %+.1f MB; limit +16 MB)", peerMb != 0 ? mb / peerMb : 0.0, peerMb);
        std::printf("\n");
    }
    return rc;
}
