#pragma once
// A hall view that answers no question: no room is open and every call is dropped.
// Derive to keep what a test wants to see (the class is not final for that).
#include <cstdint>
#include <string>

#include "hall/hall_session.h"

namespace vel::test {

class NullHallView : public HallView {
public:
    void showMessage(const std::string&, const std::string&) override {}
    void showMessageThenRestart(const std::string&, const std::string&) override {}
    void signInLost(const std::string&) override {}
    bool isRoomOpen(int32_t) override { return false; }
    int openRoomCount() override { return 0; }
    void askLeaveCurrentRoom(int32_t, const std::string&) override {}
    void askRoomPassword(int32_t) override {}
    void openRoom(const AdmittedRoom&) override {}
};

} // namespace vel::test
