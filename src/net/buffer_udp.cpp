/*
 * Sends numbered packets per channel, keeps them for repeats, and tracks the gaps in what arrives.
 * SendPacket writes a packet into its ring slot and sends it from there. An arriving datagram
 * passes through handleDatagram, which answers a repeat request from the ring, runs a media packet
 * through acceptMedia, or hands anything else up raw. acceptMedia records the gaps and
 * onRepeatTimer, driven by onTimer, asks for them. Numbers, rings and tables share lock_, while
 * lifecycle_ orders opening and closing; where both are needed, lifecycle_ is taken first.
 */
#include "net/buffer_udp.h"

#include <cstring>
#include <new>
#include <exception>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"
#include "net/log_limiter.h"

namespace vel {
namespace {
// The buffer whose socket callback is running on this thread, if any.
thread_local const TBufferUDP* tlReceiving = nullptr;

// Marks this thread as inside a buffer's socket callback. The earlier value is put back, also when
// an exception passes, so nested callbacks of two buffers each see the right mark.
struct ReceivingScope {
    const TBufferUDP* saved;
    explicit ReceivingScope(const TBufferUDP* b) : saved(tlReceiving) { tlReceiving = b; }
    ~ReceivingScope() { tlReceiving = saved; }
};
} // namespace

TBufferUDP::TBufferUDP(Clock& clock, size_t slotCount, size_t slotSize)
    : TBufferUDP(clock, SendFunction{}, slotCount, slotSize) {}

// At least one slot, since slot numbers are taken modulo slotCount_, and at least one byte of
// payload room behind the header.
TBufferUDP::TBufferUDP(Clock& clock, SendFunction detachedSend, size_t slotCount, size_t slotSize)
    : clock_(clock), detachedSend_(std::move(detachedSend)), slotCount_(slotCount ? slotCount : 1),
      slotSize_(slotSize > relay::kMediaHeaderSize ? slotSize : relay::kMediaHeaderSize + 1),
      channels_(new Channel[kChannels]) {
    udp_.OnReceive = [this](uint32_t addr, uint16_t port, size_t len, const uint8_t* data) {
        ReceivingScope scope(this);
        handleDatagram(addr, port, data, len);
    };
}

TBufferUDP::~TBufferUDP() {
    try {
        udp_.setActive(false);
    } catch (...) {
    }
}

// Set only through the socket's callback: a direct call of handleDatagram() does not count as the
// receive thread.
bool TBufferUDP::onOwnReceiveThread() const { return tlReceiving == this; }

// Closing joins the receive thread, which that thread cannot do to itself. A buffer turned off in
// its own callback therefore keeps the socket until another thread gets here.
void TBufferUDP::reapSocket() {
    if (!active_ && udp_.active() && !onOwnReceiveThread()) udp_.setActive(false);
}

void TBufferUDP::setActive(bool on) {
    // Opening and closing take turns across threads (a relay client opens its media socket
    // from its directory socket's thread while the owner's step may be closing a left-over
    // one): without that, a close could slip in between the socket's opening and the start
    // of its receive thread, which then read a closed descriptor. A callback of this buffer
    // only changes flags and never waits for the lock.
    std::unique_lock life(lifecycle_, std::defer_lock);
    if (!onOwnReceiveThread()) life.lock();
    if (on == active_) {
        if (!on) reapSocket();
        return;
    }
    if (on) {
        // Closes a left-over socket first, so that the new one opens with the current port.
        reapSocket();
        {
            vel::MutexLock lock(lock_);
            resetAll();
        }
        // When a callback turns its buffer off and on again, the socket is still open and is
        // reused as it is, without applying port_.
        if (!detachedSend_ && !udp_.active()) {
            udp_.setPort(port_);
            udp_.setActive(true); // throws on failure: stays inactive
        }
        // Set before active_, so the first repeat step comes a full interval after the start.
        // Datagrams that arrive before active_ is set are dropped.
        lastRepeatStep_ = clock_.tickMs();
        active_ = true;
        return;
    }
    {
        // Under the lock: a send or repeat answer in progress finishes first, later ones
        // see the buffer inactive.
        vel::MutexLock lock(lock_);
        active_ = false;
    }
    // lock_ is free again at this point: the receive thread may be waiting for it in
    // handleDatagram(), and joining it with the lock held would hang.
    reapSocket(); // joins the receive thread unless called from it
    vel::MutexLock lock(lock_);
    resetAll();
}

// Empties rings and tables but keeps their memory for the next activation.
void TBufferUDP::resetAll() {
    for (size_t i = 0; i < kChannels; ++i) {
        Channel& c = channels_[i];
        c.nextSend = 0;
        c.highest = 0;
        c.lastReceived = 0;
        c.heard = false;
        clearMissing(c);
        clearRing(c);
    }
    echoCount_ = 0;
}

// With the default 200 slots of 2048 bytes, number 205 goes to slot 5 at offset 10240 and replaces
// number 5.
uint8_t* TBufferUDP::slotFor(Channel& c, uint32_t seq) const {
    return c.ring.get() + (seq % slotCount_) * slotSize_;
}

bool TBufferUDP::slotHolds(const Channel& c, uint32_t seq) const {
    if (!c.ring) return false;
    const uint8_t* s = c.ring.get() + (seq % slotCount_) * slotSize_;
    return loadLE<uint32_t>(s) == relay::kMediaMagic && loadLE<uint32_t>(s + 4) == seq;
}

// Overwriting the magic is enough, because slotHolds() checks it before the number.
void TBufferUDP::clearRing(Channel& c) {
    if (!c.ring) return;
    for (size_t i = 0; i < slotCount_; ++i) storeLE<uint32_t>(c.ring.get() + i * slotSize_, 0);
}

void TBufferUDP::clearMissing(Channel& c) {
    // Also covers a channel without a table yet: its count is still 0.
    if (c.missingUsed == 0) return;
    for (size_t i = 0; i < kMissingSlots; ++i) c.missing[i].used = false;
    c.missingUsed = 0;
}

// Runs under lock_ for all but SendRaw(), so a slow send function holds up the other users of the
// lock. A standard exception from it counts as a lost datagram.
void TBufferUDP::sendOut(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    if (detachedSend_) {
        try {
            detachedSend_(addr, port, data, len);
        } catch (const std::exception&) {
        }
        return;
    }
    udp_.SendBuf(addr, port, len, data);
}

bool TBufferUDP::ensureRing(Channel& c) {
    if (c.ring) return true;
    c.ring.reset(new (std::nothrow) uint8_t[slotCount_ * slotSize_]);
    if (!c.ring) return false;
    clearRing(c); // one word per slot: the pages are mapped here, not on the first send
    return true;
}

bool TBufferUDP::prepareChannel(uint8_t channel) {
    if (!relay::validChannel(channel)) return false;
    vel::MutexLock lock(lock_);
    return ensureRing(channels_[channel - 1]);
}

bool TBufferUDP::SendPacket(uint32_t addr, uint16_t port, uint8_t channel, const uint8_t* data, size_t len) {
    if (!relay::validChannel(channel) || len > maxPayload() || (len > 0 && !data)) return false;
    vel::MutexLock lock(lock_);
    // Checked under the lock, so that once setActive(false) has passed its locked step no packet
    // goes out.
    if (!active_) return false;
    Channel& c = channels_[channel - 1];
    if (!ensureRing(c)) return false;
    uint8_t* slot = slotFor(c, c.nextSend);
    relay::MediaHeader h;
    h.sequence = c.nextSend;
    h.payloadLength = static_cast<uint16_t>(len);
    h.channel = channel;
    h.store(slot);
    if (len) std::memcpy(slot + relay::kMediaHeaderSize, data, len);
    // The number after 0xFFFFFFFA is 0; >= also catches a higher one set through
    // setNextSequence().
    c.nextSend = c.nextSend >= kLastSequence ? 0 : c.nextSend + 1;
    sendOut(addr, port, slot, relay::kMediaHeaderSize + len);
    return true;
}

// Takes no number and no ring slot, so these datagrams cannot be repeated.
void TBufferUDP::SendRaw(uint32_t addr, uint16_t port, const void* data, size_t len) {
    if (!active_) return;
    sendOut(addr, port, static_cast<const uint8_t*>(data), len);
}

void TBufferUDP::deliverRaw(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    if (OnReceive) OnReceive(addr, port, len, data);
}

void TBufferUDP::handleDatagram(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    if (!active_ || !data) return;
    try {
        // Too short to hold a magic word.
        if (len < 4) return deliverRaw(addr, port, data, len);
        const uint32_t magic = loadLE<uint32_t>(data);
        // A repeat request has the number at byte 4 and the channel at byte 8. One of another
        // length falls through to OnReceive.
        if (magic == relay::kRepeatMagic && len == relay::kRepeatRequestSize) {
            const uint8_t channel = data[8];
            if (relay::validChannel(channel)) answerRepeat(addr, port, loadLE<uint32_t>(data + 4), channel);
            return;
        }
        relay::MediaHeader h;
        if (magic == relay::kMediaMagic && relay::MediaHeader::parse(data, len, h)) {
            if (!relay::validChannel(h.channel)) return;
            bool deliver;
            {
                vel::MutexLock lock(lock_);
                deliver = acceptMedia(addr, port, h);
            }
            // Called after the lock is released, so the handler may call SendPacket(). It gets the
            // whole datagram, header included.
            if (deliver && OnPacket) OnPacket(addr, port, len, data);
            return;
        }
        deliverRaw(addr, port, data, len);
    } catch (const std::exception& e) {
        // Standard exceptions from the handlers end here and do not reach the socket's receive
        // thread.
        static LogLimiter limiter;
        limiter.log(std::string("TBufferUDP.DoReadPack: ") + e.what());
    }
}

// Resends the stored bytes under their old number to whoever asked, not to the first destination.
// The channel must already be checked. With 200 slots, number 5 can no longer be answered once 205
// is stored.
void TBufferUDP::answerRepeat(uint32_t addr, uint16_t port, uint32_t seq, uint8_t channel) {
    vel::MutexLock lock(lock_);
    if (!active_) return;
    Channel& c = channels_[channel - 1];
    if (!slotHolds(c, seq)) return;
    const uint8_t* slot = slotFor(c, seq);
    const size_t n = relay::kMediaHeaderSize + loadLE<uint16_t>(slot + 8);
    sendOut(addr, port, slot, n);
}

// Updates the channel for one arrived packet. True is also returned for late packets and
// duplicates, so OnPacket can see numbers out of order or twice.
bool TBufferUDP::acceptMedia(uint32_t addr, uint16_t port, const relay::MediaHeader& h) {
    Channel& c = channels_[h.channel - 1];
    if (!c.missing) {
        c.missing.reset(new (std::nothrow) Missing[kMissingSlots]());
        if (!c.missing) return false;
    }
    const uint32_t s = h.sequence;
    c.lastReceived = clock_.tickMs();
    c.heard = true;

    // Far jumps either way (a restarted sender, the wrap after 0xFFFFFFFA) start afresh
    // instead of asking for the whole gap.
    const uint64_t H = c.highest, S = s;
    // 64-bit values keep H + 300 from wrapping. With highest 1000, the numbers 700 to 1300 are
    // handled as usual, while 699 or 1301 resynchronises. With highest at 300 or below, no number
    // counts as a jump back.
    if (S > H + kResyncDistance || (H > kResyncDistance && S < H - kResyncDistance)) {
        c.highest = s;
        clearMissing(c);
        clearRing(c);
    }

    // Our own packets coming back from the relay.
    if (slotHolds(c, s)) {
        // A number still in our own ring is taken for an echo. Ten in a row are dropped; the
        // eleventh is accepted as a real sender using the same numbers, and the ring is cleared so
        // that the next ones do not match. The run is counted across channels.
        if (++echoCount_ < kEchoLimit) return false;
        echoCount_ = 0;
        c.highest = s;
        clearMissing(c);
        clearRing(c);
    } else {
        echoCount_ = 0;
    }

    // A late or repeated packet fills its gap, so it is not asked for again.
    Missing& own = c.missing[s % kMissingSlots];
    if (own.used && own.sequence == s) {
        own.used = false;
        --c.missingUsed;
    }

    // At most kResyncDistance - 1 numbers here: the check above bounds the gap.
    for (uint64_t i = uint64_t{c.highest} + 1; i < S; ++i) {
        const uint32_t seq = static_cast<uint32_t>(i);
        Missing& m = c.missing[seq % kMissingSlots];
        if (m.used && m.sequence == seq) continue;
        // A slot may still hold a number 1000 or more away; replacing it leaves the count as it
        // is.
        if (!m.used) ++c.missingUsed;
        m.used = true;
        m.sequence = seq;
        m.addr = addr;
        m.port = port;
        m.requests = 0;
        m.lastRequest = 0;
    }
    // A late packet must not lower the mark, or numbers already received would be listed as
    // missing.
    if (s > c.highest) c.highest = s;
    return true;
}

void TBufferUDP::onTimer() {
    if (!active_ && !onOwnReceiveThread()) {
        vel::MutexLock life(lifecycle_);
        reapSocket();
    }
    if (!active_) return;
    const uint32_t now = clock_.tickMs();
    if (tickDiff(now, lastRepeatStep_) < kRepeatTimerMs) return;
    // Counted from the actual run: with calls every 40 ms the step runs every 120 ms.
    lastRepeatStep_ = now;
    onRepeatTimer();
}

void TBufferUDP::onRepeatTimer() {
    if (!active_) return;
    // A second caller leaves at once instead of queueing for the lock and asking twice.
    if (repeatRunning_.exchange(true)) return;
    const uint32_t now = clock_.tickMs();
    {
        vel::MutexLock lock(lock_);
        for (size_t ci = 0; ci < kChannels; ++ci) {
            Channel& c = channels_[ci];
            // A silent channel keeps its entries; asking resumes when a packet is heard again.
            if (c.missingUsed == 0 || !c.heard || tickDiff(now, c.lastReceived) >= kSilentChannelMs) continue;
            const uint8_t channel = static_cast<uint8_t>(ci + 1);
            for (size_t i = 0; i < kMissingSlots; ++i) {
                Missing& m = c.missing[i];
                if (!m.used) continue;
                // A fresh entry is asked for at once; later ones wait the interval.
                if (m.requests < kMaxRepeats &&
                    (m.requests == 0 || tickDiff(now, m.lastRequest) > kRepeatIntervalMs)) {
                    const auto req = relay::repeatRequest(m.sequence, channel);
                    sendOut(m.addr, m.port, req.data(), req.size());
                    ++m.requests;
                    m.lastRequest = now;
                    std::this_thread::yield();
                }
                // With steps exactly 100 ms apart, a number is asked for at 0 and 600 ms, as 500
                // is not yet over the interval, and forgotten right after the second request. An
                // answer that comes later is still accepted, since acceptMedia() needs no entry
                // for it.
                if (m.requests >= kMaxRepeats) {
                    m.used = false;
                    --c.missingUsed;
                }
            }
        }
    }
    repeatRunning_ = false;
}

// 0 means either a channel out of range or one that has sent nothing since the reset.
uint32_t TBufferUDP::nextSequence(uint8_t channel) const {
    if (!relay::validChannel(channel)) return 0;
    vel::MutexLock lock(lock_);
    return channels_[channel - 1].nextSend;
}

void TBufferUDP::setNextSequence(uint8_t channel, uint32_t seq) {
    if (!relay::validChannel(channel)) return;
    vel::MutexLock lock(lock_);
    channels_[channel - 1].nextSend = seq;
}

uint32_t TBufferUDP::highestReceived(uint8_t channel) const {
    if (!relay::validChannel(channel)) return 0;
    vel::MutexLock lock(lock_);
    return channels_[channel - 1].highest;
}

size_t TBufferUDP::missingCount(uint8_t channel) const {
    if (!relay::validChannel(channel)) return 0;
    vel::MutexLock lock(lock_);
    return channels_[channel - 1].missingUsed;
}

bool TBufferUDP::isMissing(uint8_t channel, uint32_t seq) const {
    if (!relay::validChannel(channel)) return false;
    vel::MutexLock lock(lock_);
    const Channel& c = channels_[channel - 1];
    if (!c.missing) return false;
    // The slot is shared by numbers 1000 apart, so the number must match too. False does not mean
    // received: the entry also goes after the last request.
    const Missing& m = c.missing[seq % kMissingSlots];
    return m.used && m.sequence == seq;
}

bool TBufferUDP::hasRing(uint8_t channel) const {
    if (!relay::validChannel(channel)) return false;
    vel::MutexLock lock(lock_);
    return static_cast<bool>(channels_[channel - 1].ring);
}

} // namespace vel
