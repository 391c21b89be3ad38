// Golden byte vectors written from the record tables (offsets and widths), independent
// of the field lists, plus the carrying of unnamed bytes and hostile counts.
#include <gtest/gtest.h>

#include <cstring>

#include "proto/all.h"

namespace vel::proto {
namespace {

// Expected-bytes builder: little-endian numbers and length-prefixed texts at offsets.
struct Want {
    // Starts as n zero bytes, so a comparison with b also demands zero wherever a test sets
    // nothing.
    explicit Want(size_t n) : b(n, 0) {}
    // Writes the low width bytes of v, lowest first; at throws if one falls past the end. A
    // negative number arrives here in two's complement, so i16 of -2 becomes FE FF.
    Want& u(size_t off, uint64_t v, size_t width) {
        for (size_t i = 0; i < width; ++i) b.at(off + i) = uint8_t(v >> (8 * i));
        return *this;
    }
    Want& i32(size_t off, int64_t v) { return u(off, uint64_t(v), 4); }
    Want& i16(size_t off, int64_t v) { return u(off, uint64_t(v), 2); }
    Want& u8(size_t off, uint8_t v) { return u(off, v, 1); }
    // A length byte, then the text; the rest of the field stays zero. Just the length byte and the
    // first text byte are range-checked, so the caller must size the buffer for the whole text.
    // Even an empty text needs one byte after its length.
    Want& txt(size_t off, std::string_view s) {
        b.at(off) = uint8_t(s.size());
        std::memcpy(&b.at(off + 1), s.data(), s.size());
        return *this;
    }
    Want& env(int32_t code) { return i32(0, kMagic).i32(4, code); }
    Bytes b;
};

TEST(Golden, ServerInformationRequestIs78Bytes) {
    ServerInfoRequest r;
    r.sessionValue = 0x01020304;
    r.userId = 12345;
    // The head covers the first 16 bytes; the other 62 must be zero because the request leaves its
    // remaining fields unset.
    Bytes expect(78, 0);
    const uint8_t head[] = {0x5C, 0x93, 0x0C, 0x00, 0x18, 0x27, 0x00, 0x00,
                            0x04, 0x03, 0x02, 0x01, 0x39, 0x30, 0x00, 0x00};
    std::memcpy(expect.data(), head, sizeof head);
    EXPECT_EQ(r.encode(), expect);
}

TEST(Golden, SignInRequest) {
    SignInRequest r;
    r.nonce = 9876543;
    r.userId = 1001;
    r.password = "0c9669ec677a29edba9daea8a68227df";
    r.adapterAddress = "00E04C123456";
    Want w(78);
    // The password takes its length byte at 16 and 32 characters up to 48, so the adapter address
    // starts right after it at 49.
    w.env(11000).i32(8, 9876543).i32(12, 1001).txt(16, r.password).txt(49, r.adapterAddress);
    EXPECT_EQ(r.encode(), w.b);
    // The GBK bytes of a text longer than its field are cut to the field.
    r.password = std::string(40, 'x');
    EXPECT_EQ(SignInRequest::decode(r.encode())->password, std::string(32, 'x'));
}

TEST(Golden, ChatLineFromTheClient) {
    ChatSend c;
    c.header = {{5, 6, 7}, 8, 9};
    c.receiverId = 0;
    c.time = "9:05:01";
    c.whisper = 1;
    c.font = {"Arial", 12, 0xFF, 0x05};
    c.message = "\xC4\xE3\xBA\xC3";  // GBK "你好"
    // The fixed part is 75 bytes, with the message length as an int32 at 71; the four GBK bytes
    // bring it to 79.
    Want w(79);
    w.env(19012).i32(8, 5).i32(12, 6).i32(16, 7).i32(20, 8).i16(24, 9);
    w.i32(26, 0).txt(30, "9:05:01").u8(39, 1).txt(46, "Arial").i32(62, 12).i32(66, 0xFF).u8(70, 5);
    w.i32(71, 4);
    std::memcpy(&w.b[75], c.message.data(), 4);
    EXPECT_EQ(c.encode(), w.b);

    // A length above 1000 or past the end is refused.
    Bytes big = w.b;
    // Claims five bytes where four follow.
    storeLE<int32_t>(&big[71], 5);
    EXPECT_FALSE(ChatSend::decode(big));
    c.message.assign(1001, 'a');
    // The encoder cuts the 1001 bytes to 1000 instead of failing, so the oversized packet below
    // has to be built by hand.
    EXPECT_EQ(c.encode().size(), 75u + 1000u);
    Bytes over = c.encode();
    storeLE<int32_t>(&over[71], 1001);
    // With this byte the claimed 1001 are really present, so the refusal comes from the limit and
    // not from the packet's end.
    over.push_back('a');
    EXPECT_FALSE(ChatSend::decode(over));
}

TEST(Golden, ServerChatLineAndWhisperShareFieldsFourBytesApart) {
    // The message length sits at 57 and the text at 61, hence 61 + 3 bytes.
    Want w(61 + 3);
    w.env(9013).i32(8, 77).i32(16, 88).txt(20, "12:00:00").u8(29, 1).u8(30, 1).u8(31, 3)
        .txt(32, "SimSun").i32(48, 10).i32(52, 0x00FF00).u8(56, 2).i32(57, 3);
    std::memcpy(&w.b[61], "abc", 3);
    auto line = ChatLine::decode(w.b);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->senderId, 77);
    EXPECT_EQ(line->receiverId, 88);
    EXPECT_EQ(line->time, "12:00:00");
    EXPECT_EQ(line->passed, 3);
    EXPECT_EQ(line->font, (ChatFont{"SimSun", 10, 0x00FF00, 2}));
    EXPECT_EQ(line->message, "abc");

