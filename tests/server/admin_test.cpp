// The operator's socket with several operators at once: an idle connection blocks nobody
// and is closed after the idle time-out (FakeClock).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "harness.h"

namespace vel::server::testing {
namespace {

// Drives the operator socket of an in-process server through blocking Unix stream connections, one
// per object, closed on destruction. The test leaves one connection with an unfinished line while
// another gets complete replies, then moves the fake clock forward and expects the unfinished one
// to be closed. A fresh connection must still be served afterwards. The server has to be started
// first, since the constructor expects its connect to succeed.
class Operator {
public:
    explicit Operator(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The extra byte copies the terminating NUL; path and NUL must fit in sun_path.
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Operator() { ::close(fd_); }
    void send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // What arrives until a blank line ends a reply or the server closes; bounded wait.
    std::string reply(bool* closed = nullptr) {
        std::string got;
        // Only empty polls count, in real time: 150 of them at 20 ms end the wait.
        for (int waited = 0; waited < 3000 && got.find("\n\n") == std::string::npos;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) {
                waited += 20;
                continue;
            }
            char buf[512];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            // Zero is end of stream, negative an error; both report closed, while a time-out
            // leaves the flag untouched.
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            got.append(buf, size_t(n));
        }
        return got;
    }

private:
    int fd_ = -1;
};

TEST(ServerOperatorSocket, SeveralOperatorsAndIdleOnesAreClosed) {
    // A writable array, because mkdtemp replaces the X's in place.
    char dir[] = "/tmp/opsock.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/admin.sock";
    FakeClock clock{5000};
    {
        CommunitydOptions o;
        o.config.address = ipv4(127, 221, 11, 1);
        o.config.addressText = "127.221.11.1";
        o.seedSql = demoSeed();
        o.http = false;
        o.relay = false;
        o.adminSocket = path;
        Communityd server(o, clock);
        server.start();

        Operator idle(path), busy(path);
        idle.send("li"); // half a line, then nothing
        busy.send("list\n");
        // The leading newline demands some line before ok.
        EXPECT_NE(busy.reply().find("\nok\n\n"), std::string::npos) << "one idle operator blocks the others";
        busy.send("announce 4242 x\n");
        EXPECT_EQ(busy.reply(), "error: no such room\n\n");

        clock.advance(300001);
        bool closed = false;
        idle.reply(&closed);
        EXPECT_TRUE(closed) << "an idle operator connection stays open";
        Operator later(path);
        later.send("list\n");
        EXPECT_NE(later.reply().find("\nok\n\n"), std::string::npos);
        server.stop();
    }
    ::rmdir(dir);
}

} // namespace
} // namespace vel::server::testing
