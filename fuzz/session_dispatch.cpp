// links: room_hall room_room room_proto room_net room_core room_test_support
// The client's hall and room dispatchers fed with arbitrary server commands. The first
// byte picks the session; the rest is a sequence of packets, each behind a 2-byte length.
// A session must drop what does not fit its layout and never read outside a packet.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/client_config.h"
#include "core/clock.h"
#include "hall/hall_session.h"
#include "net/command_port.h"
#include "room/room_session.h"
#include "support/fake_port.h"
#include "support/null_hall_view.h"
#include "support/null_room_views.h"

namespace {

using namespace vel;

// The application folder: the hall writes recent IDs and per-user settings there.
TvelChatCFG& config() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/fuzz-session-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    static TvelChatCFG cfg(dir, ChatCfgOptions{"", dir + "/keys"});
    return cfg;
}

std::vector<std::vector<uint8_t>> split(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> packets;
    size_t pos = 0;
    while (pos + 2 <= size && packets.size() < 64) {
        size_t len = data[pos] | size_t{data[pos + 1]} << 8;
        pos += 2;
        len = std::min(len, size - pos);
        packets.emplace_back(data + pos, data + pos + len);
        pos += len;
    }
    return packets;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    FakeClock clock;
    test::FakePort port;  // nothing is ever queued: the fuzzer feeds the dispatcher directly
    auto packets = split(data + 1, size - 1);
    if (data[0] & 1) {
        test::NullHallView view;
        HallSetup setup;
        setup.servers = {0x0100007F};
        setup.localNow = [] { return DelphiTime{45000.5}; };
        proto::SignedInUser user;
        user.userId = 10003;
        HallSession hall(port, clock, view, config(), setup, user);
        hall.start();
        for (const auto& p : packets) {
            hall.dispatch(p);
            clock.advance(1000);
        }
    } else {
        test::NullRoomViews views("phrase");
        RoomContext castle;
        RoomSession room(config(), port, clock, views, views, castle, views);
        proto::RoomConnection connection;
        connection.userId = 10003;
        connection.levelKind = static_cast<uint8_t>(data[0] & 2 ? 15 : 16);
        proto::RoomInfo info;
        info.roomId = 1001;
        info.portSelector = 1;
        info.chatPermissions = 0b1101;
        room.Start(connection, info);
        for (const auto& p : packets) {
            room.Dispatch(p);
            clock.advance(30);
        }
        room.Close();
    }
    return 0;
}