    WhisperLine wl;
    wl.senderId = 77;
    wl.receiverId = 88;
    wl.font = line->font;
    wl.message = "abc";
    Bytes b = wl.encode();
    // The whisper's text starts at 65, four bytes later than in the chat line: 65 + 3 = 68. The
    // sender is the exception to that shift, at 16 here against 8 there.
    EXPECT_EQ(b.size(), 68u);
    EXPECT_EQ(loadLE<int32_t>(&b[16]), 77);
    EXPECT_EQ(loadLE<int32_t>(&b[20]), 88);
    // The font name's length byte is at 36, so its first letter is at 37.
    EXPECT_EQ(b[37], 'S');
    EXPECT_EQ(loadLE<int32_t>(&b[52]), 10);
    EXPECT_EQ(loadLE<int32_t>(&b[61]), 3);
    EXPECT_EQ(b[65], 'a');
}

TEST(Golden, UserRecordInMemberEntered) {
    MemberEntered m;
    m.userId = 4242;
    UserRecord& u = m.user;
    u.userId = 4242;
    u.nickname = "nick";
    u.headIndex = 3;
    u.levelKind = 15;
    u.level = {0x11, "VIP", 0xFF0000, 7};
    u.roleKind = 13;
    u.role = {13, "admin", 0x00FF, -2};
    u.micKind = 1;
    u.micTimeLimit = -1;
    u.hidden = 1;
    u.sealId = 9;
    u.sealExpiry = 1.5;
    Want w(177);
    w.env(8041).i32(8, 4242);
    // The user record starts here; the offsets added to o below are relative to the record, not
    // the packet.
    const size_t o = 20;
    w.i32(o + 0, 4242).txt(o + 8, "nick").i32(o + 39, 3).u8(o + 58, 15);
    // Level and role have the same layout 35 bytes apart: number at 59 and 94, name at 63 and 98,
    // colour at 85 and 120, and a 16-bit value at 89 and 124.
    w.i32(o + 59, 0x11).txt(o + 63, "VIP").i32(o + 85, 0xFF0000).i16(o + 89, 7);
    w.u8(o + 93, 13).i32(o + 94, 13).txt(o + 98, "admin").i32(o + 120, 0xFF).i16(o + 124, -2);
    w.u8(o + 128, 1).i32(o + 133, -1).u8(o + 137, 1).i32(o + 139, 9);
    // The bit pattern of the double 1.5, written as a number so that the test does not rely on the
    // codec's own handling of doubles.
    w.u(o + 143, 0x3FF8000000000000ull, 8);
    EXPECT_EQ(m.encode(), w.b);
    auto back = MemberEntered::decode(w.b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(Golden, RoomInformationAndConnectionRecordsInTheEntryAnswer) {
    Want w(2210);
    w.env(20011).i32(12, 501).txt(20, "");
    // The connection record starts at 71 and runs up to the room information at 952. Within it the
    // level rights start at 93 and the role rights at 496; both use the offsets of RightsRecord,
    // where the kick set begins at 130.
    w.i32(71 + 0, 4242).i32(71 + 4, 0x5555).txt(71 + 8, "me").u8(71 + 58, 16);
    w.u8(71 + 93 + 1, 1);          // level rights: publish the notice
    w.u8(71 + 496 + 130, 0x01);    // role rights: kick set {0}
    w.u8(71 + 864, 6).u8(71 + 874, 1);
    const size_t ri = 952;
    w.i32(ri, 501).txt(ri + 4, "room").i16(ri + 94, 2).txt(ri + 96, "notice").i16(ri + 598, 3);
    // The advertisement addresses are 101 bytes apart, so entry 3 is at 717 + 303 = 1020 within
    // the record.
    w.i32(ri + 646, 0b1101).txt(ri + 717 + 101 * 3, "http://x").i32(ri + 1121, 5);
    w.txt(ri + 1134, "color:red").u(ri + 1240, 0x0100007F, 4).i16(ri + 1244, 20022);
    w.i32(2204, 0x0200007F).i16(2208, 20011);
    // Bytes no field names are carried unchanged.
    w.u8(ri + 610, 0xAB).u8(ri + 1237, 0xCD).u8(71 + 100 - 8, 0); // (inside rights: named)
    // The last byte of the connection record, 951 in the packet. No expectation below reads it by
    // name; the comparison of the re-encoded packet is what covers it.
    w.u8(71 + 880, 0xEE);

    auto a = RoomEntryAnswer::decode(w.b);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->roomId, 501);
    EXPECT_EQ(a->connection.loginKey, 0x5555);
    EXPECT_EQ(a->connection.levelRights.publishNotice, 1);
    EXPECT_EQ(a->connection.roleRights.kick[0], 1);
    EXPECT_EQ(a->connection.micKind, 6);
    EXPECT_EQ(a->info.portSelector, 2);
    EXPECT_EQ(a->info.adAddresses[3], "http://x");
    EXPECT_EQ(a->info.welcomeStyle, "color:red");
    EXPECT_EQ(a->info.serverPort, 20022);
    EXPECT_EQ(a->entryPort, 20011);
    EXPECT_EQ(a->encode(), w.b);

    // The room information record alone, as 8013 and 80003 carry it.
    Bytes rec(w.b.begin() + ri, w.b.begin() + ri + 1246);
    auto info = RoomInfo::decode(rec);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->opaque[610], 0xAB);
    EXPECT_EQ(info->opaque[1237], 0xCD);
    // In the packet this byte is 4, the length of "room". It belongs to the name field, so the
    // opaque copy must hold zero there.
    EXPECT_EQ(info->opaque[4], 0);  // named bytes are not duplicated
    RoomInfoChanged changed;
    changed.info = *info;
    Bytes c = changed.encode();
    // 16 bytes come before the 1246-byte record.
    ASSERT_EQ(c.size(), 1262u);
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), c.begin() + 16));
}

