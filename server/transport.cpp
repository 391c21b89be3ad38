/*
 * Carries encrypted command records between the UDP channels, one per local port, and the server
 * logic. Inbound data goes from a channel through receive, which decodes and queues it, to whoever
 * calls waitForInbound and take. Outbound records go through send to the pacer, which hands each
 * block back to the channel of its port, while sendOnce goes to the channel directly. The inbound
 * queue and the pacer have separate locks, so queueing a command does not hold up sending. The
 * owner has to keep calling onTimer and pace.
 */
#include "server/transport.h"

#include "core/log.h"
#include "net/command_link.h"

namespace vel::server {

std::optional<Bytes> decodeCommand(TEncrypt& cipher, const uint8_t* data, size_t len) {
    Bytes packet(data, data + len);
    try {
        cipher.Decrypt(packet);
    } catch (const NetError&) {
        return std::nullopt;
    }
    // The size is checked after decryption and before the loads, which read the magic at offset 0
    // and the code at offset 4. A packet failing any test yields nullopt, so callers see only
    // commands with a full header and a code in range.
    if (packet.size() < CommandLink::kHeaderSize) return std::nullopt;
    const int32_t magic = loadLE<int32_t>(packet.data());
    const int32_t code = loadLE<int32_t>(packet.data() + 4);
    if (magic != CommandLink::kMagic || code < 0 || code > CommandLink::kMaxCommandCode) return std::nullopt;
    return packet;
}

ServerTransport::ServerTransport(TEncrypt& cipher, Clock& clock, uint32_t address, TransportOptions options)
    : cipher_(cipher), address_(address), options_(options), ports_{kHallPort, kEntryPorts[0], kEntryPorts[1], kEntryPorts[2]},
      pacer_(clock, options.pacing, [this](uint16_t localPort, Peer to, const Bytes& block) {
          // The channel is looked up when a block is sent, not when the pacer is built, because
          // channels_ is filled only in the constructor body below.
          TPackUdp* ch = channel(localPort);
          if (ch && !ch->Send(to.addr, to.port, true, block.data(), block.size()))
              debugMessage("communityd: a record too long for one message was not sent");
      }) {
    for (size_t i = 0; i < ports_.size(); ++i) {
        channels_[i] = std::make_unique<TPackUdp>(clock);
        channels_[i]->setNumbersPerPeer(true); // each member sees consecutive numbers and keeps their order
        // Captured by value, so each handler keeps reporting its own port after the loop has moved
        // on. ports_ and channels_ share their index.
        const uint16_t local = ports_[i];
        channels_[i]->OnReceive = [this, local](TPackUdp&, uint32_t addr, size_t len, const uint8_t* data,
                                                uint16_t port) { receive(local, addr, port, data, len); };
    }
}

ServerTransport::~ServerTransport() { stop(); }

void ServerTransport::start() {
    for (size_t i = 0; i < ports_.size(); ++i) {
        TPackUdp& ch = *channels_[i];
        ch.setBindAddress(address_);
        ch.setPort(ports_[i]);
        ch.udp().socket().setRecvBufferSize(options_.socketBufferBytes);
        ch.udp().socket().setSendBufferSize(options_.socketBufferBytes);
        ch.setReassemblyLimits(options_.reassembly);
        ch.setResendsPerPeerPerStep(options_.resendsPerPeerPerStep);
        // Activation comes last, so the address, port, buffer sizes and limits are set before the
        // channel starts working.
        ch.setActive(true);
    }
}

void ServerTransport::stop() {
    for (size_t i = 0; i < ports_.size(); ++i) {
        // Skipping inactive channels lets stop run twice, as it does when the destructor follows
        // an explicit call, without logging the figures again.
        if (!channels_[i] || !channels_[i]->active()) continue;
        const TPackUdp::Stats s = channels_[i]->stats();
        debugMessage("communityd: port " + std::to_string(ports_[i]) + ": " + std::to_string(s.fragmentsSent) +
                     " fragments sent, " + std::to_string(s.resends) + " resent, " + std::to_string(s.givenUp) +
                     " given up; " + std::to_string(s.fragmentsIn) + " received, " +
                     std::to_string(s.duplicatesIn) + " copies");
        // One pacer serves all the ports, so its figures are logged once, with the hall port at
        // index 0.
        if (i == 0) {
            const PeerPacer::Stats p = pacingStats();
            debugMessage("communityd: paced records: " + std::to_string(p.sentAtOnce) + " sent at once, " +
                         std::to_string(p.delayed) + " delayed (at most " + std::to_string(p.mostQueued) +
                         " waiting at once)");
        }
        channels_[i]->setActive(false);
    }
    {
        vel::MutexLock lock(lock_);
        if (overflow_) debugMessage("communityd: " + std::to_string(overflow_) + " commands over the inbound queue limit");
        overflow_ = 0;
    }
    ready_.notify_all();
}

TPackUdp* ServerTransport::channel(uint16_t localPort) {
    for (size_t i = 0; i < ports_.size(); ++i)
        if (ports_[i] == localPort) return channels_[i].get();
    return nullptr;
}

void ServerTransport::send(uint16_t localPort, Peer to, const Bytes& record) {
    if (!channel(localPort)) return;
    // Encrypt works in place, so the caller's record is copied first. Encrypting before taking the
    // lock keeps the pacer free for other threads meanwhile.
    Bytes block = record;
    cipher_.Encrypt(block);
    vel::MutexLock lock(pacerLock_);
    pacer_.send(localPort, to, std::move(block));
}

void ServerTransport::pace() {
    vel::MutexLock lock(pacerLock_);
    pacer_.step();
}

int64_t ServerTransport::paceDueMs() {
    vel::MutexLock lock(pacerLock_);
    return pacer_.nextDueMs();
}

PeerPacer::Stats ServerTransport::pacingStats() {
    vel::MutexLock lock(pacerLock_);
    return pacer_.stats();
}

// Bypasses the pacer and its lock, so the block neither waits behind paced records nor counts in
// their figures. The result of Send is ignored.
void ServerTransport::sendOnce(uint16_t localPort, Peer to, const Bytes& record) {
    TPackUdp* ch = channel(localPort);
    if (!ch) return;
    Bytes block = record;
    cipher_.Encrypt(block);
    ch->Send(to.addr, to.port, false, block.data(), block.size());
}

void ServerTransport::receive(uint16_t localPort, uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    auto packet = decodeCommand(cipher_, data, len);
    if (!packet) return;
    vel::MutexLock lock(lock_);
    // Decoding is done before the lock is taken, and bad packets never reach the queue. When the
    // queue is full the newest command is dropped and counted, and those already waiting keep
    // their order.
    if (queue_.size() >= kQueueLimit) {
        ++overflow_;
        return;
    }
    queue_.push_back(Inbound{localPort, Peer{addr, port}, std::move(*packet)});
    ready_.notify_one();
}

// Returns the oldest command without blocking, or nullopt when none is queued.
std::optional<Inbound> ServerTransport::take() {
    vel::MutexLock lock(lock_);
    if (queue_.empty()) return std::nullopt;
    Inbound in = std::move(queue_.front());
    queue_.pop_front();
    return in;
}

void ServerTransport::waitForInbound(std::chrono::milliseconds upTo) {
    vel::UniqueLock lock(lock_);
    // The condition is tested before sleeping, so a command queued earlier ends the wait at once.
    // A timeout looks the same to the caller, who must still expect nullopt from take.
    ready_.wait_for(lock, upTo, [this]() VEL_REQUIRES(lock_) { return !queue_.empty(); });
}

void ServerTransport::onTimer() {
    for (auto& ch : channels_) ch->onTimer();
}

} // namespace vel::server
