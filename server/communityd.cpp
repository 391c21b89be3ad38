/*
 * Assembles the server and runs its main thread. Commands go from transport_ through loop() into
 * community_, whose answers come back to transport_ through the outbox callbacks. The operator
 * socket and the relay callbacks enter the community from outside loop(), so lock_ guards it.
 * Outgoing sign-in answers are also read on their way, so that the relay can later tell which
 * member a media session belongs to.
 */
#include "server/communityd.h"

#include <stdexcept>

#include "core/log.h"
#include "proto/codes.h"
#include "proto/hall.h"

namespace vel::server {

// The key is read from options_, since the options parameter has already been moved from. cipher_
// must exist before the transport that is given it.
Communityd::Communityd(CommunitydOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock), cipher_(options_.commandKey) {
    store_ = std::make_unique<Store>(options_.dbPath, options_.passwordCost);
    // The seed goes in before the Community is built, because that constructor loads the rooms.
    if (!options_.seedSql.empty()) store_->loadSeed(options_.seedSql);
    transport_ = std::make_unique<ServerTransport>(cipher_, clock_, options_.config.address, options_.transport);
    community_ = std::make_unique<Community>(options_.config, *store_, clock_,
                                             // The community sends only while it is handled, under lock_.
                                             [this](uint16_t localPort, Peer to, const Bytes& record)
                                                 VEL_REQUIRES(lock_) {
                                                 transport_->send(localPort, to, record);
                                                 noteSignIn(record);
                                             },
                                             [this](uint16_t localPort, Peer to, const Bytes& record) {
                                                 transport_->sendOnce(localPort, to, record);
                                             });
}

void Communityd::noteSignIn(const Bytes& record) {
    // The code is the 4 bytes at offset 4, so a record needs at least 8 bytes before it can be
    // read.
    if (record.size() < 8 || loadLE<int32_t>(record.data() + 4) != proto::code::kSignInAnswer) return;
    auto a = proto::SignInAnswer::decode(record);
    // Refused sign-ins and answers without a media session number leave no entry.
    if (!a || !a->errorText.empty() || a->mediaSession == 0) return;
    mediaSessions_[a->mediaSession] = MediaSession{a->user.userId, a->user.sessionValue};
}

std::optional<int32_t> Communityd::mediaSessionUser(std::string_view sessionText) {
    vel::MutexLock lock(lock_);
    const auto& halls = community_->hall().sessions();
    for (const auto& [number, m] : mediaSessions_) {
        if (!sessionTextMatches(sessionText, number)) continue;
        auto h = halls.find(m.hallSession);
        // The number alone is not enough. If 10003 signed in on hall session 5 and that session
        // now belongs to 10004, or is gone, the entry no longer counts, even before the next
        // pruning.
        if (h != halls.end() && h->second.userId == m.userId) return m.userId;
    }
    return std::nullopt;
}

void Communityd::forgetEndedMediaSessions() {
    const auto& halls = community_->hall().sessions();
    // Drops exactly the entries that mediaSessionUser() would already refuse, so this only keeps
    // the map from growing.
    std::erase_if(mediaSessions_, [&](const auto& e) {
        auto h = halls.find(e.second.hallSession);
        return h == halls.end() || h->second.userId != e.second.userId;
    });
}

Communityd::~Communityd() { stop(); }

void Communityd::start() {
    transport_->start();
    if (options_.relay) {
        RelayOptions r;
        r.address = options_.config.address;
        r.directoryPort = options_.relayDirectoryPort;
        r.relayPort = options_.relayPort;
        r.registrationKey = options_.registrationKey;
        relay_ = std::make_unique<RelayServer>(clock_, r,
                                               [this](std::string_view text) { return mediaSessionUser(text); });
        // Streams follow the room rules: public microphones in the viewer's rooms, private
        // microphones the owner admitted the viewer to.
        relay_->relay().setAccessCheck([this](int32_t viewer, int32_t member) {
            // Both relay callbacks take lock_, so calling into the relay with lock_ held risks a
            // deadlock.
            vel::MutexLock lock(lock_);
            return community_->rooms().mayView(viewer, member);
        });
        try {
            relay_->start();
            community_->rooms().mics().setRelay({options_.config.address, relay_->directoryPort(), relay_->relayPort()});
        } catch (...) {
            // The server thread does not run yet, so undoing the start means only dropping the
            // relay and stopping the transport.
            relay_.reset();
            transport_->stop();
            throw;
        }
    }
    // Reset before the thread starts; a stop_ left from an earlier run would end loop() at once.
    stop_ = false;
    quit_ = false;
    thread_ = std::thread([this] { loop(); });
    if (options_.http) {
        http_ = std::make_unique<HttpFront>(*community_, lock_, clock_, options_.httpLimits);
        if (!http_->start(options_.config.addressText, options_.config.httpPort)) {
            stop();
            throw std::runtime_error("cannot bind the web pages to port " + std::to_string(options_.config.httpPort));
        }
    }
    if (!options_.adminSocket.empty()) {
        admin_ = std::make_unique<AdminServer>([this](std::string_view line) {
            // Runs on the admin socket's thread, hence the lock.
            vel::MutexLock lock(lock_);
            return community_->adminCommand(line);
        }, clock_);
        if (!admin_->start(options_.adminSocket)) {
            stop();
            throw std::runtime_error("cannot open the admin socket " + options_.adminSocket);
        }
    }
}

// Must not be called with lock_ held: it joins threads that take that lock. The sources of calls
// end first, then the server thread, and last the relay and the transport, which loop() uses until
// it returns. A second call, such as the destructor's, finds the thread joined and the summary
// logged.
void Communityd::stop() {
    stop_ = true;
    {
        // stop_ is set outside quitLock_. Taking the lock here ensures that a waiter which has
        // just found stop_ false is already asleep when the notification comes, so it is not lost.
        vel::MutexLock lock(quitLock_);
        quitCv_.notify_all();
    }
    if (admin_) admin_->stop();
    if (http_) http_->stop();
    if (thread_.joinable()) thread_.join();
    if (community_ && !summaryLogged_) {
        summaryLogged_ = true;
        const std::string drops = community_->context().drops.summary();
        if (!drops.empty()) debugMessage("communityd: drops by reason: " + drops);
    }
    if (relay_) relay_->stop();
    transport_->stop();
}

void Communityd::waitUntilQuit() {
    // The server thread looks at the community's quit request on every pass (at least
    // every 500 ms) and wakes this wait.
    vel::UniqueLock lock(quitLock_);
    // Returning stops nothing by itself: loop() runs on after a quit until stop() is called.
    quitCv_.wait(lock, [this] { return stop_ || quit_; });
}

// The server thread: commands in arrival order, the channels' 500 ms resend step and the
// community's time-outs, all from the clock.
void Communityd::loop() {
    uint32_t lastTimer = clock_.tickMs();
    uint32_t lastPrune = lastTimer;
    while (!stop_) {
        // Sleeps until a command arrives or the channels' next 500 ms step is due, which
        // also paces the community's and the relay's own one-second sweeps.
        const uint32_t sinceTimer = tickDiff(clock_.tickMs(), lastTimer);
        // With a 500 ms step and 180 ms gone, the sleep is 320 ms; a paced record due in 40 ms
        // shortens it to 40. A negative paceDueMs() leaves it unchanged.
        uint32_t untilTimer = sinceTimer >= TPackUdp::kTimerMs ? 0 : TPackUdp::kTimerMs - sinceTimer;
        const int64_t untilPaced = transport_->paceDueMs(); // records waiting for a peer's rate
        if (untilPaced >= 0 && untilPaced < int64_t(untilTimer)) untilTimer = uint32_t(untilPaced);
        transport_->waitForInbound(std::chrono::milliseconds(untilTimer));
        if (relay_) relay_->onTick(); // takes the relay's own lock, never under ours
        vel::MutexLock lock(lock_);
        // At most 1000 commands a pass, so a flood cannot hold back the timers or keep lock_ from
        // the other threads. The rest wait for the next pass.
        for (int i = 0; i < 1000; ++i) {
            auto in = transport_->take();
            if (!in) break;
            community_->handleDatagram(in->localPort, in->from, in->data);
        }
        transport_->pace();
        uint32_t now = clock_.tickMs();
        if (tickDiff(now, lastTimer) >= TPackUdp::kTimerMs) {
            // Set to now rather than moved on by one step, so a long delay is followed by one
            // timer step and not by a burst.
            lastTimer = now;
            transport_->onTimer();
        }
        community_->onTick();
        // exchange() returns the old value, so the waiter is notified once although the request
        // stays set on later passes.
        if (community_->quitRequested() && !quit_.exchange(true)) {
            vel::MutexLock quitLock(quitLock_);
            quitCv_.notify_all();
        }
        if (tickDiff(now, lastPrune) >= 10000) {
            lastPrune = now;
            forgetEndedMediaSessions();
        }
    }
}

} // namespace vel::server
