/*
 * Serves text commands on a Unix stream socket from a single thread. start() binds the path and
 * launches run(), which polls the listener and the open connections, hands readable ones to
 * serve() and closes idle ones. serve() cuts the input into lines and calls execute_ on that same
 * thread, so a slow command holds up the other operators. The connection list is local to run();
 * stop_ is how another thread ends it.
 */
#include "server/admin_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vel::server {
namespace {
// Tested after the complete lines are taken out, so it limits the unfinished rest that one
// connection may leave in memory.
constexpr size_t kMaxLine = 4096;
}

bool AdminServer::start(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    ::unlink(path.c_str());
    // Group and others get no rights on the socket file that bind() creates. The mask belongs to
    // the whole process, so it is put back before the result is looked at.
    mode_t old = ::umask(0077);
    bool ok = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listenFd_, 4) == 0;
    ::umask(old);
    if (!ok) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    path_ = path;
    // Cleared before the thread exists; after an earlier stop() run() would otherwise end at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void AdminServer::stop() {
    // The join comes before the close because run() uses listenFd_ until its loop ends, up to 200
    // ms later when idle.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path_.c_str());
    }
}

void AdminServer::run() {
    std::vector<Connection> conns;
    std::vector<pollfd> fds;
    while (!stop_) {
        // fds[0] is the listener and fds[i + 1] belongs to conns[i].
        fds.assign(1, pollfd{listenFd_, POLLIN, 0});
        for (const Connection& c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        const uint32_t now = clock_.tickMs();
        // Answers first (the poll set matches conns as they were), then time-outs, then
        // new connections.
        for (size_t i = conns.size(); i-- > 0;) {
            // Walking from the back, erase() moves only entries already handled, so the pairing
            // with fds holds.
            Connection& c = conns[i];
            bool keep = true;
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                c.lastHeard = now;
                keep = serve(c);
            } else if (tickDiff(now, c.lastHeard) > idleTimeoutMs_) {
                keep = false;
            }
            if (!keep) {
                ::close(c.fd);
                conns.erase(conns.begin() + ptrdiff_t(i));
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && conns.size() >= kMaxConnections) {
                const char busy[] = "error: too many operator connections\n\n";
                [[maybe_unused]] ssize_t n = ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
                ::close(fd);
            } else if (fd >= 0) {
                conns.push_back(Connection{fd, now, {}});
            }
        }
    }
    for (Connection& c : conns) ::close(c.fd);
}

bool AdminServer::serve(Connection& c) {
    char chunk[512];
    for (;;) {
        ssize_t n = ::read(c.fd, chunk, sizeof chunk);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.buffer.append(chunk, size_t(n));
        size_t nl;
        // One read may hold several lines or part of one: "list\nqu" runs "list" and keeps "qu"
        // for the next read.
        while ((nl = c.buffer.find('\n')) != std::string::npos) {
            std::string line = c.buffer.substr(0, nl);
            c.buffer.erase(0, nl + 1);
            std::string reply = execute_(line) + "\n\n";
            // Replies are short; a client that does not read them is dropped.
            if (::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(reply.size()))
                return false;
            if (line.rfind("quit", 0) == 0) return false;
        }
        if (c.buffer.size() > kMaxLine) return false;
    }
}

} // namespace vel::server
