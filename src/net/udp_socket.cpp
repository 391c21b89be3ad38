#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

#include "core/log.h"
#include "net/log_limiter.h"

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

// Errors after which no read on the descriptor can ever succeed.
bool unrecoverable(int code) { return code == EBADF || code == ENOTSOCK || code == EFAULT || code == EINVAL; }

// Lines that outside traffic can drive, limited over every socket of the process.
LogLimiter& oversizedLog() {
    static LogLimiter limiter;
    return limiter;
}
LogLimiter& receiveErrorLog() {
    static LogLimiter limiter;
    return limiter;
}
} // namespace

TpkUDPSocket::TpkUDPSocket() = default;

TpkUDPSocket::~TpkUDPSocket() {
    try {
        vel::MutexLock lock(lifecycle_);
        close();
    } catch (...) {
    }
}

void TpkUDPSocket::setActive(bool on) {
    if (!on && receiveThreadId_.load() == std::this_thread::get_id())
        throw std::logic_error("TpkUDPSocket closed from its own receive thread");
    vel::MutexLock lock(lifecycle_);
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
    // Address reuse only for a port of our choosing (a restarted server rebinds at once).
    // With it, the system may hand out an ephemeral port that another socket with the
    // option holds already: two channels on one port, each getting part of the other's
    // traffic (seen as foreign tickets and lost joins with a thousand clients on one host).
    if ((port_ != 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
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
    receiveOffload_ = wantReceiveOffload_ && ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &one, sizeof one) == 0;

    active_ = true;
    segmentOffload_ = true;
    try {
        applySendBuffer();
        applyRecvBuffer();
        // A blocking read also gives up now and then, so a stop request is always seen
        // (closing wakes it at once; this is only the fallback), and rarely enough that an
        // idle socket costs next to nothing.
        timeval patience{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) throw TUDPException(withCode(kEventFailed, errno));
        terminate_ = false;
        receiveStopped_ = false;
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
        // Wakes a read blocked in the handler (it returns an empty datagram at once).
        ::shutdown(fd_, SHUT_RD);
        thread_.join();
        receiveThreadId_ = std::thread::id{};
    }
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    receiveOffload_ = false;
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
        if (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) return false; // not sent: the buffer is full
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
        lastReadError_ = code;
        if (OnError) OnError(*this, kReceiving, code);
        if (code != 0) throw TUDPException(withCode(kRecvFailed, code));
        return 0;
    }
    peerAddr_ = from.sin_addr.s_addr;
    peerPort_ = ntohs(from.sin_port);
    addr = peerAddr_;
    port = peerPort_;
    if (static_cast<size_t>(n) > size) {
        oversizedLog().log("TpkUDPSocket.RecvBuf: datagram longer than the receive block dropped");
        return 0;
    }
    return static_cast<size_t>(n);
}

