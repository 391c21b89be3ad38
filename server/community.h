#pragma once
// The whole community behind one address: the command dispatcher of each port, the
// hall, room-entry and room servers, and the operator's commands. Single-threaded: the
// owner (Communityd, a test or a fuzzer) serialises every call.
#include <span>
#include <string>

#include "server/context.h"
#include "server/entry_server.h"
#include "server/hall_server.h"
#include "server/room_server.h"

namespace vel::server {

class Community {
public:
    // once sends unacknowledged datagrams (answers to senders without a session); when
    // empty, they go through outbox.
    Community(ServerConfig config, Store& store, Clock& clock, Outbox outbox, OutboxOnce once = {});

    // One deciphered command received on a local port. Checks the envelope and the
    // length rule of the port's channel, then dispatches; anything else is dropped.
    void handleDatagram(uint16_t localPort, Peer from, std::span<const uint8_t> data);
    // Time-outs (hall sessions, room members, admissions). Call often; it paces itself.
    void onTick();

    // An operator's text line (see AdminServer); returns the reply text, one or more lines.
    // Sets quitRequested() on "quit".
    std::string adminCommand(std::string_view line);
    bool quitRequested() const { return quit_; }

    HallServer& hall() { return hall_; }
    RoomServer& rooms() { return rooms_; }
    Context& context() { return ctx_; }

private:
    Context ctx_;
    RoomServer rooms_;
    HallServer hall_;
    EntryServer entry_;
    bool quit_ = false;
};

} // namespace vel::server
