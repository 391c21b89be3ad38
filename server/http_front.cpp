/*
 * Serves a small set of web pages over HTTP from a single poll loop. start() binds the socket and
 * launches run(), which owns the connections as local data, so they need no lock. A connection
 * collects bytes in readFrom() until its head ends, answer() turns that head into one complete
 * response string, and the loop sends it and drops the connection. Other threads meet the loop
 * only through the atomics stop_ and open_, the wake descriptor, and lock_, which is held while a
 * page reads the community. stop() ends the loop and must join it before the descriptors are
 * closed.
 */
#include "server/http_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/gbk.h"
#include "server/community.h"

namespace vel::server {

std::string lookIpText(const std::string& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "获取失败";
    uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 127) return "本机地址";
    if ((h >> 24) == 10 || (h >> 20) == 0xAC1 || (h >> 16) == 0xC0A8) return "局域网";
    return "未知地区";
}

namespace {

// Decodes form style: "a%20b+c" becomes "a b c". A percent sign without two hex digits after it is
// kept as it stands, so malformed input never fails.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits at & and = before decoding, so an encoded %26 or %3D stays inside its value. emplace
// keeps the first of duplicate keys: "a=1&a=2&b" gives a as "1" and b as empty text.
std::map<std::string, std::string> parseQuery(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty()) continue;
        size_t eq = pair.find('=');
        std::string key = percentDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

// Content-Length is the size of the body even when withBody is false, as a HEAD answer announces
// the length GET would send. Each header line in extra must bring its own CRLF, because the blank
// line that ends the head follows directly.
std::string response(int status, const char* reason, const std::string& type, const std::string& body,
                     bool withBody = true, const std::string& extra = {}) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!type.empty()) r += "Content-Type: " + type + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n";
    if (withBody) r += body;
    return r;
}

} // namespace

struct HttpFront::Connection {
    int fd = -1;
    // Kept in network byte order, as accept4 delivered it; it is also the key of the per-address
    // count.
    uint32_t addr = 0;
    // Set once at accept and never moved, so a client that trickles single bytes cannot stretch
    // the time for its head.
    uint32_t opened = 0;
    uint32_t lastProgress = 0;
    std::string in;
    std::string out;
    // Bytes of out already handed to the kernel; the connection is finished when this reaches the
    // size of out.
    size_t sent = 0;
    bool answered = false;
    bool peerClosed = false;
};

HttpFront::HttpFront(Community& community, vel::Mutex& lock, Clock& clock, HttpLimits limits)
    : community_(community), lock_(lock), clock_(clock), limits_(limits) {}

HttpFront::~HttpFront() { stop(); }

// Needs a stop() before it is called a second time, since assigning over a thread that is still
// joinable terminates the process.
bool HttpFront::start(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return false;
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // getsockname overwrites the address with the bound one, which is how port 0 turns into the
    // real port number in port_.
    socklen_t len = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 128) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The flag is set before the wake-up write, so the loop sees it when poll returns. Repeated calls
// do no harm: the thread is joined once and closed descriptors are marked -1.
void HttpFront::stop() {
    stop_ = true;
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
}

std::string HttpFront::answer(const std::string& head, uint32_t fromAddr) {
    // Request line: METHOD SP TARGET SP VERSION
    const size_t eol = head.find("\r\n");
    std::string_view line(head.data(), eol == std::string::npos ? head.size() : eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1."))
        return response(400, "Bad Request", "text/plain", "bad request\n");
    const std::string_view method = line.substr(0, sp1);
    const bool headOnly = method == "HEAD";
    if (method != "GET" && !headOnly)
        return response(405, "Method Not Allowed", "text/plain", "GET only\n", true, "Allow: GET, HEAD\r\n");
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t qm = target.find('?');
    // The query is cut off before decoding, so an encoded %3F stays part of the path.
    const std::string path = percentDecode(target.substr(0, qm));
    const auto query = parseQuery(qm == std::string_view::npos ? std::string_view{} : target.substr(qm + 1));
    if (path == "/hall") {
        std::string html;
        {
            // The lock covers only the building of the page; the response is put together after it
            // is released.
            vel::MutexLock lock(lock_);
            html = hallPageHtml(community_, query, fromAddr);
        }
        return response(200, "OK", "text/html; charset=utf-8", html, !headOnly,
                        std::string("Content-Security-Policy: ") + kHallPagePolicy + "\r\nCache-Control: no-store\r\n");
    }
    if (path == "/hall/rooms.json") {
        std::string json;
        {
            vel::MutexLock lock(lock_);
            json = hallRoomsJson(community_);
        }
        return response(200, "OK", "application/json", json, !headOnly, "Cache-Control: no-store\r\n");
    }
    if (path == "/hall/hall.css")
        return response(200, "OK", "text/css; charset=utf-8", std::string(hallStyleSheet()), !headOnly);
    if (path == "/hall/hall.js")
        return response(200, "OK", "text/javascript; charset=utf-8", std::string(hallScript()), !headOnly);
    if (path == "/lookip.asp") {
        // The client reads the body as its own code page (GBK).
        auto it = query.find("ip");
        return response(200, "OK", "text/plain; charset=GBK",
                        utf8ToGbk(lookIpText(it == query.end() ? std::string() : it->second)), !headOnly);
    }
    if (path == "/") return response(302, "Found", "", "", !headOnly, "Location: /hall\r\n");
    return response(404, "Not Found", "text/plain", "not found\n", !headOnly);
}

void HttpFront::readFrom(Connection& c) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            c.lastProgress = clock_.tickMs();
            if (!c.answered) c.in.append(buf, size_t(n));
            // Stops a fast sender from growing the buffer without end. With the default limit of
            // 8192 it breaks once more than 12288 bytes are held, already enough for run() to
            // answer 431.
            if (c.in.size() > limits_.maxHeadBytes + sizeof buf) break;
            continue;
        }
        if (n == 0) {
            c.peerClosed = true;
            return;
        }
        if (errno == EINTR) continue;
        return; // EAGAIN or an error: poll tells the rest
    }
}

