// links: room_net room_core pkg:libenet
// Our reliable channel (TPackUdp) against ENet's reliable channel on loopback, in the same
// run. Both get the same offered load: an application window of at most W undelivered
// messages in flight (a message leaves the window when delivered, or is given up 4 s after it was sent,
// since our channel forgets a fragment after four sends). Loss is injected the same way for
// both: every received datagram is dropped with probability p before the protocol sees it
// (ENet: the host's intercept callback; ours: the socket's batch receive callback).
// Both use 256 KB socket buffers (ENet's default; set through the socket layer, the channel's
// own default stays 8192 bytes). CPU time is the whole process's (user + system) over the
// measured interval, divided by delivered messages.
//
// Both senders run the same loop on one thread: send while the window allows; otherwise wait
// for the next delivery (at most 1 ms). ENet does its acknowledgement processing and resends
// inside enet_host_service, so its sender services the client host without blocking on every
// pass; ours runs the channel's 500 ms timer step on the sender (owner) thread. The sender
// must not wait inside enet_host_service(client, 1 ms): that call only returns on an event or
// the time-out, acknowledgements are not events, so ENet's window would refill at most once
// per millisecond.
//
// When several window slots are free at once, ENet's sender queues the messages and flushes
// them together; ours sends them inside one TPackUdp::Burst (--no-burst: one Send each).
//
//   bench_packudp_vs_enet [--quick] [--window W] [--seconds S] [--size N] [--loss P]
//                         [--only ours|enet] [--no-burst]
#include <enet/enet.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "net/pack_udp.h"

using namespace vel;
using Clk = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxMessages = 2u << 20;
constexpr int kGiveUpMs = 4000;
constexpr int kSocketBuffer = 256 * 1024;

std::atomic<double> gLoss{0};
bool dropNow() {
    thread_local std::mt19937 rng(std::random_device{}());
    thread_local std::uniform_real_distribution<double> u(0, 1);
    double p = gLoss.load(std::memory_order_relaxed);
    return p > 0 && u(rng) < p;
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Window bookkeeping shared by both runs: the sender may have at most W messages in flight,
// that is neither delivered nor given up (delivered messages leave the window at once, so a
// lost message blocks one slot, not the whole window).
struct Window {
    explicit Window(size_t w) : w(w), sendTime(kMaxMessages) {}
    size_t w;
    std::vector<std::atomic<uint8_t>> delivered = std::vector<std::atomic<uint8_t>>(kMaxMessages);
    std::vector<Clk::time_point> sendTime;
    std::atomic<size_t> deliveredCount{0};
    size_t base = 0, next = 0, deliveredBelowBase = 0;
    std::mutex m;
    std::condition_variable cv;

    void markDelivered(const uint8_t* payload, size_t len) {
        if (len < 4) return;
        uint32_t idx = loadLE<uint32_t>(payload);
        if (idx < kMaxMessages && !delivered[idx].exchange(1)) {
            deliveredCount.fetch_add(1, std::memory_order_relaxed);
            std::lock_guard l(m);
            cv.notify_one();
        }
    }
    // Waits (at most 1 ms) for a delivery after `seen` deliveries; no wake-up is lost.
    void waitForDelivery(size_t seen) {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::milliseconds(1),
                    [&] { return deliveredCount.load(std::memory_order_relaxed) != seen; });
    }
    bool canSend(Clk::time_point now) {
        for (; base < next; ++base) {
            if (delivered[base].load(std::memory_order_relaxed))
                ++deliveredBelowBase;
            else if (now - sendTime[base] <= std::chrono::milliseconds(kGiveUpMs))
                break;
        }
        size_t inFlight = (next - base) - (deliveredCount.load(std::memory_order_relaxed) - deliveredBelowBase);
        return inFlight < w && next < kMaxMessages;
    }
    size_t take(Clk::time_point now) {
        sendTime[next] = now;
        return next++;
    }
};

struct Result {
    double seconds, cpu;
    size_t sent, delivered;
};

