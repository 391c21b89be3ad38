/*
 * Drives a CommandLink without a real socket. Incoming records are enciphered, wrapped in a
 * hand-built datagram and given to the link's channel; what passes the checks is deciphered,
 * queued and fetched with takeOne. Outgoing datagrams end up in a vector, where their header and
 * body are inspected.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/bytes.h"
#include "net/command_link.h"
#include "net/udp_socket.h"

namespace vel {
namespace {

const uint32_t kServer = ipv4(127, 43, 0, 1);

Bytes command(int32_t magic, int32_t code, size_t size) {
    // Filler shows up in comparisons, and the size guards below let a record be too short for its
    // magic or code without writing past its end.
    Bytes r(size, 0x5A);
    if (size >= 4) storeLE<int32_t>(r.data(), magic);
    if (size >= 8) storeLE<int32_t>(r.data() + 4, code);
    return r;
}

struct LinkFixture : ::testing::Test {
    TEncrypt cipher;
    FakeClock clock;
    std::vector<Bytes> sent;
    // Members are initialised in declaration order, so the cipher and clock must stay above the
    // link that receives them. The lambda copies each datagram, so later checks do not depend on
    // the sender's buffer.
    CommandLink link{cipher, clock, [this](uint32_t, uint16_t, const uint8_t* d, size_t n) { sent.emplace_back(d, d + n); }};

    // What the server would send: the enciphered record as one reliable message.
    void arrive(const Bytes& plain, int32_t fragmentId) {
        Bytes wire = plain;
        cipher.Encrypt(wire);
        // The 18 header bytes start as zero and offset 14 is left that way. The wire size is
        // written at both 12 and 16 as 16 bits, so the enciphered record must stay below 65536
        // bytes.
        Bytes d(18 + wire.size());
        storeLE<int32_t>(d.data(), -1);
        storeLE<uint16_t>(d.data() + 4, 1000);
        storeLE<int32_t>(d.data() + 6, fragmentId);
        storeLE<uint16_t>(d.data() + 10, 1);
        storeLE<uint16_t>(d.data() + 12, static_cast<uint16_t>(wire.size()));
        storeLE<uint16_t>(d.data() + 16, static_cast<uint16_t>(wire.size()));
        std::copy(wire.begin(), wire.end(), d.begin() + 18);
        link.channel().handleDatagram(kServer, 23456, d.data(), d.size());
    }
};

TEST_F(LinkFixture, QueuesOnlyValidCommandsOnePerTake) {
    struct Case {
        const char* what;
        Bytes plain;
        // Accepted codes run from 0 to 99999 inclusive, and 8 bytes is the smallest record, just
        // enough for magic and code.
        bool queued;
    } cases[] = {
        {"78-byte command", command(824156, 10001, 78), true},
        {"code 0", command(824156, 0, 8), true},
        {"code 99999", command(824156, 99999, 12), true},
        {"code 100000", command(824156, 100000, 12), false},
        {"negative code", command(824156, -1, 12), false},
        {"wrong magic", command(824157, 10, 12), false},
        {"7 bytes", command(824156, 0, 7), false},
        {"empty", Bytes{}, false},
    };
    // A new id for each message keeps one case from looking like a repeat of another; the later
    // pair uses 100 and 101 for the same reason.
    int32_t id = 1;
    for (auto& c : cases) {
        arrive(c.plain, id++);
        auto got = link.takeOne();
        EXPECT_EQ(got.has_value(), c.queued) << c.what;
        if (got) {
            EXPECT_EQ(*got, c.plain) << c.what;
        }
        // The first take must have emptied the queue, so nothing leaks into the next case.
        EXPECT_FALSE(link.takeOne()) << c.what;
    }
    // Cipher framing errors never reach the queue.
    Bytes junk(13, 1);
    EXPECT_FALSE(link.receive(kServer, 1, junk.data(), junk.size()));
    // The body is 8 bytes but the trailer claims 0x40, which is 64.
    Bytes lying{0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
    EXPECT_FALSE(link.receive(kServer, 1, lying.data(), lying.size()));

    arrive(command(824156, 1, 8), 100);
    arrive(command(824156, 2, 8), 101);
    EXPECT_EQ(link.queued(), 2u);
    // Commands come out in arrival order, code 1 before code 2.
    EXPECT_EQ(loadLE<int32_t>(link.takeOne()->data() + 4), 1);
    EXPECT_EQ(loadLE<int32_t>(link.takeOne()->data() + 4), 2);
}

TEST_F(LinkFixture, StampHookSeesTheSourceBeforeQueueing) {
    // The hook writes bytes 8 to 13 of the deciphered record, so it needs at least 14 bytes; the
    // command below has 16.
    link.setStampHook([](Bytes& p, uint32_t addr, uint16_t port) {
        storeLE<uint32_t>(p.data() + 8, addr);
        storeLE<uint16_t>(p.data() + 12, port);
    });
    arrive(command(824156, 3001, 16), 1);
    auto got = link.takeOne();
    ASSERT_TRUE(got);
    EXPECT_EQ(loadLE<uint32_t>(got->data() + 8), kServer);
    EXPECT_EQ(loadLE<uint16_t>(got->data() + 12), 23456);
}

TEST_F(LinkFixture, SendsTheEncipheredRecordAsOneReliableMessage) {
    Bytes rec = command(824156, 10001, 78);
    link.sendCommand(kServer, 23456, rec);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 18u + 84u);
    EXPECT_EQ(loadLE<uint16_t>(sent[0].data() + 12), 84);
    Bytes wire(sent[0].begin() + 18, sent[0].end());
    // The 78-byte record fills 80 bytes after padding, so its length trailer sits at offset 80.
    EXPECT_EQ(loadLE<int32_t>(wire.data() + 80), 78);
    cipher.Decrypt(wire);
    EXPECT_EQ(wire, rec);
    // Nothing has acknowledged the message, so the channel still holds it as pending.
    EXPECT_EQ(link.channel().pendingCount(), 1u);
}

} // namespace
} // namespace vel
