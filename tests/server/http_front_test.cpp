// The web front over loopback TCP on 127.221.10.x with a FakeClock: slow and silent
// clients neither stall the pages nor stay open past their time-outs; one address holds a
// limited number of connections; the routes answer as before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"

namespace vel::server::testing {
namespace {

constexpr const char* kServerText = "127.221.10.1";

struct WebServer {
    WebServer() {
        CommunitydOptions o;
        o.config.address = ipv4(127, 221, 10, 1);
        o.config.addressText = kServerText;
        o.config.httpPort = 0;
        o.seedSql = demoSeed();
        o.relay = false;
        server = std::make_unique<Communityd>(o, clock);
        server->start();
    }
    ~WebServer() { server->stop(); }
    FakeClock clock{5000};
    std::unique_ptr<Communityd> server;
};

// A TCP client bound to 127.221.10.<host>.
class WebClient {
public:
    WebClient(int port, uint8_t host) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ipv4(127, 221, 10, host);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, kServerText, &to.sin_addr);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    ~WebClient() { ::close(fd_); }
    void send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Everything until the server closes, or nullopt when it is still open after `ms`
    // (a bound on the wait, not a timing rule).
    std::optional<std::string> readToClose(int ms = 3000) {
        std::string got;
        for (int waited = 0; waited < ms;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) {
                waited += 20;
                continue;
            }
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, size_t(n));
        }
        return std::nullopt;
    }
    bool stillOpen(int ms = 100) { return !readToClose(ms).has_value(); }

private:
    int fd_ = -1;
};

std::string get(int port, const std::string& target, uint8_t host = 40) {
    WebClient c(port, host);
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.readToClose().value_or("<no answer>");
}

TEST(ServerWeb, SlowClientsDoNotStallThePagesAndAreClosedOnTime) {
    WebServer w;
    const int port = w.server->httpPort();
    ASSERT_GT(port, 0);
    // Sixteen connections that sent one byte of their head, from two addresses; a ninth
    // from one address is closed at once.
    std::vector<std::unique_ptr<WebClient>> slow;
    for (uint8_t host : {2, 3})
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<WebClient>(port, host));
            slow.back()->send("G");
        }
    WebClient ninth(port, 2);
    EXPECT_TRUE(ninth.readToClose().has_value()) << "a ninth connection from one address stays open";

    // The pages still answer at once.
    std::string page = get(port, "/hall?UserID=10003&password=x");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page.substr(0, 80);
    EXPECT_NE(page.find("velroomid:1001,0"), std::string::npos);

    // Nine seconds of a byte a second: still open (progress, head time not yet over).
    for (int s = 0; s < 9; ++s) {
        w.clock.advance(1000);
        for (auto& c : slow) c->send("E");
    }
    for (auto& c : slow) EXPECT_TRUE(c->stillOpen());
    // The head's ten seconds are over: every one of them is closed.
    w.clock.advance(1001);
    for (auto& c : slow) EXPECT_TRUE(c->readToClose().has_value());

    // A silent connection is closed after the idle time-out (its clock starts when the
    // server takes it, so wait for that before moving the clock).
    WebClient silent(port, 4);
    for (int i = 0; i < 300 && w.server->httpConnections() == 0; ++i) ::usleep(10000);
    ASSERT_EQ(w.server->httpConnections(), 1u);
    EXPECT_TRUE(silent.stillOpen());
    w.clock.advance(5001);
    EXPECT_TRUE(silent.readToClose().has_value());
}

TEST(ServerWeb, RoutesAndRefusals) {
    WebServer w;
    const int port = w.server->httpPort();
    struct Case {
        std::string request;
        std::string status;
        std::string body;
    } cases[] = {
        {"GET /lookip.asp?ip=127.0.0.1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", gbk("本机地址")},
        {"GET /lookip.asp?ip=%31%30.1.2.3 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", gbk("局域网")},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 302 Found", "Location: /hall"},
        {"GET /hall HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Security-Policy: default-src 'none'; script-src 'self'"},
        {"GET /hall/rooms.json HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "{\"id\":1001,\"online\":0,\"max\":"},
        {"GET /hall/hall.js HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "/hall/rooms.json"},
        {"GET /hall/hall.css HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "a.room"},
        {"GET /hall/../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"POST /hall HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed", ""},
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"GET /hall HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431", ""},
    };
    for (const Case& c : cases) {
        WebClient client(port, 50);
        client.send(c.request);
        std::string got = client.readToClose().value_or("<open>");
        EXPECT_TRUE(got.starts_with(c.status)) << c.request.substr(0, 40) << " -> " << got.substr(0, 60);
        EXPECT_NE(got.find(c.body), std::string::npos) << c.request.substr(0, 40);
    }
}

} // namespace
} // namespace vel::server::testing