TEST(Golden, SignInAnswerWithFilterText) {
    SignInAnswer s;
    s.mediaSession = 31;
    s.hallPage = "http://hall/";
    s.user.userId = 1001;
    s.user.password = "pw";
    s.user.nickname = "nick";
    s.user.hidden = 1;
    s.user.maxRooms = 3;
    s.user.sessionValue = 0x1234;
    s.user.keepAliveA = -5;
    s.user.keepAliveB = 0xBEEF;
    s.filterText = "bad|words";
    Want w(792 + 9);
    w.env(11001).txt(8, "").i32(73, 31).txt(77, "http://hall/");
    // Start of the user record within the answer; the filter length at 784 and the text at 792 are
    // packet offsets again.
    const size_t u = 279;
    w.i32(u, 1001).txt(u + 4, "pw").txt(u + 70, "nick").u8(u + 413, 1).i32(u + 478, 3);
    w.i32(u + 489, 0x1234).i32(u + 493, -5).i16(u + 497, 0xBEEF);
    w.i32(784, 9);
    std::memcpy(&w.b[792], "bad|words", 9);
    EXPECT_EQ(s.encode(), w.b);
    // A filter length beyond the packet is refused rather than read.
    Bytes lying = w.b;
    storeLE<int32_t>(&lying[784], 0x7FFFFFFF);
    EXPECT_FALSE(SignInAnswer::decode(lying));
    // Negative lengths need their own refusal: converted to an unsigned size, -1 would become a
    // huge number.
    storeLE<int32_t>(&lying[784], -1);
    EXPECT_FALSE(SignInAnswer::decode(lying));
}

