// links: communityd_lib room_net room_core
// Forwarding rate of the media relay for 1, 10 and 100 subscribers on loopback, against two
// named peers measured in the same run: a plain UDP forwarder (one thread, recvfrom, then one
// sendto per subscriber, no checks, no ring) and a batched forwarder (recvmmsg, sendmmsg,
// UDP GSO per subscriber where the kernel offers it; no checks, no ring), which gives the
// machine's batched-send limit for the same fan-out.
//
// Each forwarder runs alone in a child process, so that its CPU time (getrusage of the
// child, all threads) is the forwarding's alone. The parent registers one sender and N
// subscribers exactly as clients do (3000; 1501 at the directory; 1001 per subscriber; the
// plain forwarder takes the same datagrams as sender and subscriber sign-ups), then sends
// media packets of 300 bytes as fast as it can for a fixed time and counts the packets that
// arrive at the subscribers. Prints delivered packets per second, the forwarder's CPU per
// forwarded packet, and the ratios relay / plain. Never pass/fail.
//
//   bench_relay_fanout [--quick]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/codecs.h"
#include "core/identity.h"
#include "net/relay_wire.h"
#include "server/relay_server.h"

using namespace vel;

namespace {

const uint32_t kForwarderAddr = ipv4(127, 79, 200, 1);
const uint32_t kClientAddr = ipv4(127, 79, 200, 2);
constexpr int kBuffer = 4 << 20;
constexpr size_t kPayload = 300;
const std::string kKey = BuiltInKeys{}.registration;

int udpSocket(uint32_t addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = kBuffer;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

void sendTo(int fd, uint32_t addr, uint16_t port, const void* d, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(port);
    ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

uint64_t cpuNs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto ns = [](const timeval& t) { return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_usec) * 1000ull; };
    return ns(u.ru_utime) + ns(u.ru_stime);
}

struct Ports {
    uint16_t relay = 0;
    uint16_t directory = 0;
};
struct Result {
    uint64_t cpuNs = 0;
    uint64_t forwarded = 0;
};

void readAll(int fd, void* p, size_t n) {
    auto* c = static_cast<uint8_t*>(p);
    while (n) {
        ssize_t r = ::read(fd, c, n);
        if (r <= 0) std::exit(1);
        c += r;
        n -= size_t(r);
    }
}
void writeAll(int fd, const void* p, size_t n) {
    if (::write(fd, p, n) != ssize_t(n)) std::exit(1);
}

// The plain forwarder: the sender is whoever sent a 3000, subscribers whoever sent a 1001.
struct Plain {
    int fd = udpSocket(kForwarderAddr);
    std::atomic<uint64_t> forwarded{0};
    void run() {
        uint8_t buf[2048];
        sockaddr_in sender{};
        bool haveSender = false;
        std::vector<sockaddr_in> subs;
        for (;;) {
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < 4) continue;
            const int32_t code = loadLE<int32_t>(buf);
            if (haveSender && from.sin_addr.s_addr == sender.sin_addr.s_addr && from.sin_port == sender.sin_port) {
                for (const sockaddr_in& s : subs)
                    ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&s), sizeof s);
                forwarded.fetch_add(subs.size(), std::memory_order_relaxed);
            } else if (code == relay::kSenderRegister) {
                sender = from;
                haveSender = true;
            } else if (code == relay::kSubscribe) {
                subs.push_back(from);
            }
        }
    }
};

