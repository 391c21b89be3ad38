/*
 * Lets viewers find and receive members' media streams over two UDP ports. A directory request
 * that passes the session and access checks leaves a grant; a subscribe on the relay port turns
 * that grant into a subscription, and media from a registered sender is stored in a ring and
 * copied to the subscribers. Repeat requests are served from the ring or passed to the sender,
 * whose answer comes back in as ordinary media. All of this state sits under one lock, which is
 * released before the session and access callbacks run. onTick() has to be called regularly, since
 * it expires stale entries and withdraws access. RelayServer ties the logic to the two sockets.
 */
#include "server/relay_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/bytes.h"
#include "core/text.h"

namespace vel::server {
namespace {

// The cast to uint32_t keeps a negative user ID from sign-extending over the address half.
// recheckAccess() gets the member back from the low 32 bits.
uint64_t grantKey(uint32_t addr, int32_t userId) { return (uint64_t{addr} << 32) | static_cast<uint32_t>(userId); }

// The decimal characters that fit the registration's text field: 20 hex digits are the
// salt and 9 text bytes.
constexpr size_t kCutTextLength = relay::kSessionTextMax / 2 - 1;

// Forwards gathered while this thread handles a received batch (null: send at once).
thread_local std::vector<TUDPOutgoing>* tlsFanOut = nullptr;

} // namespace

// The first hex pair is the salt and yields no character; each later pair is decoded with the pair
// before it and the next key byte, the key repeating when it runs out.
std::optional<std::string> decodeSessionText(std::string_view hex, std::string_view key) {
    if (key.empty() || hex.size() < 4 || hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    int previous = -1;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const int v = hi * 16 + lo;
        if (previous >= 0) {
            // Each step was s := ((s + b) mod 255) xor k.
            const int k = static_cast<uint8_t>(key[(i / 2 - 1) % key.size()]);
            // Undoes the step: with previous 10, key byte 3 and character '5' (53), the sender
            // made (10 + 53) xor 3 = 60; here (60 xor 3) + 255 - 10 = 308, and 308 mod 255 = 53.
            // Adding 255 keeps the value from going negative before the modulo.
            out.push_back(static_cast<char>((((v ^ k) + 255) - previous) % 255));
        }
        previous = v;
    }
    // out has at least one character here, because four or more hex digits were required above.
    const size_t digitsFrom = out[0] == '-' ? 1 : 0;
    // A lone '-' is refused. Eleven characters, sign included, are enough for the longest int32_t,
    // -2147483648.
    if (out.size() <= digitsFrom || out.size() > 11) return std::nullopt;
    for (size_t i = digitsFrom; i < out.size(); ++i)
        if (out[i] < '0' || out[i] > '9') return std::nullopt;
    return out;
}

bool sessionTextMatches(std::string_view text, int32_t session) {
    const std::string full = std::to_string(session);
    if (text == full) return true;
    // Session 1234567890 arrives as "123456789" and matches. Shorter beginnings do not: only a
    // text of exactly the cut length may stand for a longer number.
    return text.size() == kCutTextLength && full.size() > kCutTextLength && full.compare(0, text.size(), text) == 0;
}

MediaRelay::MediaRelay(Clock& clock, RelayOptions options, MediaSessionCheck check, SendFunction send)
    : clock_(clock), options_(std::move(options)), check_(std::move(check)), send_(std::move(send)),
      relayPort_(options_.relayPort) {
    // Starts the expiry interval now, so the first sweep comes a second after construction.
    lastExpiry_ = clock_.tickMs();
}

MediaRelay::~MediaRelay() = default;

// relayPort_ is atomic because directoryRequest() reads it without taking the lock.
void MediaRelay::setRelayPort(uint16_t port) { relayPort_ = port; }

// Needs a registration whose full length the caller has already checked: the text length is byte
// 4, the text starts at byte 5, and the length is bounded here before it is used. Call it without
// lock_, since check_ runs inside.
std::optional<int32_t> MediaRelay::checkSession(const uint8_t* registration) {
    const size_t n = registration[4];
    if (n > relay::kSessionTextMax || !check_) return std::nullopt;
    auto text = decodeSessionText(std::string_view(reinterpret_cast<const char*>(registration) + 5, n),
                                  options_.registrationKey);
    if (!text) return std::nullopt;
    return check_(*text);
}

void MediaRelay::onDirectoryDatagram(Peer from, const uint8_t* data, size_t len) {
    if (!data || len != relay::kRegistrationSize || loadLE<int32_t>(data) != relay::kReceiverRegister) {
        vel::MutexLock lock(lock_);
        ++stats_.dropped;
        return;
    }
    directoryRequest(from, data);
}

void MediaRelay::directoryRequest(Peer from, const uint8_t* data) {
    // The session check may take the community's lock: never under ours.
    auto user = checkSession(data);
    // The member whose stream is wanted, not the viewer; the viewer is the one the session text
    // names.
    const int32_t wanted = loadLE<int32_t>(data + 25);
    if (user && access_ && !access_(*user, wanted)) user.reset();
    {
        // The grant is stored before the answer goes out, so a viewer that subscribes as soon as
        // it is answered finds it. It is keyed by address without port, so the subscription may
        // come from another socket on that address. Asking again overwrites the grant and restarts
        // its lifetime.
        vel::MutexLock lock(lock_);
        if (user)
            grants_[grantKey(from.addr, wanted)] = Grant{clock_.tickMs(), *user};
        else
            ++stats_.refused;
    }
    const auto answer = user ? relay::receiverAnswer(options_.address, relayPort_) : relay::receiverAnswer(0, 0);
    send(Port::Directory, from, answer.data(), answer.size());
}

void MediaRelay::onRelayBatch(const TUDPDatagram* datagrams, size_t count) {
    if (!batchSend_) {
        for (size_t i = 0; i < count; ++i)
            onRelayDatagram(Peer{datagrams[i].addr, datagrams[i].port}, datagrams[i].data, datagrams[i].len);
        return;
    }
    // One vector per thread, so threads handling batches at the same time do not mix their
    // forwards, and its capacity is reused from batch to batch.
    thread_local std::vector<TUDPOutgoing> fanOut;
    fanOut.clear();
    tlsFanOut = &fanOut;
    for (size_t i = 0; i < count; ++i)
        onRelayDatagram(Peer{datagrams[i].addr, datagrams[i].port}, datagrams[i].data, datagrams[i].len);
    // Must be cleared before returning: a later single datagram on this thread would otherwise be
    // queued in a list that nobody sends.
    tlsFanOut = nullptr;
    if (fanOut.empty()) return;
    // The data still lies in the received batch's blocks.
    std::stable_sort(fanOut.begin(), fanOut.end(), [](const TUDPOutgoing& a, const TUDPOutgoing& b) {
        // Comparing address and port only, together with the stable sort, groups each subscriber's
        // packets while leaving them in arrival order.
        return a.addr != b.addr ? a.addr < b.addr : a.port < b.port;
    });
    batchSend_(fanOut.data(), fanOut.size());
}

// Dispatches on the first four bytes. A known kind with a wrong length or channel falls out of its
// branch to the drop count at the end. The length tests come before the reads of later bytes, and
// the handlers rely on them.
void MediaRelay::onRelayDatagram(Peer from, const uint8_t* data, size_t len) {
    if (!data || len < 4) {
        vel::MutexLock lock(lock_);
        ++stats_.dropped;
        return;
    }
    const uint32_t word = loadLE<uint32_t>(data);
    relay::MediaHeader h;
    if (word == relay::kMediaMagic) {
        if (relay::MediaHeader::parse(data, len, h) && relay::validChannel(h.channel)) return media(from, data, len, h);
    } else if (word == relay::kRepeatMagic) {
        if (len == relay::kRepeatRequestSize && relay::validChannel(data[8]))
            return repeat(from, loadLE<uint32_t>(data + 4), data[8]);
    } else if (word == static_cast<uint32_t>(relay::kSenderRegister)) {
        if (len == relay::kRegistrationSize) return registerSender(from, data);
    } else if (word == static_cast<uint32_t>(relay::kSubscribe)) {
        if (len == relay::kSubscribeSize)
            return subscribe(from, loadLE<int32_t>(data + 4), loadLE<uint32_t>(data + 8));
    } else if (word == static_cast<uint32_t>(relay::kUnsubscribe)) {
        if (len == relay::kUnsubscribeSize) return unsubscribe(from, loadLE<int32_t>(data + 4));
    }
    vel::MutexLock lock(lock_);
    ++stats_.dropped;
}

void MediaRelay::registerSender(Peer from, const uint8_t* data) {
    // Not interpreted here, only echoed in the answer.
    const int32_t value = loadLE<int32_t>(data + 25);
    // Done before lock_ is taken, because the session check may take a lock of its own.
    const auto user = checkSession(data);
    if (!user) {
        {
            vel::MutexLock lock(lock_);
            ++stats_.refused;
        }
        const auto no = relay::senderAnswer(1, value);
        send(Port::Relay, from, no.data(), no.size());
        return;
    }
    {
        vel::MutexLock lock(lock_);
        const uint64_t k = key(from);
        auto it = senders_.find(k);
        // Ends the old member's stream from this socket first; otherwise that stream would still
        // name this endpoint as its sender.
        if (it != senders_.end() && it->second.userId != *user) dropSender(k); // the socket changed members
        Stream& s = streams_[*user];
        // A refresh from the same socket skips this block and keeps the rings. On a change of
        // socket the old endpoint leaves senders_, so its media is dropped from then on, while the
        // subscribers stay and receive the new stream.
        if (!s.hasSender || !(s.sender == from)) {
            // A new socket of the member: a fresh stream, numbered from its own start.
            if (s.hasSender) senders_.erase(key(s.sender));
            s.hasSender = true;
            s.sender = from;
            clearRings(s);
        }
        Sender& snd = senders_[k];
        snd.userId = *user;
        snd.lastSeen = clock_.tickMs();
    }
    const auto yes = relay::senderAnswer(0, value);
    send(Port::Relay, from, yes.data(), yes.size());
}

// Rings are allocated on a channel's first packet, by default 200 * 2048 = 409600 bytes of data
// each. channel must be 1 to kLastChannel. When memory runs out the result is null, and media()
// still forwards the packet but cannot store it or detect duplicates.
MediaRelay::Ring* MediaRelay::ring(Stream& s, uint8_t channel) {
    auto& r = s.rings[channel - 1];
    if (!r) {
        auto fresh = std::unique_ptr<Ring>(new (std::nothrow) Ring);
        if (!fresh) return nullptr;
        // Left uninitialised: bytes are read only for slots marked held.
        fresh->data.reset(new (std::nothrow) uint8_t[options_.ringSlots * kSlotSize]);
        fresh->ringSlots.reset(new (std::nothrow) Slot[options_.ringSlots]());
        if (!fresh->data || !fresh->ringSlots) return nullptr;
        r = std::move(fresh);
    }
    return r.get();
}

void MediaRelay::clearRings(Stream& s) {
    for (auto& r : s.rings) r.reset();
}

void MediaRelay::media(Peer from, const uint8_t* data, size_t len, const relay::MediaHeader& h) {
    vel::MutexLock lock(lock_);
    auto it = senders_.find(key(from));
    if (it == senders_.end()) {
        ++stats_.dropped;
        return;
    }
    if (loseIncoming && loseIncoming(from, h)) return;
    Sender& snd = it->second;
    const uint32_t now = clock_.tickMs();
    // Set before the rate check, so a sender over its limit does not expire.
    snd.lastSeen = now;
    if (options_.maxPacketsPerSecond) {
        // A fixed window of one second, restarted by the first packet that comes 1000 ms or more
        // after its start. With a limit of 2000, packet 2001 of a window is dropped. Duplicates
        // count towards the limit as well.
        if (tickDiff(now, snd.windowStart) >= 1000) {
            snd.windowStart = now;
            snd.windowCount = 0;
        }
        if (++snd.windowCount > options_.maxPacketsPerSecond) {
            ++stats_.dropped;
            return;
        }
    }
    Stream& s = streams_[snd.userId];
    const uint32_t seq = h.sequence;
    if (Ring* r = ring(s, h.channel)) {
        const size_t n = options_.ringSlots;
        // Widened to 64 bits so that H + 300 and S + n cannot wrap. With H at 1000, numbers 700 to
        // 1300 continue the ring, while 699 or 1301 start it afresh.
        const uint64_t H = r->highest, S = seq;
        // A far jump either way (a restarted sender, the wrap) starts the ring afresh.
        if (r->any && (S > H + kResyncDistance || (H > kResyncDistance && S < H - kResyncDistance))) {
            // The slots are emptied as well, or a number left from the earlier run would pass for
            // a duplicate.
            for (size_t i = 0; i < n; ++i) r->ringSlots[i] = Slot{};
            r->any = false;
        }
        Slot& slot = r->ringSlots[seq % n];
        // Numbers a ring length apart share a slot (50 and 250 with 200 slots), so the stored
        // number has to match too.
        if (slot.held && slot.sequence == seq) {
            ++stats_.duplicates;
            return;
        }
        // Late packets older than the ring's window are forwarded but not kept.
        if (!r->any || S + n > H) {
            // With 200 slots and H at 1000, 801 is still stored but 800 is not: it shares slot 0
            // with 1000 and would overwrite the newer packet.
            std::memcpy(r->data.get() + (seq % n) * kSlotSize, data, len);
            slot.held = true;
            slot.sequence = seq;
            slot.length = static_cast<uint16_t>(len);
        }
        // A late or repeated packet must not move the newest number back, because repeat()
        // measures its window from it.
        if (!r->any || S > H) r->highest = seq;
        r->any = true;
    }
    // Channel 1 is bit 0 of the mask, channel 3 is bit 2 (value 4).
    const uint32_t bit = 1u << (h.channel - 1);
    for (const Subscriber& sub : s.subscribers) {
        if (!(sub.mask & bit)) continue;
        if (loseForward && loseForward(sub.peer, h)) continue;
        // Only the pointer is queued, not the bytes, so the batch has to be sent before the
        // received data goes away; onRelayBatch() does that before it returns.
        if (tlsFanOut) tlsFanOut->push_back(TUDPOutgoing{sub.peer.addr, sub.peer.port, data, len, nullptr, 0});
        else send(Port::Relay, sub.peer, data, len);
        ++stats_.forwarded;
    }
}

// Tries the rings of the matching streams first and asks senders only when none has the packet.
// The request names no member, so the candidates come from subscribedBy_.
void MediaRelay::repeat(Peer from, uint32_t sequence, uint8_t channel) {
    vel::MutexLock lock(lock_);
    auto it = subscribedBy_.find(key(from));
    if (it == subscribedBy_.end()) {
        ++stats_.dropped;
        return;
    }
    const uint32_t bit = 1u << (channel - 1);
    const size_t n = options_.ringSlots;
    // The streams this socket receives on the channel (a viewer's socket has one).
    std::vector<Stream*> streams;
    for (int32_t userId : it->second) {
        auto sit = streams_.find(userId);
        if (sit == streams_.end()) continue;
        for (const Subscriber& sub : sit->second.subscribers)
            if (sub.peer == from && (sub.mask & bit)) streams.push_back(&sit->second);
    }
    for (Stream* s : streams) {
        const Ring* r = s->rings[channel - 1].get();
        if (!r) continue;
        const Slot& slot = r->ringSlots[sequence % n];
        if (slot.held && slot.sequence == sequence) {
            // Goes to the asking socket alone; other subscribers may already have the packet.
            send(Port::Relay, from, r->data.get() + (sequence % n) * kSlotSize, slot.length);
            ++stats_.repeatsAnswered;
            return;
        }
    }
    const uint32_t now = clock_.tickMs();
    bool asked = false;
    for (Stream* s : streams) {
        Ring* r = s->rings[channel - 1].get();
        // Only numbers within the ring's window behind the newest packet can still be had.
        if (!s->hasSender || !r || !r->any || sequence > r->highest || r->highest - sequence >= n) continue;
        Slot& slot = r->ringSlots[sequence % n];
        // The asked fields are separate from the held ones because the slot may still contain an
        // older packet, such as 750 while 950 is being asked for. A second viewer asking within
        // 200 ms causes no further request.
        if (slot.asked && slot.askedSequence == sequence && tickDiff(now, slot.askedAt) < kUpstreamRepeatMs) continue;
        slot.asked = true;
        slot.askedSequence = sequence;
        slot.askedAt = now;
        const auto req = relay::repeatRequest(sequence, channel);
        send(Port::Relay, s->sender, req.data(), req.size());
        ++stats_.repeatsUpstream;
        asked = true;
    }
    // A request held back by the time limit or outside the window is not counted as dropped, only
    // one from a socket that receives no stream on this channel.
    if (!asked && streams.empty()) ++stats_.dropped;
}

// A known socket needs no grant to refresh itself or change its mask; a new one does. Refreshes
// therefore keep a subscription alive after its grant has expired.
void MediaRelay::subscribe(Peer from, int32_t userId, uint32_t mask) {
    vel::MutexLock lock(lock_);
    const uint32_t now = clock_.tickMs();
    auto sit = streams_.find(userId);
    Subscriber* existing = nullptr;
    if (sit != streams_.end())
        for (Subscriber& sub : sit->second.subscribers)
            if (sub.peer == from) existing = &sub;
    if (!existing) {
        auto g = grants_.find(grantKey(from.addr, userId));
        // The age is tested here too, since expired grants stay in the map until the next sweep of
        // onTick().
        if (g == grants_.end() || tickDiff(now, g->second.time) >= options_.lifetimeMs) {
            ++stats_.refused;
            return;
        }
        // May create a stream without a sender: a viewer can subscribe before the member starts
        // sending.
        Stream& s = streams_[userId];
        s.subscribers.push_back(Subscriber{from, mask, now, g->second.viewer});
        // Mirrors the subscriber list by socket. Both must change together, or repeat() would miss
        // the stream.
        subscribedBy_[key(from)].push_back(userId);
        return;
    }
    existing->mask = mask;
    existing->lastSeen = now;
}

void MediaRelay::unsubscribe(Peer from, int32_t userId) {
    vel::MutexLock lock(lock_);
    unsubscribeLocked(from, userId);
}

// Also used by recheckAccess(), which already holds the lock. Leaving a stream the socket is not
// subscribed to changes nothing.
void MediaRelay::unsubscribeLocked(Peer from, int32_t userId) {
    auto sit = streams_.find(userId);
    if (sit == streams_.end()) return;
    auto& subs = sit->second.subscribers;
    const auto before = subs.size();
    subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const Subscriber& s) { return s.peer == from; }),
               subs.end());
    if (subs.size() == before) return;
    auto by = subscribedBy_.find(key(from));
    if (by != subscribedBy_.end()) {
        std::erase(by->second, userId);
        if (by->second.empty()) subscribedBy_.erase(by);
    }
    // Has to come last: it may erase the stream that subs refers to.
    forgetIfEmpty(userId);
}

