#include "server/admin_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vel::server {
namespace {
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
    mode_t old = ::umask(0077);
    bool ok = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listenFd_, 4) == 0;
    ::umask(old);
    if (!ok) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    path_ = path;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void AdminServer::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path_.c_str());
    }
}

void AdminServer::run() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        ::close(fd);
    }
}

// One connection at a time: the operator's tool, not a public service.
void AdminServer::serve(int fd) {
    std::string buffer;
    char chunk[512];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r == 0) continue;
        if (r < 0) return;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            std::string reply = execute_(line) + "\n\n";
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
            if (line.rfind("quit", 0) == 0) return;
        }
        if (buffer.size() > kMaxLine) return;
    }
}

} // namespace vel::server
