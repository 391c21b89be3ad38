#include "server/communityd.h"

#include <stdexcept>

namespace vel::server {

Communityd::Communityd(CommunitydOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock), cipher_(options_.commandKey) {
    store_ = std::make_unique<Store>(options_.dbPath);
    if (!options_.seedSql.empty()) store_->loadSeed(options_.seedSql);
    transport_ = std::make_unique<ServerTransport>(cipher_, clock_, options_.config.address);
    community_ = std::make_unique<Community>(options_.config, *store_, clock_,
                                             [this](uint16_t localPort, Peer to, const Bytes& record) {
                                                 transport_->send(localPort, to, record);
                                             });
}

Communityd::~Communityd() { stop(); }

void Communityd::start() {
    transport_->start();
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    if (options_.http) {
        http_ = std::make_unique<HttpFront>(*community_, lock_);
        if (!http_->start(options_.config.addressText, options_.config.httpPort)) {
            stop();
            throw std::runtime_error("cannot bind the web pages to port " + std::to_string(options_.config.httpPort));
        }
    }
    if (!options_.adminSocket.empty()) {
        admin_ = std::make_unique<AdminServer>([this](std::string_view line) {
            std::lock_guard lock(lock_);
            return community_->adminCommand(line);
        });
        if (!admin_->start(options_.adminSocket)) {
            stop();
            throw std::runtime_error("cannot open the admin socket " + options_.adminSocket);
        }
    }
}

void Communityd::stop() {
    stop_ = true;
    if (admin_) admin_->stop();
    if (http_) http_->stop();
    if (thread_.joinable()) thread_.join();
    transport_->stop();
}

void Communityd::waitUntilQuit() {
    while (!stop_) {
        {
            std::lock_guard lock(lock_);
            if (community_->quitRequested()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The server thread: commands in arrival order, the channels' 500 ms resend step and the
// community's time-outs, all from the clock.
void Communityd::loop() {
    uint32_t lastTimer = clock_.tickMs();
    while (!stop_) {
        transport_->waitForInbound(std::chrono::milliseconds(10));
        std::lock_guard lock(lock_);
        for (int i = 0; i < 1000; ++i) {
            auto in = transport_->take();
            if (!in) break;
            community_->handleDatagram(in->localPort, in->from, in->data);
        }
        uint32_t now = clock_.tickMs();
        if (tickDiff(now, lastTimer) >= TPackUdp::kTimerMs) {
            lastTimer = now;
            transport_->onTimer();
        }
        community_->onTick();
    }
}

} // namespace vel::server