void MediaRelay::dropSender(uint64_t endpoint) {
    auto it = senders_.find(endpoint);
    if (it == senders_.end()) return;
    const int32_t userId = it->second.userId;
    senders_.erase(it);
    auto sit = streams_.find(userId);
    // The stream is touched only if this endpoint is still its sender. Subscribers are kept, so
    // they go on receiving when the member registers again.
    if (sit != streams_.end() && key(sit->second.sender) == endpoint) {
        sit->second.hasSender = false;
        clearRings(sit->second);
        forgetIfEmpty(userId);
    }
}

void MediaRelay::forgetIfEmpty(int32_t userId) {
    auto sit = streams_.find(userId);
    if (sit != streams_.end() && !sit->second.hasSender && sit->second.subscribers.empty()) streams_.erase(sit);
}

// Works in three steps: copy the pairs under the lock, ask access_ without it, then take the lock
// again to remove the refused ones. Entries are found again by key or socket, never by iterator,
// because the maps may change in between.
void MediaRelay::recheckAccess() {
    if (!access_) return;
    struct Held {
        int32_t member;
        int32_t viewer;
        Peer peer;          // a subscription's socket
        uint64_t grant = 0; // or a grant's key
        bool isGrant = false;
    };
    std::vector<Held> held;
    {
        vel::MutexLock lock(lock_);
        const uint32_t now = clock_.tickMs();
        if (tickDiff(now, lastAccessCheck_) < 1000) return;
        // Set before the checks run, so another thread calling meanwhile returns early instead of
        // repeating them.
        lastAccessCheck_ = now;
        for (const auto& [member, s] : streams_)
            for (const Subscriber& sub : s.subscribers) held.push_back({member, sub.viewer, sub.peer});
        // Grants are checked along with subscriptions; otherwise a viewer just removed could
        // subscribe again with a grant that is still valid.
        for (const auto& [k, g] : grants_) held.push_back({int32_t(uint32_t(k)), g.viewer, Peer{}, k, true});
    }
    // The check may take the community's lock: never under ours.
    std::erase_if(held, [&](const Held& h) { return access_(h.viewer, h.member); });
    if (held.empty()) return;
    vel::MutexLock lock(lock_);
    for (const Held& h : held) {
        if (h.isGrant) grants_.erase(h.grant);
        else unsubscribeLocked(h.peer, h.member);
        ++stats_.revoked;
    }
}