Result runOurs(size_t size, size_t w, double seconds, bool useBurst) {
    const uint32_t addrA = ipv4(127, 45, 0, 1), addrB = ipv4(127, 45, 0, 2);
    auto win = std::make_unique<Window>(w);
    TPackUdp a, b;
    for (TPackUdp* c : {&a, &b}) {
        c->udp().socket().setRecvBufferSize(kSocketBuffer);
        c->udp().socket().setSendBufferSize(kSocketBuffer);
        c->udp().OnReceiveBatch = [c](const TUDPDatagram* d, size_t n) {
            TUDPDatagram kept[TUDP::kRecvBatch];
            size_t k = 0;
            for (size_t i = 0; i < n && k < TUDP::kRecvBatch; ++i)
                if (!dropNow()) kept[k++] = d[i];
            if (k) c->handleDatagrams(kept, k);
        };
    }
    b.OnReceive = [&](TPackUdp&, uint32_t, size_t n, const uint8_t* d, uint16_t) { win->markDelivered(d, n); };
    a.setBindAddress(addrA);
    b.setBindAddress(addrB);
    a.setActive(true);
    b.setActive(true);
    std::vector<uint8_t> msg(size, 0x5A);
    const uint16_t portB = b.localPort();
    const double cpu0 = cpuSeconds();
    const auto t0 = Clk::now();
    const auto end = t0 + std::chrono::duration_cast<Clk::duration>(std::chrono::duration<double>(seconds));
    auto nextTick = t0 + std::chrono::milliseconds(TPackUdp::kTimerMs);
    for (auto now = t0; now < end; now = Clk::now()) {
        if (now >= nextTick) { // the owner's 500 ms timer, on the owner's thread
            a.onTimer();
            b.onTimer();
            nextTick += std::chrono::milliseconds(TPackUdp::kTimerMs);
        }
        const size_t seen = win->deliveredCount.load();
        if (win->canSend(now)) {
            // Like ENet's enet_peer_send ... enet_host_flush: what is ready leaves together.
            std::optional<TPackUdp::Burst> burst;
            if (useBurst) burst.emplace(a);
            do {
                storeLE<uint32_t>(msg.data(), static_cast<uint32_t>(win->take(now)));
                a.Send(addrB, portB, true, msg.data(), msg.size());
            } while (win->canSend(now));
        } else {
            win->waitForDelivery(seen);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clk::now() - t0).count();
    Result r{elapsed, cpuSeconds() - cpu0, win->next, win->deliveredCount.load()};
    a.setActive(false);
    b.setActive(false);
    return r;
}

int ENET_CALLBACK intercept(ENetHost*, ENetEvent*) { return dropNow() ? 1 : 0; }

Result runEnet(size_t size, size_t w, double seconds) {
    auto win = std::make_unique<Window>(w);
    ENetAddress addr{};
    enet_address_set_host_ip(&addr, "127.45.0.3");
    addr.port = 0;
    ENetHost* server = enet_host_create(&addr, 1, 1, 0, 0);
    ENetAddress local{};
    enet_address_set_host_ip(&local, "127.45.0.4");
    local.port = 0;
    ENetHost* client = enet_host_create(&local, 1, 1, 0, 0);
    if (!server || !client) {
        std::fprintf(stderr, "enet_host_create failed\n");
        std::exit(1);
    }
    ENetAddress bound{};
    enet_socket_get_address(server->socket, &bound);
    addr.port = bound.port;
    server->intercept = intercept;
    client->intercept = intercept;
    ENetPeer* peer = enet_host_connect(client, &addr, 1, 0);
    ENetEvent ev;
    bool connected = false;
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        ENetEvent e;
        while (!stop) {
            while (enet_host_service(server, &e, 1) > 0) {
                if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                    win->markDelivered(e.packet->data, e.packet->dataLength);
                    enet_packet_destroy(e.packet);
                }
            }
        }
    });
    for (int i = 0; i < 5000 && !connected; ++i)
        if (enet_host_service(client, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
    if (!connected) {
        std::fprintf(stderr, "ENet did not connect\n");
        std::exit(1);
    }
    std::vector<uint8_t> msg(size, 0x5A);
    const double cpu0 = cpuSeconds();
    const auto t0 = Clk::now();
    const auto end = t0 + std::chrono::duration_cast<Clk::duration>(std::chrono::duration<double>(seconds));
    for (auto now = t0; now < end; now = Clk::now()) {
        const size_t seen = win->deliveredCount.load();
        bool sent = false;
        while (win->canSend(now)) {
            storeLE<uint32_t>(msg.data(), static_cast<uint32_t>(win->take(now)));
            enet_peer_send(peer, 0, enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
            sent = true;
        }
        if (sent) enet_host_flush(client);
        while (enet_host_service(client, &ev, 0) > 0)
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        if (!sent) win->waitForDelivery(seen);
    }
    const double elapsed = std::chrono::duration<double>(Clk::now() - t0).count();
    Result r{elapsed, cpuSeconds() - cpu0, win->next, win->deliveredCount.load()};
    stop = true;
    receiver.join();
    enet_peer_reset(peer);
    enet_host_destroy(client);
    enet_host_destroy(server);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    size_t w = 8;
    std::vector<size_t> sizes{100, 6000};
    std::vector<double> losses{0.0, 0.10};
    std::string only;
    bool useBurst = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") seconds = 1;
        else if (a == "--window" && i + 1 < argc) w = std::stoul(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (a == "--size" && i + 1 < argc) sizes = {std::stoul(argv[++i])};
        else if (a == "--loss" && i + 1 < argc) losses = {std::stod(argv[++i])};
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--no-burst") useBurst = false;
    }
    if (enet_initialize() != 0) return 1;
    std::printf("window %zu messages, %.1f s per run, loopback, drop on receipt both ways, ours %s\n\n", w, seconds,
                useBurst ? "in bursts" : "one Send at a time");
    std::printf("%6s %5s | %12s %10s %9s | %12s %10s %9s | %8s %8s\n", "size", "loss", "ours msg/s", "us CPU/msg",
                "delivered", "ENet msg/s", "us CPU/msg", "delivered", "rate o/E", "CPU o/E");
    for (size_t size : sizes) {
        for (double loss : losses) {
            gLoss = loss;
            Result o = only == "enet" ? Result{} : runOurs(size, w, seconds, useBurst);
            Result e = only == "ours" ? Result{} : runEnet(size, w, seconds);
            double ro = o.delivered ? o.delivered / o.seconds : 0, re = e.delivered ? e.delivered / e.seconds : 0;
            double co = o.delivered ? o.cpu / o.delivered * 1e6 : 0, ce = e.delivered ? e.cpu / e.delivered * 1e6 : 0;
            std::printf("%6zu %4.0f%% | %12.0f %10.2f %9zu | %12.0f %10.2f %9zu | %8.2f %8.2f\n", size, loss * 100, ro, co,
                        o.delivered, re, ce, e.delivered, re > 0 ? ro / re : 0, ce > 0 ? co / ce : 0);
            std::fflush(stdout);
        }
    }
    enet_deinitialize();
    return 0;
}
