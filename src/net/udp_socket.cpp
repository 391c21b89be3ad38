#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"

namespace vel {
namespace {
std::string withCode(const char* format, int code) {
    char text[160];
    std::snprintf(text, sizeof text, format, code);
    return text;
}

constexpr const char* kInitFailed = "初始化套接字发生错误，错误码是%d";
constexpr const char* kThreadFailed = "建立监听线程发生错误!";
constexpr const char* kEventFailed = "创建套接字事件句柄出错。错误码是%d";
constexpr const char* kSendBufferFailed = "设置发送缓冲区错误。错误码是%d";
constexpr const char* kRecvBufferFailed = "设置接收缓冲区出错。错误码是%d";
constexpr const char* kBadAddress = "无效的远程主机地址!";
constexpr const char* kRecvFailed = "接收数据出错。错误码是%d";
} // namespace

TpkUDPSocket::TpkUDPSocket() = default;

TpkUDPSocket::~TpkUDPSocket() {
    try {
        close();
    } catch (...) {
    }
}

void TpkUDPSocket::setActive(bool on) {
    if (on == active_) return;
    if (on)
        open();
    else
        close();
}

void TpkUDPSocket::failOpening(int code) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (OnError) OnError(*this, kOpening, code);
    if (code != 0) throw TUDPException(withCode(kInitFailed, code));
}

void TpkUDPSocket::open() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) return failOpening(errno);
    int one = 1, bc = broadcast_ ? 1 : 0;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &bc, sizeof bc) != 0)
        return failOpening(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port_);
    local.sin_addr.s_addr = bindAddress_;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return failOpening(errno);
    socklen_t len = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return failOpening(errno);
    port_ = ntohs(local.sin_port);

    active_ = true;
    try {
        applySendBuffer();
        applyRecvBuffer();
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) throw TUDPException(withCode(kEventFailed, errno));
        terminate_ = false;
        thread_ = std::thread([this] { receiveLoop(); });
    } catch (const std::exception& e) {
        debugMessage(std::string("TpkUDPSocket.Open: ") + e.what());
        close();
        throw TUDPException(kThreadFailed);
    }
}

void TpkUDPSocket::close() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            throw std::logic_error("TpkUDPSocket closed from its own receive thread");
        terminate_ = true;
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    active_ = false;
}

void TpkUDPSocket::applySendBuffer() {
    if (fd_ < 0) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sendBufferSize_, sizeof sendBufferSize_) != 0)
        throw TUDPException(withCode(kSendBufferFailed, errno));
}

void TpkUDPSocket::applyRecvBuffer() {
    if (fd_ < 0) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBufferSize_, sizeof recvBufferSize_) != 0)
        throw TUDPException(withCode(kRecvBufferFailed, errno));
}

void TpkUDPSocket::setSendBufferSize(int bytes) {
    if (bytes == sendBufferSize_) return;
    sendBufferSize_ = bytes;
    if (active_) applySendBuffer();
}

void TpkUDPSocket::setRecvBufferSize(int bytes) {
    if (bytes == recvBufferSize_) return;
    recvBufferSize_ = bytes;
    if (active_) applyRecvBuffer();
}

bool TpkUDPSocket::SendBuf(const void* data, size_t len, uint16_t port, uint32_t addr) {
    if (addr == kNoAddress) throw TUDPException(kBadAddress);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = addr;
    for (;;) {
        ssize_t n = ::sendto(fd_, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n >= 0) return true;
        int code = errno;
        if (code == EINTR) continue;
        if (code == EAGAIN || code == EWOULDBLOCK) return true;
        if (OnError) OnError(*this, kSending, code);
        return false;
    }
}

size_t TpkUDPSocket::RecvBuf(void* buffer, size_t size, uint16_t& port, uint32_t& addr) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC: the result is the datagram's real length, so an oversized one is seen.
    ssize_t n = ::recvfrom(fd_, buffer, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    lastReadHadData_ = n >= 0 || errno == ECONNREFUSED;
    if (n < 0) {
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNREFUSED || code == EINTR) return 0;
        if (OnError) OnError(*this, kReceiving, code);
        if (code != 0) throw TUDPException(withCode(kRecvFailed, code));
        return 0;
    }
    peerAddr_ = from.sin_addr.s_addr;
    peerPort_ = ntohs(from.sin_port);
    addr = peerAddr_;
    port = peerPort_;
    if (static_cast<size_t>(n) > size) {
        debugMessage("TpkUDPSocket.RecvBuf: datagram longer than the receive block dropped");
        return 0;
    }
    return static_cast<size_t>(n);
}

void TpkUDPSocket::receiveLoop() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!terminate_) {
        int r = ::poll(fds, 2, -1);
        if (terminate_) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            debugMessage(withCode("TpkUDPSocket: poll failed %d", errno));
            break;
        }
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        // One datagram per read; go on reading while more are queued (up to a bound, so
        // that a stop request is seen), which saves a poll per datagram under load.
        for (int burst = 0; burst < 64 && !terminate_; ++burst) {
            lastReadHadData_ = false;
            try {
                if (OnDataRead) {
                    OnDataRead(*this);
                } else {
                    uint8_t discard[1];
                    uint16_t p;
                    uint32_t a;
                    RecvBuf(discard, sizeof discard, p, a);
                }
            } catch (const std::exception& e) {
                // Reception goes on after any failure of one datagram.
                debugMessage(std::string("TpkUDPSocket receive: ") + e.what());
            }
            if (!lastReadHadData_) break;
        }
    }
}

TUDP::TUDP() {
    socket_.OnDataRead = [this](TpkUDPSocket& s) { dataReady(s); };
}

TUDP::~TUDP() {
    try {
        socket_.setActive(false);
    } catch (...) {
    }
}

void TUDP::setActive(bool on) {
    socket_.setActive(false);
    if (!on) return;
    socket_.setPort(port_);
    socket_.setActive(true);
}

void TUDP::SendBuf(uint32_t addr, uint16_t port, size_t len, const void* data) {
    if (!socket_.active()) return;
    try {
        socket_.SendBuf(data, len, port, addr);
    } catch (const std::exception&) {
    }
}

void TUDP::DoReceive(uint32_t addr, uint16_t port, size_t len, const uint8_t* data) {
    if (OnReceive) OnReceive(addr, port, len, data);
}

void TUDP::dataReady(TpkUDPSocket& s) {
    auto* block = static_cast<uint8_t*>(pool_.Acquire(kBlockSize));
    if (!block) {
        uint8_t discard[1];
        uint16_t p;
        uint32_t a;
        s.RecvBuf(discard, sizeof discard, p, a);
        return;
    }
    struct Give {
        TBlockMemoryMng& pool;
        void* b;
        ~Give() { pool.Release(b); }
    } give{pool_, block};
    uint16_t port = 0;
    uint32_t addr = 0;
    size_t n = s.RecvBuf(block, kBlockSize, port, addr);
    if (n > 0) DoReceive(addr, port, n, block);
}

} // namespace vel
