#include <gtest/gtest.h>
#include <memory>
#include <set>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"
#include "net/buffer_udp.h"
#include "net/log_limiter.h"
#include "net/udp_socket.h"

namespace vel {
namespace {

using namespace std::chrono_literals;

// Collects what a TUDP hands up; waits are bounded and only for arrival.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint16_t, Bytes>> got;
    uint32_t lastAddr = 0;

    TUDP::ReceiveHandler handler() {
        return [this](uint32_t addr, uint16_t port, size_t len, const uint8_t* d) {
            std::lock_guard l(m);
            lastAddr = addr;
            got.emplace_back(port, Bytes(d, d + len));
            cv.notify_all();
        };
    }
    bool waitFor(size_t n) {
        std::unique_lock l(m);
        return cv.wait_for(l, 5s, [&] { return got.size() >= n; });
    }
    size_t count() {
        std::lock_guard l(m);
        return got.size();
    }
};

TEST(UdpSocket, OpensOnEphemeralPortAndIsIdempotent) {
    TpkUDPSocket s;
    s.setBindAddress(ipv4(127, 42, 1, 1));
    s.setActive(false);
    EXPECT_FALSE(s.active());
    s.setActive(true);
    ASSERT_TRUE(s.active());
    const uint16_t port = s.port();
    EXPECT_NE(port, 0);
    s.setActive(true);
    EXPECT_EQ(s.port(), port);
    s.setRecvBufferSize(65536);
    s.setSendBufferSize(65536);
    EXPECT_EQ(s.recvBufferSize(), 65536);
    s.setActive(false);
    EXPECT_FALSE(s.active());
}

// Sockets opened on port 0 each get a port of their own, however many are open: a port
// handed out twice splits two channels' traffic between them.
TEST(UdpSocket, EphemeralPortsAreNeverShared) {
    const uint32_t addr = ipv4(127, 130, 0, 9);
    std::vector<std::unique_ptr<TpkUDPSocket>> open;
    std::set<uint16_t> ports;
    for (int i = 0; i < 900; ++i) {
        open.push_back(std::make_unique<TpkUDPSocket>());
        open.back()->setBindAddress(addr);
        open.back()->setActive(true);
        ASSERT_TRUE(open.back()->active());
        EXPECT_TRUE(ports.insert(open.back()->port()).second) << "port " << open.back()->port() << " handed out twice";
    }
    // A chosen port can still be taken again at once after its socket closed.
    const uint16_t chosen = open.front()->port();
    open.front()->setActive(false);
    TpkUDPSocket again;
    again.setBindAddress(addr);
    again.setPort(chosen);
    again.setActive(true);
    EXPECT_EQ(again.port(), chosen);
}

TEST(UdpSocket, RefusesTheNoAddressValue) {
    TpkUDPSocket s;
    s.setBindAddress(ipv4(127, 42, 1, 2));
    s.setActive(true);
    try {
        s.SendBuf("x", 1, 1000, kNoAddress);
        ADD_FAILURE();
    } catch (const TUDPException& e) {
        EXPECT_STREQ(e.what(), "无效的远程主机地址!");
    }
    TUDP u;
    u.setBindAddress(ipv4(127, 42, 1, 2));
    u.setActive(true);
    EXPECT_NO_THROW(u.SendBuf(kNoAddress, 1000, 1, "x"));
}

TEST(UdpSocket, OpeningFailureReportsTheSystemCode) {
    TpkUDPSocket s;
    s.setBindAddress(ipv4(192, 0, 2, 1)); // not an address of this machine
    try {
        s.setActive(true);
        ADD_FAILURE();
    } catch (const TUDPException& e) {
        EXPECT_EQ(std::string(e.what()), "初始化套接字发生错误，错误码是" + std::to_string(EADDRNOTAVAIL));
    }
    EXPECT_FALSE(s.active());
    int reported = -1;
    s.OnError = [&](TpkUDPSocket&, int kind, int& code) {
        EXPECT_EQ(kind, TpkUDPSocket::kOpening);
        reported = code;
        code = 0; // cancels the failure
    };
    EXPECT_NO_THROW(s.setActive(true));
    EXPECT_EQ(reported, EADDRNOTAVAIL);
    EXPECT_FALSE(s.active());
}

TEST(Udp, DeliversDatagramsDropsOversizedAndSurvivesUnreachablePorts) {
    const uint32_t here = ipv4(127, 42, 2, 1);
    Inbox inbox;
    TUDP rx, tx;
    rx.OnReceive = inbox.handler();
    rx.setBindAddress(here);
    tx.setBindAddress(here);
    rx.setActive(true);
    tx.setActive(true);

    // A port that nobody listens on: the port-unreachable report must not surface.
    TpkUDPSocket closed;
    closed.setBindAddress(here);
    closed.setActive(true);
    const uint16_t deadPort = closed.port();
    closed.setActive(false);
    tx.SendBuf(here, deadPort, 3, "abc");

    Bytes big(3000, 7), small{1, 2, 3}, full(2048, 9);
    tx.SendBuf(here, rx.localPort(), big.size(), big.data());
    tx.SendBuf(here, rx.localPort(), full.size(), full.data());
    tx.SendBuf(here, rx.localPort(), small.size(), small.data());
    tx.SendBuf(here, rx.localPort(), 0, nullptr); // empty: not handed up
    tx.SendBuf(here, rx.localPort(), small.size(), small.data());
    ASSERT_TRUE(inbox.waitFor(3));
    rx.setActive(false);
    ASSERT_EQ(inbox.count(), 3u);
    EXPECT_EQ(inbox.got[0].second, full);
    EXPECT_EQ(inbox.got[1].second, small);
    EXPECT_EQ(inbox.got[0].first, tx.localPort());
    EXPECT_EQ(inbox.lastAddr, here);
}

class UdpBatch : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ReceiveOffload, UdpBatch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_P(UdpBatch, BatchSendsLeaveAsTheSameSeparateDatagrams) {
    // Runs of one size to one peer may go through the system as one segmented send, and a
    // receiver with receive offload may read such a run as one; every datagram must still be
    // handed up on its own, whole, in order, whatever the run boundaries, at most kRecvBatch
    // per batch, and a datagram longer than a receive block is dropped either way.
    const bool offload = GetParam();
    const uint32_t here = offload ? ipv4(127, 134, 1, 1) : ipv4(127, 42, 4, 1);
    Inbox one, two;
    TUDP rx1, rx2, tx;
    std::atomic<size_t> largestBatch{0};
    rx1.OnReceive = one.handler();
    rx2.OnReceive = two.handler();
    for (TUDP* rx : {&rx1, &rx2})
        rx->OnReceiveBatch = [rx, &largestBatch](const TUDPDatagram* d, size_t n) {
            if (n > largestBatch) largestBatch = n;
            for (size_t i = 0; i < n; ++i) rx->OnReceive(d[i].addr, d[i].port, d[i].len, d[i].data);
        };
    for (TUDP* u : {&rx1, &rx2, &tx}) {
        u->setBindAddress(here);
        u->socket().setRecvBufferSize(1 << 20);
        u->setReceiveOffload(offload);
        u->setActive(true);
    }
    EXPECT_EQ(rx1.receiveOffload(), offload);
    struct Piece {
        TUDP* to;
        size_t head, body;
    };
    std::vector<Piece> plan = {
        {&rx1, 18, 800}, {&rx1, 18, 800}, {&rx1, 18, 800}, {&rx1, 18, 82}, // a run, shorter last
        {&rx1, 18, 800}, {&rx2, 10, 0},   {&rx1, 10, 0},   {&rx1, 10, 0},  // other peer between
        {&rx1, 2048, 0}, {&rx1, 3000, 0}, {&rx1, 1, 0},                     // larger: own entries
        {&rx1, 2100, 0}, {&rx1, 2100, 0}, {&rx1, 2100, 0},                  // a run too long to hand up
    };
    for (int i = 0; i < 70; ++i) plan.push_back({&rx1, 18, 82}); // a run past one handed-up batch
    std::vector<Bytes> heads, bodies;
    std::vector<TUDPOutgoing> out;
    std::vector<Bytes> want1, want2;
    for (size_t i = 0; i < plan.size(); ++i) {
        heads.push_back(Bytes(plan[i].head, static_cast<uint8_t>(i)));
        bodies.push_back(Bytes(plan[i].body, static_cast<uint8_t>(0x80 + i)));
    }
    for (size_t i = 0; i < plan.size(); ++i) {
        out.push_back(TUDPOutgoing{here, plan[i].to->localPort(), heads[i].data(), heads[i].size(),
                                   bodies[i].empty() ? nullptr : bodies[i].data(), bodies[i].size()});
        Bytes whole = heads[i];
        whole.insert(whole.end(), bodies[i].begin(), bodies[i].end());
        if (whole.size() > TUDP::kBlockSize) continue; // dropped by the receiver
        (plan[i].to == &rx1 ? want1 : want2).push_back(whole);
    }
    EXPECT_EQ(tx.socket().SendBatch(out.data(), out.size()), out.size());
    ASSERT_TRUE(one.waitFor(want1.size()));
    ASSERT_TRUE(two.waitFor(want2.size()));