size_t TpkUDPSocket::SendBatch(const TUDPOutgoing* out, size_t count, uint8_t* unsent) {
    for (size_t i = 0; i < count; ++i)
        if (out[i].addr == kNoAddress) throw TUDPException(kBadAddress);
    if (unsent) std::memset(unsent, 0, count);
    // Each entry of the system call is one datagram or, with segmentation offload, a run of
    // datagrams to one destination, all of one size except a shorter last one; the system
    // cuts the run apart again, so exactly the same datagrams leave, but the run passes
    // through the stack once. Where offload is refused, the run goes out datagram by datagram
    // and the socket stops offering it.
    constexpr size_t kMaxSegments = 64;
    constexpr size_t kMaxRunBytes = 65507 - 1024; // well inside one IPv4 datagram
    struct Entry {
        size_t first, count;
    };
    mmsghdr msgs[kMaxBatch];
    Entry entries[kMaxBatch];
    iovec iov[kMaxBatch * 2];
    sockaddr_in to[kMaxBatch];
    alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
    auto sizeOf = [&](size_t i) { return out[i].headLen + out[i].bodyLen; };
    size_t done = 0, sent = 0;
    while (done < count) {
        const size_t nd = count - done < kMaxBatch ? count - done : kMaxBatch;
        const bool offload = segmentOffload_.load(std::memory_order_relaxed);
        size_t nEntries = 0, nIov = 0;
        for (size_t i = done; i < done + nd;) {
            const TUDPOutgoing& o = out[i];
            const size_t segment = sizeOf(i);
            size_t run = 1, bytes = segment;
            if (offload && segment > 0) {
                while (i + run < done + nd && run < kMaxSegments && sizeOf(i + run - 1) == segment &&
                       out[i + run].addr == o.addr && out[i + run].port == o.port && sizeOf(i + run) > 0 &&
                       sizeOf(i + run) <= segment && bytes + sizeOf(i + run) <= kMaxRunBytes) {
                    bytes += sizeOf(i + run);
                    ++run;
                }
            }
            const size_t e = nEntries++;
            entries[e] = {i, run};
            to[e].sin_family = AF_INET;
            std::memset(to[e].sin_zero, 0, sizeof to[e].sin_zero);
            to[e].sin_port = htons(o.port);
            to[e].sin_addr.s_addr = o.addr;
            msgs[e].msg_hdr.msg_name = &to[e];
            msgs[e].msg_hdr.msg_namelen = sizeof to[e];
            msgs[e].msg_hdr.msg_iov = &iov[nIov];
            msgs[e].msg_hdr.msg_control = nullptr;
            msgs[e].msg_hdr.msg_controllen = 0;
            msgs[e].msg_hdr.msg_flags = 0;
            msgs[e].msg_len = 0;
            for (size_t k = i; k < i + run; ++k) {
                if (out[k].headLen || k == i) iov[nIov++] = {const_cast<void*>(out[k].head), out[k].headLen};
                if (out[k].bodyLen) iov[nIov++] = {const_cast<void*>(out[k].body), out[k].bodyLen};
            }
            msgs[e].msg_hdr.msg_iovlen = static_cast<size_t>(&iov[nIov] - msgs[e].msg_hdr.msg_iov);
            if (run > 1) {
                msgs[e].msg_hdr.msg_control = control[e];
                msgs[e].msg_hdr.msg_controllen = sizeof control[e];
                cmsghdr* c = CMSG_FIRSTHDR(&msgs[e].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const uint16_t seg = static_cast<uint16_t>(segment);
                std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
            }
            i += run;
        }
        for (size_t e = 0; e < nEntries;) {
            int r = ::sendmmsg(fd_, msgs + e, static_cast<unsigned>(nEntries - e), MSG_NOSIGNAL);
            if (r > 0) {
                for (size_t k = e; k < e + static_cast<size_t>(r); ++k) sent += entries[k].count;
                e += static_cast<size_t>(r);
                continue;
            }
            int code = r < 0 ? errno : EIO;
            if (code == EINTR) continue;
            const Entry bad = entries[e++]; // this entry failed; go on with the next one
            if (bad.count > 1 && (code == EIO || code == EINVAL || code == ENOPROTOOPT || code == EOPNOTSUPP)) {
                segmentOffload_ = false;
                sent += SendBatch(out + bad.first, bad.count, unsent ? unsent + bad.first : nullptr);
                continue;
            }
            // Not sent, whatever the reason (a full send buffer included): say so.
            if (unsent) std::memset(unsent + bad.first, 1, bad.count);
            if (code == EAGAIN || code == EWOULDBLOCK || code == ENOBUFS) continue;
            if (OnError) OnError(*this, kSending, code);
        }
        done += nd;
    }
    return sent;
}

size_t TpkUDPSocket::RecvBatch(TUDPDatagram* slots, size_t count, bool wait, uint16_t* segments) {
    if (count > kMaxBatch) count = kMaxBatch;
    if (count == 0) return 0;
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    sockaddr_in from[kMaxBatch];
    const bool offload = segments && receiveOffload_.load(std::memory_order_relaxed);
    alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(int))];
    for (size_t i = 0; i < count; ++i) {
        iov[i] = {slots[i].data, slots[i].capacity};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = offload ? control[i] : nullptr;
        msgs[i].msg_hdr.msg_controllen = offload ? sizeof control[i] : 0;
        msgs[i].msg_hdr.msg_flags = 0;
        msgs[i].msg_len = 0;
    }
    int r = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (r < 0) {
        int code = errno;
        lastReadHadData_ = code == ECONNREFUSED;
        if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNREFUSED || code == EINTR) return 0;
        lastReadError_ = code;
        if (OnError) OnError(*this, kReceiving, code);
        if (code != 0) throw TUDPException(withCode(kRecvFailed, code));
        return 0;
    }
    // A full batch means more may be queued; a short one drained the queue.
    lastReadHadData_ = static_cast<size_t>(r) == count;
    size_t filled = 0;
    for (size_t i = 0; i < static_cast<size_t>(r); ++i) {
        if (msgs[i].msg_hdr.msg_namelen < sizeof(sockaddr_in)) continue; // the wake-up of a closing socket
        peerAddr_ = from[i].sin_addr.s_addr;
        peerPort_ = ntohs(from[i].sin_port);
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
            oversizedLog().log("TpkUDPSocket.RecvBatch: datagram longer than the receive block dropped");
            continue;
        }
        TUDPDatagram& d = slots[filled];
        if (filled != i) { // keep the filled slots first: trade buffers with the skipped slot
            std::swap(d.data, slots[i].data);
            std::swap(d.capacity, slots[i].capacity);
        }
        d.len = msgs[i].msg_len;
        d.addr = peerAddr_;
        d.port = peerPort_;
        if (segments) {
            uint16_t segment = 0;
            if (offload)
                for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
                    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(c), sizeof size);
                        if (size > 0 && static_cast<size_t>(size) < d.len) segment = static_cast<uint16_t>(size);
                    }
            segments[filled] = segment;
        }
        ++filled;
    }
    return filled;
}

