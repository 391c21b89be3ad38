#pragma once
// The server's four command ports (hall 23456, room entry 20011/20022/20033), each one
// reliable channel bound to the configured address. Receive threads decipher and check
// the envelope, then queue the command with its source and local port; everything else
// happens on the server thread.
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "net/pack_udp.h"
#include "net/tea.h"
#include "server/context.h"
#include "server/peer_pacer.h"
#include "core/thread_safety.h"

namespace vel::server {

// Deciphers a received payload and checks magic and code range (0..99999); nullopt for
// anything that is not a command.
std::optional<Bytes> decodeCommand(TEncrypt& cipher, const uint8_t* data, size_t len);

// Local settings of the command ports (peers never see them).
struct TransportOptions {
    int socketBufferBytes = 4 << 20; // send and receive buffer of each port
    TPackUdp::ReassemblyLimits reassembly;
    PacingOptions pacing;             // reliable records to one peer (see peer_pacer.h)
    size_t resendsPerPeerPerStep = 64; // fragments one peer gets again per 500 ms step; 0: all due
};

struct Inbound {
    uint16_t localPort = 0;
    Peer from;
    Bytes data;
};

class ServerTransport {
public:
    static constexpr size_t kQueueLimit = 20000;

    ServerTransport(TEncrypt& cipher, Clock& clock, uint32_t address, TransportOptions options = {});
    ~ServerTransport();

    // Binds every port; throws TUDPException when one cannot be bound.
    void start();
    // Closes every port, logging each one's traffic (fragments sent, resent, given up after
    // their last send, received) and any commands lost to the inbound queue limit.
    void stop();

    // Enciphers the record and sends it as one reliable message from the local port, at
    // once or, when the peer has had its share lately, from a later pace() (in order).
    void send(uint16_t localPort, Peer to, const Bytes& record);
    // Sends what waits for each peer's pacing as far as the peer's rate allows (server thread).
    void pace();
    // Milliseconds until pace() has something to send; -1 when nothing waits.
    int64_t paceDueMs();
    PeerPacer::Stats pacingStats();
    // Enciphers the record and sends it as one plain datagram, never resent.
    void sendOnce(uint16_t localPort, Peer to, const Bytes& record);
    std::optional<Inbound> take();
    void waitForInbound(std::chrono::milliseconds upTo);
    // The 500 ms resend step of every channel.
    void onTimer();

private:
    void receive(uint16_t localPort, uint32_t addr, uint16_t port, const uint8_t* data, size_t len);
    TPackUdp* channel(uint16_t localPort);

    TEncrypt& cipher_;
    uint32_t address_;
    TransportOptions options_;
    std::array<uint16_t, 4> ports_;
    std::array<std::unique_ptr<TPackUdp>, 4> channels_;
    vel::Mutex pacerLock_; // send() may come from the operator's thread too
    PeerPacer pacer_ VEL_GUARDED_BY(pacerLock_);
    vel::Mutex lock_;
    std::condition_variable_any ready_;
    std::deque<Inbound> queue_ VEL_GUARDED_BY(lock_);
    uint64_t overflow_ VEL_GUARDED_BY(lock_) = 0;
};

} // namespace vel::server
