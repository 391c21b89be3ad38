#pragma once
// communityd assembled: the database, the community, the four command ports, the server
// thread that drives them, the web pages and the operator's socket. Used by main() and
// by tests, which run it in-process on their own loopback address with a FakeClock.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/tea.h"
#include "server/admin_server.h"
#include "server/community.h"
#include "server/http_front.h"
#include "server/store.h"
#include "server/transport.h"

namespace vel::server {

struct CommunitydOptions {
    ServerConfig config;
    std::string dbPath = ":memory:";
    std::string seedSql;                              // empty: no seed
    std::string commandKey{kDefaultCommandKey};
    bool http = true;                                 // serve the web pages on config.httpPort
    std::string adminSocket;                          // empty: none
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
        std::lock_guard lock(lock_);
        return f(*community_);
    }
    int httpPort() const { return http_ ? http_->port() : 0; }

private:
    void loop();

    CommunitydOptions options_;
    Clock& clock_;
    TEncrypt cipher_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<ServerTransport> transport_;
    std::unique_ptr<Community> community_;
    std::unique_ptr<HttpFront> http_;
    std::unique_ptr<AdminServer> admin_;
    std::mutex lock_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vel::server