void HttpFront::run() {
    std::vector<std::unique_ptr<Connection>> conns;
    std::map<uint32_t, size_t> perAddress;
    std::vector<pollfd> fds;
    // Removes in constant time by moving the last connection into slot i, so indices are not
    // stable and references to the dropped connection are dead afterwards.
    auto drop = [&](size_t i) {
        Connection& c = *conns[i];
        ::close(c.fd);
        if (--perAddress[c.addr] == 0) perAddress.erase(c.addr);
        conns[i] = std::move(conns.back());
        conns.pop_back();
        open_ = conns.size();
    };
    while (!stop_) {
        fds.clear();
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({wakeFd_, POLLIN, 0});
        // POLLOUT is requested only while output is pending; an idle socket is nearly always
        // writable and would make poll return at once. The order matches conns, offset by the two
        // entries above.
        for (auto& c : conns) fds.push_back({c->fd, short(c->out.size() > c->sent ? POLLOUT : POLLIN), 0});
        // Time-outs are judged by the time taken before the wait: whatever a client sent
        // before that moment is seen by this poll, so a connection is never timed out with
        // its bytes still unread. Progress is stamped when it happens (after the bytes were
        // read or written), never with an earlier time: a thread that was kept waiting
        // between its clock read and its reads must not date fresh bytes into the past.
        // A stamp can thus be later than `now`; the time-outs compare signed.
        const uint32_t now = clock_.tickMs();
        // With now at 1000 and a stamp of 1003 the difference is -3, which is not over any limit;
        // an unsigned comparison would see a huge age.
        const auto over = [now](uint32_t since, uint32_t limit) {
            return static_cast<int32_t>(now - since) > static_cast<int64_t>(limit);
        };
        // Wakes at least every 50 ms for the time-outs (the clock may be a test's).
        if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;

        // New connections, each address within its limit.
        if (fds[0].revents & POLLIN) {
            for (;;) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                const uint32_t addr = peer.sin_addr.s_addr;
                if (conns.size() >= limits_.maxConnections || perAddress[addr] >= limits_.perAddress) {
                    // The lookup with [] may have just created a zero entry, which is erased so
                    // that refused addresses do not pile up in the map.
                    if (perAddress[addr] == 0) perAddress.erase(addr);
                    ::close(fd);
                    continue;
                }
                ++perAddress[addr];
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                c->addr = addr;
                c->opened = c->lastProgress = clock_.tickMs();
                conns.push_back(std::move(c));
            }
            open_ = conns.size();
        }

        // Reads, answers, writes; the poll set covered conns[0 .. polled).
        const size_t polled = fds.size() - 2;
        // Runs downwards because drop() fills slot i from the back: what moves in was already
        // handled or is newly accepted, and the lower slots still match their fds entries.
        for (size_t i = polled; i-- > 0;) {
            if (i >= conns.size()) continue;
            Connection& c = *conns[i];
            const short ev = fds[i + 2].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
            if (!c.answered) {
                const size_t end = c.in.find("\r\n\r\n");
                if (end != std::string::npos && end + 4 <= limits_.maxHeadBytes) {
                    // Keeps the CRLF of the last header line, so answer() finds the end of the
                    // request line even when there are no headers.
                    c.out = answer(c.in.substr(0, end + 2), c.addr);
                    c.answered = true;
                    c.in.clear();
                } else if (c.in.size() > limits_.maxHeadBytes) {
                    c.out = response(431, "Request Header Fields Too Large", "text/plain", "request head too large\n");
                    c.answered = true;
                    c.in.clear();
                }
            }
            // Checked after the answer step, so a client that sends its request and at once closes
            // its sending side still gets its response.
            if (!c.answered && c.peerClosed) {
                drop(i);
                continue;
            }
            // Tries to send right after answering, without waiting for POLLOUT; whatever the
            // kernel does not take stays for a later round. MSG_NOSIGNAL turns a write to a closed
            // peer into an error instead of a SIGPIPE.
            if (c.answered && c.out.size() > c.sent) {
                ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    c.sent += size_t(n);
                    c.lastProgress = clock_.tickMs();
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop(i);
                    continue;
                }
            }
            if (c.answered && c.sent >= c.out.size()) {
                ::shutdown(c.fd, SHUT_WR);
                drop(i);
                continue;
            }
            // Slow or silent clients: the whole head within its time, and progress at all.
            if ((!c.answered && over(c.opened, limits_.headTimeoutMs)) || over(c.lastProgress, limits_.idleTimeoutMs)) {
                drop(i);
                continue;
            }
        }
        // Connections accepted in this round were not polled yet; only their clocks run.
    }
    // Closes what is still open when the loop ends, including answers only partly sent, and brings
    // open_ back to 0.
    for (size_t i = conns.size(); i-- > 0;) drop(i);
}

} // namespace vel::server