void MediaRelay::onTick() {
    // Runs before the lock is taken, because it takes lock_ itself and calls access_ without it.
    // It keeps its own one-second interval.
    recheckAccess();
    vel::MutexLock lock(lock_);
    const uint32_t now = clock_.tickMs();
    if (tickDiff(now, lastExpiry_) < 1000) return;
    lastExpiry_ = now;
    const uint32_t life = options_.lifetimeMs;
    // Collected first, since dropSender() erases from senders_ and would invalidate the iterator
    // of the loop.
    std::vector<uint64_t> stale;
    for (const auto& [k, snd] : senders_)
        if (tickDiff(now, snd.lastSeen) >= life) stale.push_back(k);
    for (uint64_t k : stale) dropSender(k);

    for (auto sit = streams_.begin(); sit != streams_.end();) {
        auto& subs = sit->second.subscribers;
        for (auto s = subs.begin(); s != subs.end();) {
            if (tickDiff(now, s->lastSeen) < life) {
                ++s;
                continue;
            }
            // Does the work of unsubscribeLocked() in place: that method could erase the stream
            // this loop stands on.
            auto by = subscribedBy_.find(key(s->peer));
            if (by != subscribedBy_.end()) {
                std::erase(by->second, sit->first);
                if (by->second.empty()) subscribedBy_.erase(by);
            }
            s = subs.erase(s);
        }
        // Catches streams that just lost their last subscriber. A stream with a sender stays even
        // when nobody watches.
        if (!sit->second.hasSender && subs.empty())
            sit = streams_.erase(sit);
        else
            ++sit;
    }
    std::erase_if(grants_, [&](const auto& g) { return tickDiff(now, g.second.time) >= life; });
}