// The batched forwarder: the machine's batched-send limit for this fan-out. Reads up to 64
// datagrams per system call (recvmmsg), and sends what they fan out to in one system call
// (sendmmsg), each subscriber's packets of one read as one segmented send (UDP GSO) when
// the kernel offers it. No checks, no ring: only the system calls a relay cannot avoid.
struct Batched {
    int fd = udpSocket(kForwarderAddr);
    std::atomic<uint64_t> forwarded{0};
    void run() {
        constexpr int kIn = 64;
        static uint8_t bufs[kIn][2048];
        mmsghdr in[kIn];
        iovec inIov[kIn];
        sockaddr_in from[kIn];
        for (int i = 0; i < kIn; ++i) {
            inIov[i] = {bufs[i], sizeof bufs[i]};
            in[i] = {};
            in[i].msg_hdr.msg_iov = &inIov[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_hdr.msg_name = &from[i];
        }
        sockaddr_in sender{};
        bool haveSender = false;
        std::vector<sockaddr_in> subs;
        bool gso = true;
        std::vector<mmsghdr> out;
        std::vector<iovec> outIov;
        std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> ctl;
        for (;;) {
            for (int i = 0; i < kIn; ++i) in[i].msg_hdr.msg_namelen = sizeof from[i];
            const int got = ::recvmmsg(fd, in, kIn, MSG_WAITFORONE, nullptr);
            if (got <= 0) continue;
            // Media packets of this read, in order; sign-ups as they come.
            std::vector<int> media;
            for (int i = 0; i < got; ++i) {
                const size_t n = in[i].msg_len;
                if (n < 4) continue;
                if (haveSender && from[i].sin_addr.s_addr == sender.sin_addr.s_addr && from[i].sin_port == sender.sin_port)
                    media.push_back(i);
                else if (loadLE<int32_t>(bufs[i]) == relay::kSenderRegister)
                    sender = from[i], haveSender = true;
                else if (loadLE<int32_t>(bufs[i]) == relay::kSubscribe)
                    subs.push_back(from[i]);
            }
            if (media.empty() || subs.empty()) continue;
            // Per subscriber: runs of same-sized packets as one segmented send (or one each).
            const size_t perSub = gso ? 1 : media.size();
            out.assign(subs.size() * perSub, mmsghdr{});
            outIov.assign(subs.size() * media.size(), iovec{});
            ctl.assign(subs.size(), {});
            size_t o = 0, v = 0;
            bool sameSize = true;
            for (int i : media) sameSize = sameSize && in[i].msg_len == in[media[0]].msg_len;
            for (size_t k = 0; k < subs.size(); ++k) {
                const size_t firstIov = v;
                for (int i : media) outIov[v++] = {bufs[i], in[i].msg_len};
                if (gso && sameSize) {
                    msghdr& h = out[o++].msg_hdr;
                    h.msg_name = &subs[k];
                    h.msg_namelen = sizeof subs[k];
                    h.msg_iov = &outIov[firstIov];
                    h.msg_iovlen = media.size();
                    if (media.size() > 1) {
                        h.msg_control = ctl[k].data();
                        h.msg_controllen = ctl[k].size();
                        cmsghdr* c = CMSG_FIRSTHDR(&h);
                        c->cmsg_level = SOL_UDP;
                        c->cmsg_type = UDP_SEGMENT;
                        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                        const uint16_t seg = uint16_t(in[media[0]].msg_len);
                        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
                    }
                } else {
                    if (out.size() < subs.size() * media.size()) out.resize(subs.size() * media.size(), mmsghdr{});
                    for (size_t j = 0; j < media.size(); ++j) {
                        msghdr& h = out[o++].msg_hdr;
                        h.msg_name = &subs[k];
                        h.msg_namelen = sizeof subs[k];
                        h.msg_iov = &outIov[firstIov + j];
                        h.msg_iovlen = 1;
                    }
                }
            }
            for (size_t done = 0; done < o;) {
                const int sent = ::sendmmsg(fd, out.data() + done, unsigned(std::min<size_t>(o - done, 1024)), 0);
                if (sent <= 0) {
                    if (gso) gso = false; // no segmentation offload here: one datagram per entry from now on
                    break;
                }
                done += size_t(sent);
            }
            forwarded.fetch_add(media.size() * subs.size(), std::memory_order_relaxed);
        }
    }
};

enum class Who { Plain, Batched, Relay };

[[noreturn]] void child(Who who, int toParent, int fromParent) {
    const bool useRelay = who == Who::Relay;
    Ports ports;
    std::unique_ptr<server::RelayServer> relay;
    std::unique_ptr<Plain> plain;
    std::unique_ptr<Batched> batched;
    if (useRelay) {
        server::RelayOptions o;
        o.address = kForwarderAddr;
        o.directoryPort = 0;
        o.relayPort = 0;
        o.maxPacketsPerSecond = 0;
        o.socketBufferBytes = kBuffer;
        relay = std::make_unique<server::RelayServer>(SystemClock::instance(), o, [](std::string_view t) {
            return server::sessionTextMatches(t, 4242) ? std::optional<int32_t>(900) : std::nullopt;
        });
        relay->start();
        ports = {relay->relayPort(), relay->directoryPort()};
    } else if (who == Who::Batched) {
        batched = std::make_unique<Batched>();
        ports.relay = portOf(batched->fd);
        std::thread([p = batched.get()] { p->run(); }).detach();
    } else {
        plain = std::make_unique<Plain>();
        ports.relay = portOf(plain->fd);
        std::thread([p = plain.get()] { p->run(); }).detach();
    }
    auto forwarded = [&] {
        return relay ? relay->relay().stats().forwarded : batched ? batched->forwarded.load() : plain->forwarded.load();
    };
    writeAll(toParent, &ports, sizeof ports);
    char c;
    readAll(fromParent, &c, 1); // go
    const uint64_t cpu0 = cpuNs();
    const uint64_t fwd0 = forwarded();
    readAll(fromParent, &c, 1); // stop
    Result r;
    r.cpuNs = cpuNs() - cpu0;
    r.forwarded = forwarded() - fwd0;
    writeAll(toParent, &r, sizeof r);
    ::_exit(0);
}

// Counts datagrams arriving on a set of sockets until told to stop.
struct Counter {
    std::vector<int> fds;
    std::atomic<uint64_t> count{0};
    std::atomic<bool> stop{false};
    std::thread thread;
    void start() {
        thread = std::thread([this] {
            int ep = ::epoll_create1(EPOLL_CLOEXEC);
            for (int fd : fds) {
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.fd = fd;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            }
            constexpr int kBatch = 64;
            static thread_local uint8_t bufs[kBatch][2048];
            mmsghdr msgs[kBatch];
            iovec iov[kBatch];
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {bufs[i], sizeof bufs[i]};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            epoll_event ev[64];
            while (!stop) {
                int n = ::epoll_wait(ep, ev, 64, 10);
                for (int i = 0; i < n; ++i) {
                    for (;;) {
                        int got = ::recvmmsg(ev[i].data.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
                        if (got <= 0) break;
                        count.fetch_add(uint64_t(got), std::memory_order_relaxed);
                        if (got < kBatch) break;
                    }
                }
            }
            ::close(ep);
        });
    }
};

struct Measure {
    double delivered = 0; // packets per second at the subscribers
    double cpuPerPacket = 0; // ns of forwarder CPU per forwarded packet
    double inputRate = 0; // packets per second the sender got out
};

Measure run(Who who, size_t subscribers, double seconds) {
    int c2p[2], p2c[2];
    if (::pipe(c2p) != 0 || ::pipe(p2c) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(c2p[0]);
        ::close(p2c[1]);
        child(who, c2p[1], p2c[0]);
    }
    ::close(c2p[1]);
    ::close(p2c[0]);
    Ports ports;
    readAll(c2p[0], &ports, sizeof ports);

    const int sender = udpSocket(kClientAddr);
    const auto reg = relay::registration(relay::kSenderRegister, encodeSalted("4242", kKey), 0);
    sendTo(sender, kForwarderAddr, ports.relay, reg.data(), reg.size());
    if (ports.directory) {
        const int dir = udpSocket(kClientAddr);
        const auto ask = relay::registration(relay::kReceiverRegister, encodeSalted("4242", kKey), 900);
        sendTo(dir, kForwarderAddr, ports.directory, ask.data(), ask.size());
        uint8_t answer[512];
        ::recv(dir, answer, sizeof answer, 0); // the grant is made before the answer leaves
        ::close(dir);
    }
    const size_t kThreads = subscribers < 4 ? subscribers : 4;
    std::vector<std::unique_ptr<Counter>> counters;
    for (size_t t = 0; t < kThreads; ++t) counters.push_back(std::make_unique<Counter>());
    std::vector<int> subs;
    const auto sub = relay::subscription(900, relay::kAllChannels);
    for (size_t i = 0; i < subscribers; ++i) {
        const int fd = udpSocket(kClientAddr);
        sendTo(fd, kForwarderAddr, ports.relay, sub.data(), sub.size());
        subs.push_back(fd);
        counters[i % kThreads]->fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& c : counters) c->start();

    // The sender sends 64 packets per system call (sendmmsg), so that it is not the limit.
    constexpr int kBurst = 64;
    std::vector<std::vector<uint8_t>> packets(kBurst, std::vector<uint8_t>(relay::kMediaHeaderSize + kPayload, 0x42));
    relay::MediaHeader h{0, uint16_t(kPayload), relay::kAudioChannel};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kForwarderAddr;
    to.sin_port = htons(ports.relay);
    mmsghdr msgs[kBurst];
    iovec iov[kBurst];
    for (int i = 0; i < kBurst; ++i) {
        iov[i] = {packets[size_t(i)].data(), packets[size_t(i)].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    writeAll(p2c[1], "g", 1);
    uint64_t sent = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto until = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < kBurst; ++i) {
            h.sequence = uint32_t(sent + uint64_t(i));
            h.store(packets[size_t(i)].data());
        }
        const int n = ::sendmmsg(sender, msgs, kBurst, 0);
        if (n > 0) sent += uint64_t(n);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(150)); // queued datagrams drain
    writeAll(p2c[1], "s", 1);
    Result r;
    readAll(c2p[0], &r, sizeof r);
    uint64_t delivered = 0;
    for (auto& c : counters) {
        c->stop = true;
        c->thread.join();
        delivered += c->count;
    }
    ::waitpid(pid, nullptr, 0);
    for (int fd : subs) ::close(fd);
    ::close(sender);
    ::close(c2p[0]);
    ::close(p2c[1]);

    Measure m;
    m.delivered = double(delivered) / elapsed;
    m.cpuPerPacket = r.forwarded ? double(r.cpuNs) / double(r.forwarded) : 0;
    m.inputRate = double(sent) / elapsed;
    return m;
}

Measure median(std::vector<Measure> v) {
    auto mid = [&](auto field) {
        std::vector<double> x;
        for (const Measure& m : v) x.push_back(m.*field);
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    return {mid(&Measure::delivered), mid(&Measure::cpuPerPacket), mid(&Measure::inputRate)};
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const double seconds = quick ? 0.3 : 1.0;
    const int rounds = quick ? 1 : 3;
    std::printf("media relay fan-out on loopback, %zu-byte payloads, median of %d runs of %.1f s\n", kPayload,
                rounds, seconds);
    std::printf("%5s  %-7s %14s %14s %12s\n", "subs", "who", "delivered/s", "sender out/s", "cpu ns/pkt");
    for (size_t n : {size_t{1}, size_t{10}, size_t{100}}) {
        std::vector<Measure> plainRuns, batchedRuns, relayRuns;
        for (int r = 0; r < rounds; ++r) { // interleaved, so that drifts of the machine hit all
            plainRuns.push_back(run(Who::Plain, n, seconds));
            batchedRuns.push_back(run(Who::Batched, n, seconds));
            relayRuns.push_back(run(Who::Relay, n, seconds));
        }
        const Measure plain = median(plainRuns), batched = median(batchedRuns), relay = median(relayRuns);
        std::printf("%5zu  %-7s %14.0f %14.0f %12.0f\n", n, "plain", plain.delivered, plain.inputRate, plain.cpuPerPacket);
        std::printf("%5zu  %-7s %14.0f %14.0f %12.0f\n", n, "batched", batched.delivered, batched.inputRate,
                    batched.cpuPerPacket);
        std::printf("%5zu  %-7s %14.0f %14.0f %12.0f\n", n, "relay", relay.delivered, relay.inputRate, relay.cpuPerPacket);
        std::printf("%5zu  ratio relay/plain: delivered %.2f, cpu per packet %.2f\n", n,
                    plain.delivered > 0 ? relay.delivered / plain.delivered : 0.0,
                    plain.cpuPerPacket > 0 ? relay.cpuPerPacket / plain.cpuPerPacket : 0.0);
        std::printf("%5zu  ratio relay/batched (the batched-send limit): delivered %.2f, cpu per packet %.2f\n", n,
                    batched.delivered > 0 ? relay.delivered / batched.delivered : 0.0,
                    batched.cpuPerPacket > 0 ? relay.cpuPerPacket / batched.cpuPerPacket : 0.0);
    }
    return 0;
}