    // An address of 0xFFFFFFFF refuses the whole batch before anything leaves.
    const Bytes x{'x'}, marker{'m'};
    TUDPOutgoing refused[] = {{here, rx1.localPort(), x.data(), 1, nullptr, 0}, {kNoAddress, 1, x.data(), 1, nullptr, 0}};
    EXPECT_THROW(tx.socket().SendBatch(refused, 2), TUDPException);
    tx.SendBatch(refused, 2); // through TUDP: silent
    tx.SendBuf(here, rx1.localPort(), marker.size(), marker.data());
    ASSERT_TRUE(one.waitFor(want1.size() + 1));
    rx1.setActive(false);
    rx2.setActive(false);
    std::vector<Bytes> got1, got2;
    for (auto& g : one.got) got1.push_back(g.second);
    for (auto& g : two.got) got2.push_back(g.second);
    want1.push_back(marker);
    EXPECT_EQ(got1, want1);
    EXPECT_EQ(got2, want2);
    EXPECT_EQ(one.got[0].first, tx.localPort());
    EXPECT_LE(largestBatch.load(), TUDP::kRecvBatch);
}

TEST(Udp, ReopeningRebindsItsPort) {
    const uint32_t here = ipv4(127, 42, 3, 1);
    Inbox inbox;
    TUDP rx, tx;
    rx.OnReceive = inbox.handler();
    rx.setBindAddress(here);
    tx.setBindAddress(here);
    rx.setActive(true);
    tx.setActive(true);
    const uint16_t port = rx.localPort();
    rx.setActive(false);
    rx.setPort(port);
    rx.setActive(true);
    rx.setActive(true); // closes and opens again on the same port
    EXPECT_EQ(rx.localPort(), port);
    tx.SendBuf(here, port, 2, "hi");
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.got[0].second, (Bytes{'h', 'i'}));
}

