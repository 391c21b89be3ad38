#pragma once
// IPv4 UDP socket with one receive thread per open socket (TpkUDPSocket) and its thin owner
// TUDP that reads every datagram into a pooled 2048-byte block. Addresses are 32-bit values
// in network byte order, ports 16-bit values in host order.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/identity.h" // ipv4()
#include "net/block_memory.h"
#include "core/thread_safety.h"

namespace vel {

// Failure of the socket layer; the message is the system's text with the error code.
class TUDPException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// One slot of a batch read: the caller provides data/capacity, the read fills the rest.
// (Plain aggregates: the hot paths keep arrays of them that must not be zeroed per call;
// brace-initialise single values.)
struct TUDPDatagram {
    uint8_t* data;
    size_t capacity;
    size_t len;
    uint32_t addr;
    uint16_t port;
};

// One datagram of a batch send, gathered from up to two pieces (e.g. header and payload).
struct TUDPOutgoing {
    uint32_t addr;
    uint16_t port;
    const void* head;
    size_t headLen;
    const void* body;
    size_t bodyLen;
};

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
    // true opens, false closes (joins the receive thread: never call from it). Opening and
    // closing may come from different threads; they take turns.
    void setActive(bool on);
    // True while the receive thread runs. It ends by itself only on an error that no later
    // read can get past (the socket is no longer a valid socket), after reporting it once;
    // other failed reads make it wait a little longer each time before the next one.
    bool receiving() const { return active_ && !receiveStopped_; }

    // Local port to bind (0 = ephemeral); after opening, the port actually bound.
    uint16_t port() const { return port_; }
    void setPort(uint16_t port) { port_ = port; }
    // Local address to bind (network order; 0 = any interface).
    uint32_t bindAddress() const { return bindAddress_; }
    void setBindAddress(uint32_t addr) { bindAddress_ = addr; }
    bool broadcast() const { return broadcast_; }
    void setBroadcast(bool on) { broadcast_ = on; }

    // A local setting (peers never see it). The default holds a burst of a few hundred
    // full fragments, so a peer's burst (a long user list, a room's chat) is not dropped
    // by the system before the receive thread gets to it; the system may cap it lower.
    static constexpr int kDefaultBufferSize = 1 << 20;
    int sendBufferSize() const { return sendBufferSize_; }
    int recvBufferSize() const { return recvBufferSize_; }
    void setSendBufferSize(int bytes);
    void setRecvBufferSize(int bytes);

    // One datagram to addr:port. Throws for address 0xFFFFFFFF; other failures go to
    // OnError (kind 1) and return false. A send the system refuses because the send
    // buffer is full also returns false (nothing left; the caller may send again).
    bool SendBuf(const void* data, size_t len, uint16_t port, uint32_t addr);
    // Reads one waiting datagram; returns its length, or 0 when nothing could be read
    // (would block, port unreachable, or a datagram longer than the buffer, which is
    // dropped). Other failures go to OnError (kind 2) and throw unless cancelled.
    size_t RecvBuf(void* buffer, size_t size, uint16_t& port, uint32_t& addr);

    // Several datagrams with one system call each way (at most kMaxBatch per call).
    // SendBatch: throws for address 0xFFFFFFFF before sending anything; every other
    // failure is handled as in SendBuf. Returns how many were sent; when `unsent` is given,
    // unsent[i] is set to 1 for each datagram that did not leave (0 for the others). Runs of datagrams
    // to one destination of one size go through the system as one segmented send when it
    // allows (the datagrams that leave are the same).
    // RecvBatch: reads up to `count` waiting datagrams into the slots and returns how many
    // slots it filled; datagrams longer than their slot are dropped; errors as RecvBuf.
    // With wait = true the call blocks until at least one datagram is there (or the socket
    // closes, which hands back one empty datagram).
    // `segments` (with receive offload on): segments[i] is set to the segment size when slot i
    // holds a run of datagrams the system handed over as one (see setReceiveOffload), else 0.
    static constexpr size_t kMaxBatch = 64;
    size_t SendBatch(const TUDPOutgoing* datagrams, size_t count, uint8_t* unsent = nullptr);
    size_t RecvBatch(TUDPDatagram* slots, size_t count, bool wait = false, uint16_t* segments = nullptr);

    // Receive offload: the system may hand over a run of datagrams from one sender (all of
    // one size but a shorter last one, as a segmented send makes them) as one read, so the
    // run passes through the stack once. A run fills one slot; the reader cuts it apart by
    // the segment size RecvBatch reports. Set before opening; when the system refuses it,
    // receiveOffload() stays false and every read is one datagram.
    void setReceiveOffload(bool on) { wantReceiveOffload_ = on; }
    bool receiveOffload() const { return receiveOffload_; }

