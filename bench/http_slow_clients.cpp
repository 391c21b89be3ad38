// links: communityd_lib room_net room_core pkg:cpp-httplib
// Slow web clients: while N connections each send one byte of a request head a second,
// a normal client asks for the hall page again and again (2 s time-out each) for a few
// seconds. Measured for communityd's web front and, in the same run, for the named peer:
// a cpp-httplib server with its default worker pool serving the same page (the front as
// it was). Prints pages served, time-outs and the p50/p99 latency of the normal client
// for each, and the ratio of pages served front / peer. Never pass/fail.
//
//   bench_http_slow_clients [--seconds N]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/identity.h"
#include "server/communityd.h"

using namespace vel;
using namespace vel::server;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr const char* kServerText = "127.221.200.1";

int connectFrom(uint8_t host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ipv4(127, 221, 201, host);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, kServerText, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One GET /hall with a 2 s bound; milliseconds, or -1 on a time-out or refusal.
double fetch(int port) {
    const auto t0 = Clock_::now();
    int fd = connectFrom(250, port);
    if (fd < 0) return -1;
    const char req[] = "GET /hall HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    std::string got;
    char buf[8192];
    for (;;) {
        const int left = 2000 - int(std::chrono::duration<double, std::milli>(Clock_::now() - t0).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            ::close(fd);
            return -1;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    ::close(fd);
    if (got.find("velroomid:") == std::string::npos) return -1;
    return std::chrono::duration<double, std::milli>(Clock_::now() - t0).count();
}

struct Figures {
    size_t served = 0, timedOut = 0;
    double p50 = 0, p99 = 0;
};

Figures attack(int port, int slowClients, int seconds) {
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
        std::vector<int> fds;
        for (int i = 0; i < slowClients; ++i) {
            int fd = connectFrom(uint8_t(1 + i % 200), port);
            if (fd >= 0) fds.push_back(fd);
        }
        const char* head = "GET /hall HTTP/1.1\r\nHost: slow\r\n\r\n";
        size_t at = 0;
        while (!stop) {
            for (int& fd : fds) {
                if (fd < 0) continue;
                if (::send(fd, head + at % std::strlen(head), 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                    ::close(fd);
                    fd = connectFrom(uint8_t(1 + (&fd - fds.data()) % 200), port); // come back, as an attacker would
                }
            }
            ++at;
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Figures f;
    std::vector<double> ms;
    const auto end = Clock_::now() + std::chrono::seconds(seconds);
    while (Clock_::now() < end) {
        double t = fetch(port);
        if (t < 0) ++f.timedOut;
        else ms.push_back(t);
    }
    stop = true;
    dribbler.join();
    f.served = ms.size();
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        f.p50 = ms[ms.size() / 2];
        f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return f;
}

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

int main(int argc, char** argv) {
    int seconds = 4;
    const char* seed = "data/demo-site.sql";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0) seed = argv[++i];
    }
    CommunitydOptions o;
    o.config.address = ipv4(127, 221, 200, 1);
    o.config.addressText = kServerText;
    o.config.httpPort = 0;
    o.seedSql = readFile(seed);
    o.relay = false;
    Communityd server(o, SystemClock::instance());
    server.start();

    httplib::Server peer; // the front as it was: cpp-httplib, default pool, default time-outs
    peer.Get("/hall", [&](const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> q(req.params.begin(), req.params.end());
        res.set_content(server.withCommunity([&](Community& c) { return hallPageHtml(c, q); }),
                        "text/html; charset=utf-8");
    });
    const int peerPort = peer.bind_to_any_port(kServerText);
    std::thread peerThread([&] { peer.listen_after_bind(); });

    std::printf("slow web clients: each sends one byte of a request head a second; a normal client fetches "
                "/hall for %d s (2 s time-out)\n",
                seconds);
    std::printf("%-10s %-22s %8s %9s %9s %9s\n", "slow", "server", "served", "timeouts", "p50 ms", "p99 ms");
    for (int slow : {0, 9, 64}) {
        Figures peerF = attack(peerPort, slow, seconds);
        Figures ours = attack(server.httpPort(), slow, seconds);
        std::printf("%-10d %-22s %8zu %9zu %9.2f %9.2f\n", slow, "cpp-httplib (peer)", peerF.served, peerF.timedOut,
                    peerF.p50, peerF.p99);
        std::printf("%-10d %-22s %8zu %9zu %9.2f %9.2f\n", slow, "communityd front", ours.served, ours.timedOut,
                    ours.p50, ours.p99);
        std::printf("%-10d pages served front/peer: %.2f\n", slow,
                    peerF.served ? double(ours.served) / double(peerF.served) : double(ours.served));
    }
    peer.stop();
    peerThread.join();
    server.stop();
    return 0;
}
