#pragma once
// IPv4 UDP socket with one receive thread per open socket (TpkUDPSocket) and its thin owner
// TUDP that reads every datagram into a pooled 2048-byte block. Addresses are 32-bit values
// in network byte order, ports 16-bit values in host order.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/identity.h" // ipv4()
#include "net/block_memory.h"

namespace vel {

// Failure of the socket layer; the message is the system's text with the error code.
class TUDPException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

class TpkUDPSocket {
public:
    enum ErrorKind { kOpening = 0, kSending = 1, kReceiving = 2 };
    // (socket, kind, error code in/out): setting the code to 0 cancels the failure.
    using ErrorHandler = std::function<void(TpkUDPSocket&, int kind, int& code)>;
    // Raised on the receive thread when a datagram is waiting.
    using DataReadHandler = std::function<void(TpkUDPSocket&)>;

    TpkUDPSocket();
    ~TpkUDPSocket();
    TpkUDPSocket(const TpkUDPSocket&) = delete;
    TpkUDPSocket& operator=(const TpkUDPSocket&) = delete;

    bool active() const { return active_; }
    // true opens, false closes (joins the receive thread: never call from it).
    void setActive(bool on);

    // Local port to bind (0 = ephemeral); after opening, the port actually bound.
    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    // Local address to bind (network order; 0 = any interface).
    uint32_t bindAddress() const { return bindAddress_; }
    void setBindAddress(uint32_t addr) { bindAddress_ = addr; }
    bool broadcast() const { return broadcast_; }
    void setBroadcast(bool on) { broadcast_ = on; }

    int sendBufferSize() const { return sendBufferSize_; }
    int recvBufferSize() const { return recvBufferSize_; }
    void setSendBufferSize(int bytes);
    void setRecvBufferSize(int bytes);

    // One datagram to addr:port. Throws for address 0xFFFFFFFF; other failures go to
    // OnError (kind 1) and return false. A send that would block counts as sent.
    bool SendBuf(const void* data, size_t len, uint16_t port, uint32_t addr);
    // Reads one waiting datagram; returns its length, or 0 when nothing could be read
    // (would block, port unreachable, or a datagram longer than the buffer, which is
    // dropped). Other failures go to OnError (kind 2) and throw unless cancelled.
    size_t RecvBuf(void* buffer, size_t size, uint16_t& port, uint32_t& addr);

    uint32_t lastPeerAddress() const { return peerAddr_; }
    uint16_t lastPeerPort() const { return peerPort_; }

    ErrorHandler OnError;
    DataReadHandler OnDataRead;

private:
    void open();
    void close();
    void applySendBuffer();
    void applyRecvBuffer();
    void receiveLoop();
    // Closes, reports to OnError (kind 0) and throws unless the handler cleared the code.
    void failOpening(int code);

    int fd_ = -1;
    int wakeFd_ = -1; // eventfd that stops the receive thread
    uint16_t port_ = 0;
    uint32_t bindAddress_ = 0;
    bool broadcast_ = false;
    int sendBufferSize_ = 8192;
    int recvBufferSize_ = 8192;
    uint32_t peerAddr_ = 0;
    uint16_t peerPort_ = 0;
    bool active_ = false;
    bool lastReadHadData_ = false; // receive thread: keep reading while datagrams are queued
    std::atomic<bool> terminate_{false};
    std::thread thread_;
};

class TUDP {
public:
    static constexpr size_t kBlockSize = 2048;
    // (address, port, length, data); data is valid only during the call.
    using ReceiveHandler = std::function<void(uint32_t addr, uint16_t port, size_t len, const uint8_t* data)>;

    TUDP();
    virtual ~TUDP();

    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    // The port actually bound while active.
    uint16_t localPort() const { return socket_.port(); }
    void setBindAddress(uint32_t addr) { socket_.setBindAddress(addr); }
    bool active() const { return socket_.active(); }
    // Activating closes the socket first, copies Port into it and opens it; Port then
    // reports the bound port.
    void setActive(bool on);

    // Sends only while active; every failure is swallowed.
    void SendBuf(uint32_t addr, uint16_t port, size_t len, const void* data);

    TpkUDPSocket& socket() { return socket_; }

    ReceiveHandler OnReceive;

protected:
    virtual void DoReceive(uint32_t addr, uint16_t port, size_t len, const uint8_t* data);

private:
    void dataReady(TpkUDPSocket& s);

    TBlockMemoryMng pool_{kBlockSize};
    uint16_t port_ = 0;
    TpkUDPSocket socket_;
};

} // namespace vel
