#pragma once
// communityd assembled: the database, the community, the four command ports, the server
// thread that drives them, the relay directory and media relay, the web pages and the
// operator's socket. Used by main() and
// by tests, which run it in-process on their own loopback address with a FakeClock.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/tea.h"
#include "server/admin_server.h"
#include "server/community.h"
#include "server/http_front.h"
#include "server/relay_server.h"
#include "server/store.h"
#include "server/transport.h"
#include "core/thread_safety.h"

namespace vel::server {

struct CommunitydOptions {
    ServerConfig config;
    std::string dbPath = ":memory:";
    PasswordHashCost passwordCost;                    // of the stored Argon2id hashes
    std::string seedSql;                              // empty: no seed
    std::string commandKey{kDefaultCommandKey};
    bool http = true;                                 // serve the web pages on config.httpPort
    HttpLimits httpLimits;                            // time-outs and connection limits of the pages
    std::string adminSocket;                          // empty: none
    bool relay = true;                                // serve the relay directory and the media relay
    uint16_t relayDirectoryPort = kRelayDirectoryPort;
    uint16_t relayPort = kMediaRelayPort;
    std::string registrationKey = BuiltInKeys{}.registration;
    TransportOptions transport; // socket buffers and reassembly limits of the command ports
};

class Communityd {
public:
    Communityd(CommunitydOptions options, Clock& clock);
    ~Communityd();

    // Binds everything and starts the threads. Throws (TUDPException, StoreError,
    // std::runtime_error) when a port or the database cannot be opened.
    void start();
    void stop();
    // Blocks until an operator's "quit" (or stop()).
    void waitUntilQuit();

    // Runs f(community) under the server's lock.
    template <class F>
    auto withCommunity(F&& f) {
        vel::MutexLock lock(lock_);
        return f(*community_);
    }
    int httpPort() const { return http_ ? http_->port() : 0; }
    size_t httpConnections() const { return http_ ? http_->connections() : 0; }
    // The relay (nullptr before start() or without one).
    RelayServer* relay() { return relay_.get(); }

    // The member whose media session the decoded registration text names, while the
    // hall session that received it lasts.
    std::optional<int32_t> mediaSessionUser(std::string_view sessionText);

private:
    struct MediaSession {
        int32_t userId = 0;
        int32_t hallSession = 0;
    };
    void loop();
    // Keeps the media session numbers that sign-in answers hand out (under lock_).
    void noteSignIn(const Bytes& record) VEL_REQUIRES(lock_);
    void forgetEndedMediaSessions() VEL_REQUIRES(lock_);

    CommunitydOptions options_;
    Clock& clock_;
    TEncrypt cipher_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<ServerTransport> transport_;
    std::unique_ptr<Community> community_;
    std::unique_ptr<HttpFront> http_;
    std::unique_ptr<AdminServer> admin_;
    std::unique_ptr<RelayServer> relay_;
    std::map<int32_t, MediaSession> mediaSessions_ VEL_GUARDED_BY(lock_); // by media session number, under lock_
    vel::Mutex lock_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> quit_{false};  // the community asked to quit (seen by the server thread)
    bool summaryLogged_ = false; // the drop counts go to the log once, at the first stop
    vel::Mutex quitLock_;
    std::condition_variable_any quitCv_; // waitUntilQuit() sleeps on it
    std::thread thread_;
};

} // namespace vel::server
