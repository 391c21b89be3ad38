#include "server/http_front.h"

#include <arpa/inet.h>
#include <httplib.h>

#include "core/gbk.h"
#include "server/community.h"

namespace vel::server {
namespace {

std::string escapeHtml(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

const char* roomTypeName(int16_t type) {
    switch (type) {
    case kMemberRoom: return "会员房间";
    case kAdminRoom: return "管理员房间";
    case kPayingRoom: return "消费房间";
    default: return "普通房间";
    }
}

} // namespace

std::string hallPageHtml(Community& community, const std::map<std::string, std::string>& query,
                         uint32_t fromAddr) {
    auto get = [&](const char* key) {
        auto it = query.find(key);
        return it == query.end() ? std::string() : it->second;
    };
    long userId = std::atol(get("UserID").c_str());
    std::string digest = get("password");

    std::string state = "未登录（游客浏览）";
    if (userId > 0 && userId <= INT32_MAX && digest.size() == 32) {
        Context& ctx = community.context();
        const uint32_t now = ctx.now();
        if (ctx.signIns.waitMs(int32_t(userId), fromAddr, now)) {
            state = "密码错误次数过多，请稍后再试";
        } else if (auto account = ctx.store.account(int32_t(userId));
                   account && ctx.store.checkPassword(account->id, digest)) {
            ctx.signIns.succeeded(account->id, fromAddr, now);
            if (community.hall().isSignedIn(account->id))
                state = "已登录：" + escapeHtml(account->nickname) + "(" + std::to_string(account->id) + ")";
        } else {
            ctx.signIns.failed(int32_t(userId), fromAddr, now);
        }
    }

    std::string site = community.context().store.setting("site_name", "音乐社区");
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escapeHtml(site) +
                       "</title></head>\n<body>\n<h1>" + escapeHtml(site) + "</h1>\n<p class=\"state\">" + state +
                       "</p>\n<ul class=\"rooms\">\n";
    for (const auto& [id, room] : community.rooms().rooms()) {
        std::string name = escapeHtml(gbkToUtf8(room.info.name));
        html += "<li><a class=\"room\" href=\"velroomid:" + std::to_string(id) + ",0\">" + name + " (" +
                std::to_string(id) + ")</a> " + roomTypeName(room.info.roomType);
        if (!room.info.password.empty()) html += " 密码房间";
        html += " 在线 " + std::to_string(room.members.size()) + " 人</li>\n";
    }
    html += "</ul>\n</body></html>\n";
    return html;
}

std::string lookIpText(const std::string& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return "获取失败";
    uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 127) return "本机地址";
    if ((h >> 24) == 10 || (h >> 20) == 0xAC1 || (h >> 16) == 0xC0A8) return "局域网";
    return "未知地区";
}

HttpFront::HttpFront(Community& community, std::mutex& lock) : community_(community), lock_(lock) {}

HttpFront::~HttpFront() { stop(); }

bool HttpFront::start(const std::string& address, int port) {
    server_ = std::make_unique<httplib::Server>();
    server_->Get("/hall", [this](const httplib::Request& req, httplib::Response& res) {
        std::map<std::string, std::string> query(req.params.begin(), req.params.end());
        in_addr from{};
        inet_pton(AF_INET, req.remote_addr.c_str(), &from);
        std::string html;
        {
            std::lock_guard lock(lock_);
            html = hallPageHtml(community_, query, from.s_addr);
        }
        res.set_content(html, "text/html; charset=utf-8");
    });
    server_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hall"); });
    // The client reads the body as its own code page (GBK).
    server_->Get("/lookip.asp", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(utf8ToGbk(lookIpText(req.get_param_value("ip"))), "text/plain; charset=GBK");
    });
    if (port == 0) port_ = server_->bind_to_any_port(address);
    else port_ = server_->bind_to_port(address, port) ? port : -1;
    if (port_ <= 0) {
        server_.reset();
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void HttpFront::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

} // namespace vel::server