    // On: OnDataRead waits for data itself (RecvBatch with wait = true), so the receive
    // thread calls it again and again without polling first: one system call per wake-up
    // instead of two. Set before opening.
    void setHandlerWaits(bool on) { handlerWaits_ = on; }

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
    // Receive thread, after a failed read: false when the loop must end (reported), else
    // waits before the next read, longer after each failure in a row.
    bool afterReadFailure(int code, int& failuresInRow);

    vel::Mutex lifecycle_; // open and close
    std::atomic<int> fd_{-1};
    int wakeFd_ = -1; // eventfd that stops the receive thread
    uint16_t port_ = 0;
    uint32_t bindAddress_ = 0;
    bool broadcast_ = false;
    int sendBufferSize_ = kDefaultBufferSize;
    int recvBufferSize_ = kDefaultBufferSize;
    uint32_t peerAddr_ = 0;
    uint16_t peerPort_ = 0;
    std::atomic<bool> active_{false};
    bool handlerWaits_ = false;
    int lastReadError_ = 0; // receive thread: the error of the last failed read, 0 after a good one
    std::atomic<bool> receiveStopped_{false};
    std::atomic<std::thread::id> receiveThreadId_{}; // set by the receive thread itself
    std::atomic<bool> segmentOffload_{true}; // cleared when the system refuses UDP_SEGMENT
    bool wantReceiveOffload_ = false;
    std::atomic<bool> receiveOffload_{false}; // UDP_GRO accepted by the open socket
    bool lastReadHadData_ = false; // receive thread: keep reading while datagrams are queued
    std::atomic<bool> terminate_{false};
    std::thread thread_;
};

class TUDP {
public:
    static constexpr size_t kBlockSize = 2048;
    // Datagrams read per system call on the receive thread, and the most handed up per call
    // of the batch handler.
    static constexpr size_t kRecvBatch = 32;
    // With receive offload, the room one read may need: a whole run of datagrams.
    static constexpr size_t kOffloadBlockSize = 65536;
    // (address, port, length, data); data is valid only during the call.
    using ReceiveHandler = std::function<void(uint32_t addr, uint16_t port, size_t len, const uint8_t* data)>;
    // Every datagram read by one system call, in arrival order (each at least one byte);
    // the data is valid only during the call.
    using BatchHandler = std::function<void(const TUDPDatagram* datagrams, size_t count)>;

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
    // Receive offload (set before activating; see TpkUDPSocket::setReceiveOffload): reads go
    // into blocks large enough for a run, which is cut back into its datagrams before it is
    // handed up, so the handlers see exactly the datagrams that were sent (each still at most
    // kBlockSize bytes; longer ones are dropped as without offload). Costs address space for
    // kRecvBatch runs (memory only as far as reads fill it).
    void setReceiveOffload(bool on) { socket_.setReceiveOffload(on); }
    bool receiveOffload() const { return socket_.receiveOffload(); }

    // Sends only while active; failures are not raised: the result says whether it left.
    bool SendBuf(uint32_t addr, uint16_t port, size_t len, const void* data);
    // Several datagrams in one system call; sends only while active, failures are not
    // raised. Returns how many left; `unsent` as in TpkUDPSocket::SendBatch (all 1 while
    // inactive).
    size_t SendBatch(const TUDPOutgoing* datagrams, size_t count, uint8_t* unsent = nullptr);

    TpkUDPSocket& socket() { return socket_; }

    // Per datagram, unless OnReceiveBatch is assigned, which then takes every batch.
    ReceiveHandler OnReceive;
    BatchHandler OnReceiveBatch;

protected:
    virtual void DoReceive(uint32_t addr, uint16_t port, size_t len, const uint8_t* data);
    // Default: OnReceiveBatch when assigned, otherwise DoReceive for each datagram.
    virtual void DoReceiveBatch(const TUDPDatagram* datagrams, size_t count);

private:
    void dataReady(TpkUDPSocket& s);
    void offloadReady(TpkUDPSocket& s);
    void releaseReceiveBlocks();

    TBlockMemoryMng pool_{kBlockSize};
    // Receive thread only: pooled blocks the batch reads go into, taken on the first read
    // and given back when the socket closes (the thread has ended by then).
    void* rxBlocks_[kRecvBatch] = {};
    bool haveRxBlocks_ = false;
    // Receive thread only, with receive offload: kRecvBatch blocks of kOffloadBlockSize.
    std::unique_ptr<uint8_t[]> rxRuns_;
    uint16_t port_ = 0;
    TpkUDPSocket socket_;
};

} // namespace vel
