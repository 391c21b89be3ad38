// Two channels talk through a relay on 127.44.x.y that drops, duplicates and reorders
// datagrams from a seeded generator. The relay also records what it did, so the test
// knows exactly which messages could arrive: a message is deliverable unless the relay
// dropped every copy of one of its fragments (four sends, then the sender forgets it).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/bytes.h"
#include "net/pack_udp.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

class LossyRelay {
public:
    LossyRelay(uint32_t addr, uint32_t seed, double loss) : rng_(seed), loss_(loss) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LossyRelay() {
        stop();
        ::close(fd_);
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint16_t port() const { return port_; }
    // Datagrams from `a` go to `b` and back.
    void start(uint32_t addrA, uint16_t portA, uint32_t addrB, uint16_t portB) {
        a_ = {addrA, portA};
        b_ = {addrB, portB};
        thread_ = std::thread([this] { run(); });
    }
    // Fragment IDs (A to B) with at least one copy forwarded, and message number of each.
    std::set<int32_t> forwarded;
    std::map<int32_t, uint16_t> numberOf;
    std::atomic<uint64_t> lastActivityMs{0};

private:
    struct Peer {
        uint32_t addr;
        uint16_t port;
    };
    void sendTo(const Peer& p, const Bytes& d) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = p.addr;
        to.sin_port = htons(p.port);
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void run() {
        std::uniform_real_distribution<double> u(0, 1);
        std::optional<std::pair<Peer, Bytes>> held;
        uint8_t buf[4096];
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0) {
                if (held) {
                    sendTo(held->first, held->second);
                    held.reset();
                }
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            lastActivityMs = nowMs();
            const bool fromA = from.sin_addr.s_addr == a_.addr && ntohs(from.sin_port) == a_.port;
            const Peer& to = fromA ? b_ : a_;
            Bytes d(buf, buf + n);
            const bool isData = fromA && n >= 18 && loadLE<uint16_t>(buf + 4) == 1000;
            const int32_t id = isData ? loadLE<int32_t>(buf + 6) : 0;
            if (isData) numberOf[id] = loadLE<uint16_t>(buf + 10);
            if (u(rng_) < loss_) continue;
            if (isData) forwarded.insert(id);
            if (u(rng_) < 0.05) sendTo(to, d); // duplicate
            if (!held && u(rng_) < 0.1) {     // overtaken by the next datagram
                held.emplace(to, std::move(d));
                continue;
            }
            sendTo(to, d);
            if (held) {
                sendTo(held->first, held->second);
                held.reset();
            }
        }
    }
    static uint64_t nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    int fd_;
    uint16_t port_;
    Peer a_{}, b_{};
    std::mt19937 rng_;
    double loss_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Outcome {
    size_t sent = 0, delivered = 0, deliverable = 0, corrupted = 0, duplicated = 0, undeliverableArrived = 0;
    size_t missingDeliverable = 0;
    double predicted = 0; // expected delivered fraction under the four-send rule
};

Outcome runLevel(uint8_t level, double loss, uint32_t seed) {
    const uint32_t relayAddr = ipv4(127, 44, level, 1), addrA = ipv4(127, 44, level, 2), addrB = ipv4(127, 44, level, 3);
    std::mt19937 rng(seed);

    // Sizes: the edges of the fragment arithmetic, then random sizes, mostly small.
    std::vector<size_t> sizes = {1, 2, 799, 800, 801, 1599, 1600, 1601, 65535, 65534, 40000};
    std::uniform_int_distribution<size_t> small(12, 5000), large(5001, 65535);
    while (sizes.size() < 160) sizes.push_back(sizes.size() % 10 == 0 ? large(rng) : small(rng));
    std::vector<Bytes> messages;
    // Keyed by the bytes as text: a map keyed by byte vectors made GCC 12 warn of an
    // oversized compare inside the library.
    std::map<std::string, size_t> indexOf;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Bytes m(sizes[i]);
        for (auto& b : m) b = static_cast<uint8_t>(rng());
        if (m.size() >= 4) storeLE<uint32_t>(m.data(), static_cast<uint32_t>(i)); // unique content
        indexOf[std::string(m.begin(), m.end())] = i;
        messages.push_back(std::move(m));
    }

