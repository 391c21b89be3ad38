// links: room_net room_core pkg:libenet
// Our reliable channel (TPackUdp) against ENet's reliable channel on loopback, in the same
// run. Both get the same offered load: an application window of at most W undelivered
// messages in flight (a message leaves the window when delivered, or is given up 4 s after it was sent,
// since our channel forgets a fragment after four sends). Loss is injected the same way for
// both: every received datagram is dropped with probability p before the protocol sees it
// (ENet: the host's intercept callback; ours: the socket's batch receive callback).
// Both use 256 KB socket buffers (ENet's default; set through the socket layer). CPU time is
// the whole process's (user + system) over the measured interval, divided by delivered
// messages; "switches/msg" is the process's context switches (voluntary + involuntary) per
// delivered message, the wake-ups that decide the rate when the cores are shared.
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
// Steady state, not a single draw: each run first runs --warmup seconds unmeasured (pools,
// socket buffers and the scheduler's placement settle), then measures. A figure is the median
// of --runs pairs, and the two sides of a pair run back to back in alternating order (ours
// first, then ENet first), so a change in the machine's load touches both sides alike; the
// spread (lowest-highest ratio of a pair) is printed beside each median. One run on a loaded
// machine can fall into a mode where every message costs three wake-ups and waits for a
// core each time; a single run's ratio then says more about the neighbours than the channel.
//
//   bench_packudp_vs_enet [--quick] [--window W] [--seconds S] [--warmup S] [--runs N]
//                         [--size N] [--loss P] [--only ours|enet] [--no-burst] [--each]
#include <enet/enet.h>
#include <sys/resource.h>

#include <algorithm>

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

// The process's CPU time (user + system) and context switches so far.
struct Usage {
    double cpu;
    long switches;
};
Usage usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
            ru.ru_nvcsw + ru.ru_nivcsw};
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
    double seconds = 0, cpu = 0;
    size_t delivered = 0;
    long switches = 0;
    double resent = 0; // ours: fragments sent again or refused by the socket, whole run
    double rate() const { return seconds > 0 ? delivered / seconds : 0; }
    double cpuPerMessageUs() const { return delivered ? cpu / delivered * 1e6 : 0; }
    double switchesPerMessage() const { return delivered ? double(switches) / delivered : 0; }
    double resentCount() const { return resent; }
};

// The measured part of one run: starts when the warm-up ends.
struct Meter {
    Clk::time_point t0;
    Usage u0{};
    size_t delivered0 = 0;
    bool started = false;
    void start(Clk::time_point now, const Window& win) {
        t0 = now;
        u0 = usage();
        delivered0 = win.deliveredCount.load();
        started = true;
    }
    Result stop(const Window& win) const {
        const Usage u = usage();
        return Result{std::chrono::duration<double>(Clk::now() - t0).count(), u.cpu - u0.cpu,
                      win.deliveredCount.load() - delivered0, u.switches - u0.switches};
    }
};

