#pragma once
// The site's web pages: the hall page that the client embeds (hall_page.h: the page, its
// style sheet and script, the online counts as JSON) and the IP location look-up. The
// page builders are plain functions so tests need no HTTP.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/thread_safety.h"
#include "server/hall_page.h"


namespace vel::server {

class Community;

// UTF-8 place name for a dotted IPv4 address ("获取失败" style texts for bad input).
std::string lookIpText(const std::string& ip);

// Limits of the web front. A connection that has not sent its whole request head within
// headTimeoutMs, or that makes no progress (nothing read or written) for idleTimeoutMs,
// is closed; one address holds at most perAddress connections at once (more are closed
// at once); maxConnections bounds them all.
struct HttpLimits {
    uint32_t headTimeoutMs = 10000;
    uint32_t idleTimeoutMs = 5000;
    size_t perAddress = 8;
    size_t maxConnections = 1024;
    size_t maxHeadBytes = 8192;
};

// The web front: one thread that waits on every connection at once (poll) and answers a
// request as soon as its head is complete, so slow or silent clients hold no worker and
// cannot starve the others. GET (and HEAD) only; every answer closes the connection.
// Time-outs follow the given clock.
class HttpFront {
public:
    // Every page is built under `lock`, the lock that serialises the community.
    HttpFront(Community& community, vel::Mutex& lock, Clock& clock, HttpLimits limits = {});
    ~HttpFront();
    // Binds address:port (port 0: any free port) and serves on its own thread; false
    // when the port cannot be bound.
    bool start(const std::string& address, int port);
    void stop();
    int port() const { return port_; }
    // Connections open now (for tests and the operator).
    size_t connections() const { return open_.load(); }

private:
    struct Connection;
    void run();
    void readFrom(Connection& c);
    std::string answer(const std::string& head, uint32_t fromAddr);

    Community& community_;
    vel::Mutex& lock_;
    Clock& clock_;
    HttpLimits limits_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> open_{0};
    std::thread thread_;
    int port_ = 0;
};

} // namespace vel::server