bool TpkUDPSocket::afterReadFailure(int code, int& failuresInRow) {
    if (unrecoverable(code)) {
        debugMessage(withCode("TpkUDPSocket: receiving stopped after error %d", code));
        receiveStopped_ = true;
        return false;
    }
    // 1, 2, 4 ... 1024 ms, woken at once by a close.
    const int waitMs = 1 << (failuresInRow < 10 ? failuresInRow : 10);
    ++failuresInRow;
    pollfd wake{wakeFd_, POLLIN, 0};
    ::poll(&wake, 1, waitMs);
    return !terminate_;
}

void TpkUDPSocket::receiveLoop() {
    receiveThreadId_ = std::this_thread::get_id();
    int failuresInRow = 0;
    // One read through the handler (or a discarding read without one); false when the loop
    // must end.
    auto readOnce = [&] {
        lastReadError_ = 0;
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
            receiveErrorLog().log(std::string("TpkUDPSocket receive: ") + e.what());
        }
        if (lastReadError_ == 0) {
            failuresInRow = 0;
            return true;
        }
        return afterReadFailure(lastReadError_, failuresInRow);
    };
    if (handlerWaits_ && OnDataRead) {
        while (!terminate_)
            if (!readOnce()) return;
        return;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (!terminate_) {
        // Wakes now and then even when idle, so that a descriptor swapped underneath (a
        // stray close elsewhere in the process) is noticed on the next read.
        int r = ::poll(fds, 2, 1000);
        if (terminate_) break;
        if (r == 0) {
            lastReadHadData_ = false;
            if (!readOnce()) return;
            continue;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            if (!afterReadFailure(errno, failuresInRow)) break;
            continue;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & POLLNVAL) { // the descriptor is gone
            afterReadFailure(EBADF, failuresInRow);
            break;
        }
        if (!fds[0].revents) continue;
        // One datagram per read; go on reading while more are queued (up to a bound, so
        // that a stop request is seen), which saves a poll per datagram under load.
        for (int burst = 0; burst < 64 && !terminate_; ++burst) {
            lastReadHadData_ = false;
            if (!readOnce()) return;
            if (!lastReadHadData_) break;
        }
    }
}

TUDP::TUDP() {
    socket_.OnDataRead = [this](TpkUDPSocket& s) { dataReady(s); };
    socket_.setHandlerWaits(true);
}

TUDP::~TUDP() {
    try {
        socket_.setActive(false);
    } catch (...) {
    }
    releaseReceiveBlocks();
}

void TUDP::releaseReceiveBlocks() {
    rxRuns_.reset();
    if (!haveRxBlocks_) return;
    pool_.ReleaseMany(rxBlocks_, kRecvBatch);
    haveRxBlocks_ = false;
}

size_t TUDP::SendBatch(const TUDPOutgoing* datagrams, size_t count, uint8_t* unsent) {
    if (unsent) std::memset(unsent, 1, count);
    if (!socket_.active() || count == 0) return 0;
    try {
        return socket_.SendBatch(datagrams, count, unsent);
    } catch (const std::exception&) {
        if (unsent) std::memset(unsent, 1, count);
        return 0;
    }
}

