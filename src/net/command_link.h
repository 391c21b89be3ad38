#pragma once
// The send and receive routines every window with a server connection runs around its
// reliable channel: records go out enciphered as reliable messages; received messages are
// deciphered and validated on the socket thread and queued for the owner's dispatch tick.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/clock.h"
#include "net/pack_udp.h"
#include "net/tea.h"
#include "core/thread_safety.h"

namespace vel {

class CommandLink {
public:
    static constexpr int32_t kMagic = 824156;
    static constexpr int32_t kMaxCommandCode = 99999;
    static constexpr size_t kHeaderSize = 8;

    // May change a valid command (for example stamp its source address) before it is
    // queued. Runs on the socket thread.
    using StampHook = std::function<void(std::vector<uint8_t>& packet, uint32_t addr, uint16_t port)>;

    explicit CommandLink(TEncrypt& cipher, Clock& clock = SystemClock::instance());
    // Without a socket: everything the channel sends goes to `detachedSend`.
    CommandLink(TEncrypt& cipher, Clock& clock, TPackUdp::SendFunction detachedSend);
    ~CommandLink() { channel_.setActive(false); } // stops the socket thread before the queue goes
    CommandLink(const CommandLink&) = delete;
    CommandLink& operator=(const CommandLink&) = delete;

    TPackUdp& channel() { return channel_; }
    void setStampHook(StampHook hook) { stamp_ = std::move(hook); } // set before activating

    // Copies the record, enciphers it and sends it as one reliable message.
    void sendCommand(uint32_t addr, uint16_t port, std::span<const uint8_t> record);

    // The receive routine: true when the payload deciphered to a valid command that was
    // queued. Anything else (cipher framing, short packet, wrong magic, code outside
    // 0..99999) is dropped.
    bool receive(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);

    // One queued command for the owner's dispatch tick, oldest first.
    std::optional<std::vector<uint8_t>> takeOne();
    size_t queued() const;

    // Commands queued so far by every link of the process, and a wait for the next one:
    // an owner with nothing due sleeps until a command arrives or its next timer step,
    // instead of polling its queues. Returns at once when arrivals() has moved past `seen`.
    static uint64_t arrivals();
    static void waitForArrival(uint64_t seen, std::chrono::milliseconds upTo);
    // Counts as an arrival: for other input of the same owner (a script line, say).
    static void wakeWaiters();

private:
    TEncrypt& cipher_;
    TPackUdp channel_;
    StampHook stamp_;
    mutable vel::Mutex queueLock_;
    std::deque<std::vector<uint8_t>> queue_ VEL_GUARDED_BY(queueLock_);
};

} // namespace vel