TEST(Golden, ListCountsAreCheckedBeforeReading) {
    // Join answer: ticket at 20/24, count at 26, runway entries from 34.
    JoinAnswer j;
    j.ticketFirst = 0x0A0B0C0D;
    j.ticketSecond = 0x0E0F;
    RunwayEntry e;
    e.giverId = 1;
    e.giverName = "g";
    e.receiverId = 2;
    e.giftId = 70;
    e.count = 99;
    e.givenAt = 1.5;
    e.message = "m";
    e.anonymous = 1;
    e.roomId = 501;
    j.runway = {e};
    // One runway entry takes 152 bytes after the 34-byte fixed part.
    Want w(34 + 152);
    w.env(20111).i32(20, 0x0A0B0C0D).i16(24, 0x0E0F).i32(26, 1);
    w.i32(34, 1).txt(38, "g").i32(70, 2).i32(106, 70).i32(110, 99).u(130, 0x3FF8000000000000ull, 8);
    w.txt(140, "m").u8(181, 1).i32(182, 501);
    EXPECT_EQ(j.encode(), w.b);

    struct Case { int32_t count; bool ok; };
    // The packet keeps its one entry throughout. Count 0 passes with those 152 bytes left over,
    // while 2 would need 304. The extreme counts catch a size check done in 32 bits: 0x80000000 *
    // 152 wraps to 0 there and would seem to fit.
    for (auto [count, ok] : {Case{1, true}, Case{0, true}, Case{2, false}, Case{-1, false},
                             Case{0x7FFFFFFF, false}, Case{int32_t(0x80000000), false}}) {
        Bytes b = w.b;
        storeLE<int32_t>(&b[26], count);
        EXPECT_EQ(JoinAnswer::decode(b).has_value(), ok) << count;
    }

    // Runway update: N + 1 entries, N = -1 for none.
    Want r(20);
    r.env(8002).i32(16, -1);
    auto none = RunwayUpdate::decode(r.b);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->entries.empty());
    // By the N + 1 rule -2 would mean minus one entry, so it is refused, whereas -1 is the valid
    // empty list.
    r.i32(16, -2);
    EXPECT_FALSE(RunwayUpdate::decode(r.b));

    // Microphone queue: user IDs in order.
    MicQueueList q;
    q.userIds = {7, 8, 9};
    Want wq(32);
    // The count at 16 is the plain number of IDs here, without the runway update's offset of one:
    // 20 + 3 * 4 = 32 bytes.
    wq.env(8011).i32(16, 3).i32(20, 7).i32(24, 8).i32(28, 9);
    EXPECT_EQ(q.encode(), wq.b);
}

TEST(Golden, RestartNoticeReasonIsALengthByteAndItsBytes) {
    RestartNotice n;
    n.reason = "upgrade";
    Want w(24);
    w.env(8005).txt(16, "upgrade");
    EXPECT_EQ(n.encode(), w.b);
    Bytes lying = w.b;
    // The text starts at 17, so eight bytes would end at 25 in a 24-byte packet.
    lying[16] = 8;  // one byte more than present
    EXPECT_FALSE(RestartNotice::decode(lying));
}

TEST(Golden, RightsRecordOffsets) {
    RightsRecord r;
    r.editSettings = 1;
    r.manageAdmins[0] = 0x01;
    // In these sets, byte i and bit b stand for kind 8 * i + b: here 8 * 1 + 7 = 15. The set
    // starts at 130, which puts this byte at 131.
    r.kick[1] = 0x80;        // kind 15
    r.arrangeQueue = 1;
    // The last bit of a 32-byte set, 31 * 8 + 7 = 255; with the set starting at 260, the byte is
    // at 291.
    r.mute[31] = 0x80;       // kind 255
    r.seeHidden[2] = 0x01;   // kind 16
    r.value357 = -7;
    r.micKinds = 0b1000010;
    r.flags364 = {1, 2, 3, 4};
    Want w(368);
    w.u8(0, 1).u8(2, 1).u8(131, 0x80).u8(258, 1).u8(291, 0x80).u8(295, 1).i32(357, -7);
    w.u8(361, 0b1000010).u8(364, 1).u8(365, 2).u8(366, 3).u8(367, 4);
    EXPECT_EQ(r.encode(), w.b);
}

} // namespace
} // namespace vel::proto