Result runOurs(size_t size, size_t w, double warmup, double seconds, bool useBurst) {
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
    const auto tw = Clk::now();
    const auto measureFrom = tw + std::chrono::duration_cast<Clk::duration>(std::chrono::duration<double>(warmup));
    const auto end = measureFrom + std::chrono::duration_cast<Clk::duration>(std::chrono::duration<double>(seconds));
    Meter meter;
    auto nextTick = tw + std::chrono::milliseconds(TPackUdp::kTimerMs);
    for (auto now = tw; now < end; now = Clk::now()) {
        if (!meter.started && now >= measureFrom) meter.start(now, *win);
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
    Result r = meter.stop(*win);
    // At 0% loss anything here was lost on the way (a socket buffer overrun) or acknowledged
    // too late: the run did not measure the steady state.
    r.resent = double(a.stats().resends + a.stats().sendFailures + b.stats().sendFailures);
    a.setActive(false);
    b.setActive(false);
    return r;
}

int ENET_CALLBACK intercept(ENetHost*, ENetEvent*) { return dropNow() ? 1 : 0; }

Result runEnet(size_t size, size_t w, double warmup, double seconds) {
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
    const auto tw = Clk::now();
    const auto measureFrom = tw + std::chrono::duration_cast<Clk::duration>(std::chrono::duration<double>(warmup));
    const auto end = measureFrom + std::chrono::duration_cast<Clk::duration>(std::chrono::duration<double>(seconds));
    Meter meter;
    for (auto now = tw; now < end; now = Clk::now()) {
        if (!meter.started && now >= measureFrom) meter.start(now, *win);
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
    const Result r = meter.stop(*win);
    stop = true;
    receiver.join();
    enet_peer_reset(peer);
    enet_host_destroy(client);
    enet_host_destroy(server);
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ratio(double ours, double peer) { return peer > 0 ? ours / peer : 0; }

} // namespace

int main(int argc, char** argv) {
    double seconds = 3, warmup = 0.3;
    size_t w = 8, runs = 5;
    std::vector<size_t> sizes{100, 6000};
    std::vector<double> losses{0.0, 0.10};
    std::string only;
    bool useBurst = true, each = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") seconds = 1, runs = 3;
        else if (a == "--window" && i + 1 < argc) w = std::stoul(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else if (a == "--warmup" && i + 1 < argc) warmup = std::stod(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::max<size_t>(1, std::stoul(argv[++i]));
        else if (a == "--size" && i + 1 < argc) sizes = {std::stoul(argv[++i])};
        else if (a == "--loss" && i + 1 < argc) losses = {std::stod(argv[++i])};
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--no-burst") useBurst = false;
        else if (a == "--each") each = true;
    }
    if (enet_initialize() != 0) return 1;
    std::printf("window %zu messages, %.1f s warm-up + %.1f s per run, median of %zu interleaved pairs, loopback, "
                "drop on receipt both ways, ours %s\n\n",
                w, warmup, seconds, runs, useBurst ? "in bursts" : "one Send at a time");
    std::printf("%6s %5s | %10s %8s %7s | %10s %8s %7s | %6s %11s | %6s | %6s\n", "size", "loss", "ours msg/s", "us CPU",
                "sw/msg", "ENet msg/s", "us CPU", "sw/msg", "rate", "(spread)", "CPU", "ours");
    std::printf("%6s %5s | %10s %8s %7s | %10s %8s %7s | %6s %11s | %6s | %6s\n", "", "", "", "per msg", "", "", "per msg",
                "", "o/E", "", "o/E", "resent");
    auto row = [](const char* label, size_t size, double loss, const std::vector<Result>& o,
                  const std::vector<Result>& e) {
        auto field = [](const std::vector<Result>& rs, double (Result::*f)() const) {
            std::vector<double> v;
            for (const Result& r : rs) v.push_back((r.*f)());
            return median(v);
        };
        std::vector<double> ratios;
        for (size_t i = 0; i < o.size() && i < e.size(); ++i) ratios.push_back(ratio(o[i].rate(), e[i].rate()));
        const double ro = field(o, &Result::rate), re = field(e, &Result::rate);
        const double co = field(o, &Result::cpuPerMessageUs), ce = field(e, &Result::cpuPerMessageUs);
        char spread[32] = "";
        if (ratios.size() > 1)
            std::snprintf(spread, sizeof spread, "(%.2f-%.2f)", *std::min_element(ratios.begin(), ratios.end()),
                          *std::max_element(ratios.begin(), ratios.end()));
        std::printf("%6zu %4.0f%% | %10.0f %8.2f %7.2f | %10.0f %8.2f %7.2f | %6.2f %11s | %6.2f | %6.0f%s\n", size,
                    loss * 100, ro, co, field(o, &Result::switchesPerMessage), re, ce,
                    field(e, &Result::switchesPerMessage), median(ratios), spread, ratio(co, ce),
                    field(o, &Result::resentCount), label);
        std::fflush(stdout);
    };
    for (size_t size : sizes) {
        for (double loss : losses) {
            gLoss = loss;
            std::vector<Result> o, e;
            for (size_t r = 0; r < runs; ++r) {
                Result ro, re;
                auto runO = [&] { ro = only == "enet" ? Result{} : runOurs(size, w, warmup, seconds, useBurst); };
                auto runE = [&] { re = only == "ours" ? Result{} : runEnet(size, w, warmup, seconds); };
                if (r % 2 == 0) runO(), runE();
                else runE(), runO();
                o.push_back(ro);
                e.push_back(re);
                if (each) row("  (one pair)", size, loss, {ro}, {re});
            }
            row("", size, loss, o, e);
        }
    }
    enet_deinitialize();
    return 0;
}
