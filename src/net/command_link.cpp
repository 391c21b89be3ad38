/*
 * Enciphers outgoing records for the reliable channel, and queues an incoming payload once it
 * deciphers and passes the header checks. The channel calls receive, which fills the queue under
 * its lock, and the owner empties it with takeOne. A process-wide counter joins the two sides: an
 * owner reads arrivals() before it drains its queue and passes that reading to waitForArrival, so
 * a command landing in between ends the wait at once.
 */
#include "net/command_link.h"

#include <atomic>
#include <condition_variable>

#include "core/bytes.h"
#include "core/log.h"
#include "net/log_limiter.h"

namespace vel {
namespace {
struct Arrivals {
    vel::Mutex lock;
    std::condition_variable_any cv;
    std::atomic<uint64_t> count{0};
    std::atomic<int> waiters{0};
};
// Never destroyed: a detached reader thread (roombot's script input) may still wake waiters
// while the process exits.
Arrivals& arrivalsOfProcess() {
    static Arrivals* a = new Arrivals;
    return *a;
}
} // namespace

uint64_t CommandLink::arrivals() { return arrivalsOfProcess().count.load(); }

void CommandLink::wakeWaiters() {
    Arrivals& a = arrivalsOfProcess();
    a.count.fetch_add(1);
    // The count rises before waiters is read, and a waiter registers before it reads the count, so
    // at least one side sees the other and no wake-up is lost.
    if (a.waiters.load() > 0) { // nobody waits in most processes: no lock taken then
        // Holding the lock keeps the notify from falling between a waiter's check of the count and
        // its sleep.
        vel::MutexLock lock(a.lock);
        a.cv.notify_all();
    }
}

void CommandLink::waitForArrival(uint64_t seen, std::chrono::milliseconds upTo) {
    Arrivals& a = arrivalsOfProcess();
    vel::UniqueLock lock(a.lock);
    ++a.waiters;
    a.cv.wait_for(lock, upTo, [&] { return a.count.load() != seen; });
    --a.waiters;
}

CommandLink::CommandLink(TEncrypt& cipher, Clock& clock) : CommandLink(cipher, clock, TPackUdp::SendFunction{}) {}

CommandLink::CommandLink(TEncrypt& cipher, Clock& clock, TPackUdp::SendFunction detachedSend)
    : cipher_(cipher), channel_(clock, std::move(detachedSend)) {
    channel_.setInOrder(true); // a burst overtaken by a resend is still dispatched in order
    channel_.OnReceive = [this](TPackUdp&, uint32_t addr, size_t len, const uint8_t* data, uint16_t port) {
        receive(addr, port, data, len);
    };
}

void CommandLink::sendCommand(uint32_t addr, uint16_t port, std::span<const uint8_t> record) {
    // Encrypt works in place on this copy, so the caller's record stays untouched.
    std::vector<uint8_t> block(record.begin(), record.end());
    cipher_.Encrypt(block);
    channel_.Send(addr, port, true, block.data(), block.size());
}

bool CommandLink::receive(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    std::vector<uint8_t> packet(data, data + len);
    try {
        cipher_.Decrypt(packet);
    } catch (const NetError& e) {
        static LogLimiter limiter;
        limiter.log(std::string("CommandLink.receive: ") + e.what());
        return false;
    }
    // Checked after deciphering, because the loads below read the first 8 bytes of the result.
    if (packet.size() < kHeaderSize) return false;
    const int32_t magic = loadLE<int32_t>(packet.data());
    const int32_t code = loadLE<int32_t>(packet.data() + 4);
    if (magic != kMagic || code < 0 || code > kMaxCommandCode) return false;
    if (stamp_) stamp_(packet, addr, port);
    {
        vel::MutexLock lock(queueLock_);
        queue_.push_back(std::move(packet));
    }
    // Comes after the push, so a woken owner finds the packet in the queue.
    wakeWaiters();
    return true;
}

std::optional<std::vector<uint8_t>> CommandLink::takeOne() {
    vel::MutexLock lock(queueLock_);
    if (queue_.empty()) return std::nullopt;
    std::vector<uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    return packet;
}

size_t CommandLink::queued() const {
    vel::MutexLock lock(queueLock_);
    return queue_.size();
}

} // namespace vel
