#pragma once
// The operator's socket: a Unix stream socket (mode 0600) that takes text lines and
// answers each with the reply text followed by an empty line. Commands:
//   announce ROOMID TEXT            system announcement (8001); room 0 = every room
//   restart ROOMID REASON           restart notice (8005); room 0 = every room
//   roominfo ROOMID key=value ...   change the room information (8013); keys name notice
//                                   welcome style password type chatbits interval maxusers
//                                   mics mincoins; quote values with spaces: notice="a b"
//   castle lord=ID lady=ID troops=N event=0..3 added=N
//                                   castle event (11020) and the castle rights (12020)
//   list                            rooms, members present, hall sessions
//   quit                            stops the server
// Use:  echo 'announce 1001 今晚八点有演唱会' | socat - UNIX-CONNECT:/tmp/communityd.sock
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"

namespace vel::server {

// Several operators may be connected at once; a connection that sends nothing for
// idleTimeoutMs (by the given clock) is closed, so a forgotten one blocks nobody.
class AdminServer {
public:
    using Execute = std::function<std::string(std::string_view line)>;
    static constexpr size_t kMaxConnections = 16;

    AdminServer(Execute execute, Clock& clock, uint32_t idleTimeoutMs = 300000)
        : execute_(std::move(execute)), clock_(clock), idleTimeoutMs_(idleTimeoutMs) {}
    ~AdminServer() { stop(); }
    // Binds the path (an old socket file there is replaced); false on failure.
    bool start(const std::string& path);
    void stop();

private:
    struct Connection {
        int fd = -1;
        uint32_t lastHeard = 0;
        std::string buffer;
    };
    void run();
    // Reads what is there and answers every complete line; false when the connection ends.
    bool serve(Connection& c);

    Execute execute_;
    Clock& clock_;
    uint32_t idleTimeoutMs_;
    std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace vel::server