MediaRelay::Stats MediaRelay::stats() const {
    vel::MutexLock lock(lock_);
    return stats_;
}

size_t MediaRelay::senderCount() const {
    vel::MutexLock lock(lock_);
    return senders_.size();
}

size_t MediaRelay::subscriptionCount() const {
    vel::MutexLock lock(lock_);
    size_t n = 0;
    // Counts pairs, so a socket subscribed to two members counts twice.
    for (const auto& [id, s] : streams_) n += s.subscribers.size();
    return n;
}

std::optional<int32_t> MediaRelay::senderOf(Peer endpoint) const {
    vel::MutexLock lock(lock_);
    auto it = senders_.find(key(endpoint));
    if (it == senders_.end()) return std::nullopt;
    return it->second.userId;
}

// options_ is declared before relay_, so it is copied before the parameter is moved on.
RelayServer::RelayServer(Clock& clock, RelayOptions options, MediaSessionCheck check)
    : options_(options), relay_(clock, std::move(options), std::move(check),
                                [this](MediaRelay::Port from, Peer to, const uint8_t* d, size_t n) {
                                    sendFrom(from, to, d, n);
                                }) {
    for (TUDP* u : {&directory_, &media_}) {
        u->setBindAddress(options_.address);
        u->socket().setSendBufferSize(options_.socketBufferBytes);
        u->socket().setRecvBufferSize(options_.socketBufferBytes);
    }
    directory_.setPort(options_.directoryPort);
    media_.setPort(options_.relayPort);
    directory_.OnReceive = [this](uint32_t a, uint16_t p, size_t n, const uint8_t* d) {
        relay_.onDirectoryDatagram(Peer{a, p}, d, n);
    };
    // Batches in, batches out: the forwards of one received batch leave together.
    media_.OnReceiveBatch = [this](const TUDPDatagram* d, size_t n) { relay_.onRelayBatch(d, n); };
    relay_.setBatchSend([this](const TUDPOutgoing* d, size_t n) { media_.SendBatch(d, n); });
}

// relay_ is declared last and so destroyed first, while the sockets' callbacks refer to it; they
// are deactivated before that.
RelayServer::~RelayServer() { stop(); }

void RelayServer::start() {
    try {
        media_.setActive(true);
        // With port 0 the real number is known only after binding. The directory opens last, so it
        // never hands out a port that is not yet set.
        relay_.setRelayPort(media_.localPort());
        directory_.setActive(true);
    } catch (...) {
        // If the second port fails to bind, the first is not left open.
        stop();
        throw;
    }
}

void RelayServer::stop() {
    // Exceptions are swallowed because the destructor calls this, as does the handler in start(),
    // which must rethrow the original error.
    try {
        directory_.setActive(false);
        media_.setActive(false);
    } catch (...) {
    }
}

// Answers leave from the port the peer wrote to: directory answers from the directory socket,
// everything else from the media socket.
void RelayServer::sendFrom(MediaRelay::Port from, Peer to, const uint8_t* data, size_t len) {
    (from == MediaRelay::Port::Directory ? directory_ : media_).SendBuf(to.addr, to.port, len, data);
}

}  // namespace vel::server
