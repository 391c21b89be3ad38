// The room among the member's favourites: the request and its answer as system lines.
#include "proto/room.h"
#include "room/rights.h"
#include "room/room_session.h"

namespace vel {

void RoomSession::CollectRoom() {
    if (conn_.levelKind == kLevelTourist) {
        sys(1, kPrivateScreen, "游客不能收藏房间！");
        return;
    }
    proto::CollectRoom cmd;
    cmd.header = header();
    SendCommand(cmd.encode());
}

void RoomSession::onRoomCollected(std::span<const uint8_t> p) {
    auto m = proto::RoomCollected::decode(p);
    if (!m) return;
    sys(1, kPrivateScreen, "收藏" + std::to_string(m->roomId) + (m->result == 0 ? "房间成功！" : "房间失败！"));
}

} // namespace vel