void TUDP::DoReceiveBatch(const TUDPDatagram* d, size_t count) {
    if (OnReceiveBatch) {
        OnReceiveBatch(d, count);
        return;
    }
    for (size_t i = 0; i < count; ++i) DoReceive(d[i].addr, d[i].port, d[i].len, d[i].data);
}

void TUDP::setActive(bool on) {
    socket_.setActive(false);
    releaseReceiveBlocks();
    if (!on) return;
    socket_.setPort(port_);
    socket_.setActive(true);
}

bool TUDP::SendBuf(uint32_t addr, uint16_t port, size_t len, const void* data) {
    if (!socket_.active()) return false;
    try {
        return socket_.SendBuf(data, len, port, addr);
    } catch (const std::exception&) {
        return false;
    }
}

void TUDP::DoReceive(uint32_t addr, uint16_t port, size_t len, const uint8_t* data) {
    if (OnReceive) OnReceive(addr, port, len, data);
}

void TUDP::offloadReady(TpkUDPSocket& s) {
    if (!rxRuns_) {
        // Address space only: pages are touched as far as reads fill them.
        rxRuns_.reset(new (std::nothrow) uint8_t[kRecvBatch * kOffloadBlockSize]);
        if (!rxRuns_) {
            uint8_t discard[1];
            TUDPDatagram d{discard, sizeof discard, 0, 0, 0};
            s.RecvBatch(&d, 1, true); // no memory: the datagram is dropped
            return;
        }
    }
    TUDPDatagram slots[kRecvBatch];
    uint16_t segments[kRecvBatch];
    for (size_t i = 0; i < kRecvBatch; ++i) {
        slots[i].data = rxRuns_.get() + i * kOffloadBlockSize;
        slots[i].capacity = kOffloadBlockSize;
    }
    const size_t n = s.RecvBatch(slots, kRecvBatch, true, segments);
    // Each run back into its datagrams, in order; handed up kRecvBatch at a time. What a
    // read without offload would not hand up is not handed up here either: empty datagrams
    // and datagrams longer than a receive block.
    TUDPDatagram up[kRecvBatch];
    size_t nUp = 0;
    auto emit = [&](const TUDPDatagram& from, const uint8_t* data, size_t len) {
        if (len == 0) return;
        if (len > kBlockSize) {
            oversizedLog().log("TUDP: datagram longer than the receive block dropped");
            return;
        }
        up[nUp++] = TUDPDatagram{const_cast<uint8_t*>(data), len, len, from.addr, from.port};
        if (nUp == kRecvBatch) {
            DoReceiveBatch(up, nUp);
            nUp = 0;
        }
    };
    for (size_t i = 0; i < n; ++i) {
        const size_t step = segments[i] ? segments[i] : slots[i].len;
        if (step == 0) continue;
        for (size_t at = 0; at < slots[i].len; at += step)
            emit(slots[i], slots[i].data + at, std::min(step, slots[i].len - at));
    }
    if (nUp > 0) DoReceiveBatch(up, nUp);
}

void TUDP::dataReady(TpkUDPSocket& s) {
    if (s.receiveOffload()) return offloadReady(s);
    if (!haveRxBlocks_) {
        size_t got = pool_.AcquireMany(rxBlocks_, kRecvBatch);
        if (got < kRecvBatch) {
            pool_.ReleaseMany(rxBlocks_, got);
            uint8_t discard[1];
            TUDPDatagram d{discard, sizeof discard, 0, 0, 0};
            s.RecvBatch(&d, 1, true); // no memory: the datagram is dropped
            return;
        }
        haveRxBlocks_ = true;
    }
    TUDPDatagram slots[kRecvBatch];
    for (size_t i = 0; i < kRecvBatch; ++i) {
        slots[i].data = static_cast<uint8_t*>(rxBlocks_[i]);
        slots[i].capacity = kBlockSize;
    }
    const size_t n = s.RecvBatch(slots, kRecvBatch, true);
    // Empty datagrams are not handed up.
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (slots[i].len == 0) continue;
        if (kept != i) std::swap(slots[kept], slots[i]);
        ++kept;
    }
    if (kept > 0) DoReceiveBatch(slots, kept);
}

} // namespace vel
