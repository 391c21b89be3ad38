// The hall session behind a real CommandLink (no socket): the receive hook stamps the
// server's address into 10009 and the sign-in goes back to that address.
#include <gtest/gtest.h>

#include "fakes.h"
#include "hall/hall_session.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "net/tea.h"
#include "support/null_hall_view.h"

namespace vel {
namespace {

TEST(HallOverCommandLink, StampedAnswerSteersTheSignIn) {
    test::TempDir app;
    ChatCfgOptions o;
    o.serverLibrary.clear();
    o.keyDirectory = app.path() + "/keys";
    TvelChatCFG cfg(app.path(), o);
    FakeClock clock;
    TEncrypt cipher;
    std::vector<std::pair<uint32_t, uint16_t>> wire;
    // The lambda keeps the destination of each outgoing packet and ignores its bytes, so the test
    // judges where packets go, not what they say.
    CommandLink link(cipher, clock, [&](uint32_t addr, uint16_t port, const uint8_t*, size_t) {
        wire.push_back({addr, port});
    });
    link.setStampHook(&HallSession::stampSourceAddress);
    CommandLinkPort port(link);
    test::NullHallView view;
    const uint32_t listed = test::loopback(34, 0, 1), answering = test::loopback(34, 0, 2);
    HallSetup setup;
    setup.servers = {listed};
    proto::SignedInUser user;
    user.userId = 5;
    HallSession hall(port, clock, view, cfg, setup, user);
    hall.start();
    ASSERT_FALSE(wire.empty());
    // The setup names one server, so the packet sent by start() has to go there.
    EXPECT_EQ(wire.back(), std::make_pair(listed, kHallPort));

    auto answer = proto::ServerInfoAnswer{}.encode();
    cipher.Encrypt(answer);
    // The answer comes from an address that is not in setup.servers, and its encoded form leaves
    // the address unset. The session can therefore learn it only from what the stamp hook writes
    // during receive().
    ASSERT_TRUE(link.receive(answering, 23456, answer.data(), answer.size()));
    // Emptied before the tick, so that back() below is a packet the tick caused and not the one
    // from start().
    wire.clear();
    clock.advance(100);
    hall.onTick();
    EXPECT_TRUE(hall.connected());
    EXPECT_EQ(hall.currentServer(), answering);
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.back(), std::make_pair(answering, kHallPort));
}

} // namespace
} // namespace vel