    LossyRelay relay(relayAddr, seed ^ 0x5EED, loss);
    TPackUdp a, b;
    std::mutex m;
    std::vector<Bytes> got;
    b.OnReceive = [&](TPackUdp&, uint32_t, size_t n, const uint8_t* d, uint16_t) {
        std::lock_guard l(m);
        got.emplace_back(d, d + n);
    };
    for (TPackUdp* c : {&a, &b}) {
        c->udp().socket().setRecvBufferSize(4 << 20);
        c->udp().socket().setSendBufferSize(1 << 20);
    }
    a.setBindAddress(addrA);
    b.setBindAddress(addrB);
    a.setActive(true);
    b.setActive(true);
    relay.start(addrA, a.localPort(), addrB, b.localPort());

    std::atomic<bool> stop{false};
    std::thread timer([&] {
        while (!stop) {
            std::this_thread::sleep_for(100ms); // the owner's timer, run faster than 500 ms
            a.onTimer();
            b.onTimer();
        }
    });

    for (auto& msg : messages) {
        for (int i = 0; i < 2000 && a.pendingCount() > 300; ++i) std::this_thread::sleep_for(1ms);
        a.Send(relayAddr, relay.port(), true, msg.data(), msg.size());
    }
    // Every fragment is acknowledged or forgotten within about four seconds.
    for (int i = 0; i < 800 && a.pendingCount() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    stop = true;
    timer.join();
    a.setActive(false);
    b.setActive(false);
    relay.stop();

    Outcome out;
    out.sent = messages.size();
    std::vector<int> seen(messages.size(), 0);
    for (auto& g : got) {
        auto it = indexOf.find(std::string(g.begin(), g.end()));
        if (it == indexOf.end()) {
            ++out.corrupted;
            continue;
        }
        if (seen[it->second]++) ++out.duplicated;
    }
    // Deliverable: every fragment of the message had a copy forwarded.
    std::map<uint16_t, bool> complete;
    for (auto& [id, number] : relay.numberOf) {
        auto [it, _] = complete.emplace(number, true);
        it->second = it->second && relay.forwarded.count(id);
    }
    const double q4 = std::pow(loss, 4);
    for (size_t i = 0; i < messages.size(); ++i) {
        const uint16_t number = static_cast<uint16_t>(i + 1);
        const bool deliverable = complete.count(number) && complete[number];
        out.deliverable += deliverable;
        out.delivered += seen[i] > 0;
        if (deliverable && !seen[i]) ++out.missingDeliverable;
        if (!deliverable && seen[i]) ++out.undeliverableArrived;
        out.predicted += std::pow(1 - q4, double((messages[i].size() + 799) / 800));
    }
    out.predicted /= messages.size();
    return out;
}

TEST(Loopback, LossyReorderingDuplicatingRelay) {
    struct Level {
        uint8_t id;
        double loss;
    } levels[] = {{1, 0.0}, {2, 0.05}, {3, 0.10}, {4, 0.30}};
    std::vector<std::future<Outcome>> runs;
    for (auto l : levels) runs.push_back(std::async(std::launch::async, runLevel, l.id, l.loss, 1234u + l.id));
    for (size_t i = 0; i < runs.size(); ++i) {
        Outcome o = runs[i].get();
        SCOPED_TRACE(testing::Message() << "loss " << levels[i].loss);
        EXPECT_EQ(o.corrupted, 0u);
        EXPECT_EQ(o.duplicated, 0u);
        EXPECT_EQ(o.undeliverableArrived, 0u);
        // Everything the four-send rule lets through arrives, whatever the loss.
        EXPECT_EQ(o.missingDeliverable, 0u);
        if (levels[i].loss == 0) {
            EXPECT_EQ(o.delivered, o.sent);
        }
        // Sanity against the model: a margin of many standard deviations.
        EXPECT_GE(double(o.delivered) / o.sent, o.predicted - 0.08)
            << o.delivered << " of " << o.sent << ", predicted " << o.predicted;
        std::printf("loss %.2f: sent %zu delivered %zu deliverable %zu predicted %.3f\n", levels[i].loss, o.sent,
                    o.delivered, o.deliverable, o.predicted);
    }
}

} // namespace
} // namespace vel
