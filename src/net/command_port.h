#pragma once
// What a session (hall, registration, room) needs from its connection: send one command
// record to an address, and take the next received command for its dispatch tick.
// CommandLinkPort adapts the real CommandLink; tests use a recording fake.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/command_link.h"

namespace vel {

class CommandPort {
public:
    virtual ~CommandPort() = default;
    virtual void send(uint32_t addr, uint16_t port, std::span<const uint8_t> record) = 0;
    virtual std::optional<std::vector<uint8_t>> takeOne() = 0;
    // Turns the underlying channel on or off (a room connects on Start).
    virtual void setActive(bool on) = 0;
    // The owner's 500 ms step of the channel's resend timer.
    virtual void onChannelTimer() {}
    // Datagrams heard from the peers so far (acknowledgements and messages): it only grows,
    // and a change is a sign of life (LinkWatch). A port that cannot tell stays at 0.
    virtual uint64_t heardCount() { return 0; }
};

class CommandLinkPort final : public CommandPort {
public:
    explicit CommandLinkPort(CommandLink& link) : link_(link) {}
    void send(uint32_t addr, uint16_t port, std::span<const uint8_t> record) override {
        link_.sendCommand(addr, port, record);
    }
    std::optional<std::vector<uint8_t>> takeOne() override { return link_.takeOne(); }
    void setActive(bool on) override { link_.channel().setActive(on); }
    void onChannelTimer() override { link_.channel().onTimer(); }
    uint64_t heardCount() override {
        const TPackUdp::Stats s = link_.channel().stats();
        return s.acked + s.fragmentsIn;
    }

private:
    CommandLink& link_;
};

} // namespace vel
