#pragma once
// The site's web pages (cpp-httplib): the hall page that the client embeds and the IP
// location look-up. The page builders are plain functions so tests need no HTTP.
//
// Hall page links: every room is one anchor
//     <a class="room" href="velroomid:ROOMID,0">NAME (ROOMID)</a>
// i.e. the scheme "velroomid:", the decimal room ID, a comma and the entry mode (always
// 0 here); the link text is the room name, a space and the room ID in parentheses.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace vel::server {

class Community;

// UTF-8 HTML of the hall page for these query parameters (UserID, password, IsHide),
// asked from fromAddr (network order; the password check is throttled per address).
std::string hallPageHtml(Community& community, const std::map<std::string, std::string>& query,
                         uint32_t fromAddr = 0);
// UTF-8 place name for a dotted IPv4 address ("获取失败" style texts for bad input).
std::string lookIpText(const std::string& ip);

class HttpFront {
public:
    // Every page is built under `lock`, the lock that serialises the community.
    HttpFront(Community& community, std::mutex& lock);
    ~HttpFront();
    // Binds address:port (port 0: any free port) and serves on its own thread; false
    // when the port cannot be bound.
    bool start(const std::string& address, int port);
    void stop();
    int port() const { return port_; }

private:
    Community& community_;
    std::mutex& lock_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

} // namespace vel::server