// The descriptor of this process's UDP socket bound to addr:port, or -1.
int descriptorOf(uint32_t addr, uint16_t port) {
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            a.sin_addr.s_addr == addr && ntohs(a.sin_port) == port)
            return fd;
    }
    return -1;
}

// A descriptor that stops being a socket under the receive thread (what a stray close
// does) is reported once and ends the thread instead of being read again and again.
TEST(UdpSocket, ReceiveThreadStopsOnAnErrorNoReadCanGetPast) {
    for (bool handlerWaits : {false, true}) {
        SCOPED_TRACE(handlerWaits ? "handler waits" : "thread polls");
        TpkUDPSocket s;
        std::atomic<int> errors{0};
        s.OnError = [&](TpkUDPSocket&, int kind, int&) {
            if (kind == TpkUDPSocket::kReceiving) ++errors;
        };
        s.setHandlerWaits(handlerWaits);
        s.OnDataRead = [](TpkUDPSocket& sock) {
            uint8_t b[64];
            TUDPDatagram d{b, sizeof b, 0, 0, 0};
            sock.RecvBatch(&d, 1, true);
        };
        const uint32_t addr = ipv4(127, 220, 2, 1);
        s.setBindAddress(addr);
        s.setActive(true);
        ASSERT_TRUE(s.receiving());
        const int fd = descriptorOf(addr, s.port());
        ASSERT_GE(fd, 0);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(null, 0);
        ASSERT_EQ(::dup2(null, fd), fd); // the number stays taken, it is just no socket now
        ::close(null);
        // A read already blocked on the old socket gives up by itself within a second.
        for (int i = 0; i < 500 && s.receiving(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(s.receiving());
        EXPECT_EQ(errors.load(), 1);
        s.setActive(false);
    }
}

// The default buffers hold a burst of a few hundred full fragments (a long user list, a
// room's chat after a stall) instead of the 8 KB that dropped them.
TEST(UdpSocket, DefaultBuffersHoldABurstOfFragments) {
    TpkUDPSocket s;
    const uint32_t addr = ipv4(127, 220, 2, 3);
    s.setBindAddress(addr);
    s.setActive(true);
    const int fd = descriptorOf(addr, s.port());
    ASSERT_GE(fd, 0);
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int bytes = 0;
        socklen_t len = sizeof bytes;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, option, &bytes, &len), 0);
        EXPECT_GE(bytes, 300 * 818) << (option == SO_RCVBUF ? "receive" : "send");
    }
}

// A relay client opens its media socket from its directory socket's receive thread while
// the owner's step may run: the socket must come up whole and receive.
TEST(BufferUdp, OpeningFromAnotherThreadRacesNoStepOfTheOwner) {
    const uint32_t addr = ipv4(127, 220, 2, 2);
    TpkUDPSocket peer;
    peer.setBindAddress(addr);
    peer.setActive(true);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        TBufferUDP buffer;
        buffer.setBindAddress(addr);
        std::atomic<int> got{0};
        buffer.OnReceive = [&](uint32_t, uint16_t, size_t, const uint8_t*) { ++got; };
        std::atomic<bool> opened{false};
        std::thread opener([&] {
            buffer.setActive(true);
            opened = true;
        });
        while (!opened) buffer.onTimer(); // the owner's step, as often as it can run
        opener.join();
        buffer.onTimer();
        ASSERT_TRUE(buffer.active());
        ASSERT_TRUE(buffer.socketOpen());
        const uint8_t hello[] = {1, 2, 3};
        for (int i = 0; i < 500 && got == 0; ++i) {
            peer.SendBuf(hello, sizeof hello, buffer.localPort(), addr);
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(got.load(), 0);
        buffer.setActive(false);
    }
}

TEST(LogLimiter, OneLinePerIntervalThenTheCountOfWhatWasHeldBack) {
    std::vector<std::string> lines;
    auto previous = setLogSink([&](std::string_view t) { lines.emplace_back(t); });
    {
        FakeClock clock(0);
        LogLimiter limiter(10000, clock);
        EXPECT_TRUE(limiter.log("bad datagram"));
        for (int i = 0; i < 3895; ++i) EXPECT_FALSE(limiter.log("bad datagram"));
        clock.advance(9999);
        EXPECT_FALSE(limiter.log("bad datagram"));
        clock.advance(1);
        EXPECT_TRUE(limiter.log("bad datagram"));
        EXPECT_FALSE(limiter.log("bad datagram"));
        EXPECT_EQ(limiter.suppressed(), 3897u);
    }
    setLogSink(previous);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "bad datagram");
    EXPECT_EQ(lines[1], "bad datagram (3896 similar lines suppressed)");
    EXPECT_EQ(lines[2], "(1 similar lines suppressed)"); // what was held back when the limiter ends
}

} // namespace
} // namespace vel
