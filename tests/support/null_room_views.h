/*
 * Lets code that needs a chat sink, room events or phrases run without a user interface: one
 * instance can be passed for all three interfaces, and nothing it is told is recorded.
 */
#pragma once
// The room's chat panel, room events and phrase source in one object that drops every
// call; GetStr answers `phrase` for any number.
#include <cstdint>
#include <string>

#include "room/room_views.h"

namespace vel::test {

class NullRoomViews final : public ChatSink, public RoomEvents, public PhraseSource {
public:
    // Without an argument the phrase is empty.
    explicit NullRoomViews(std::string phrase = {}) : phrase_(std::move(phrase)) {}

    void ShowSystemMsg(int, int, const std::string&) override {}
    void ShowPublicChat(const ChatLineView&) override {}
    void ShowPrivateChat(const ChatLineView&) override {}
    void ShowHtml(const std::string&) override {}
    void ShowPayMsg(int, const std::string&) override {}
    void ShowEnterRoom(const proto::UserRecord&, const proto::RightsRecord&) override {}
    void ShowOutRoom(int32_t, const std::string&) override {}
    void ShowDice(const std::string&, int32_t, int32_t) override {}
    void ShowInterest(int32_t, const std::string&, const std::string&, int32_t, bool) override {}
    void leave(int32_t, const std::string&) override {}
    void attention() override {}
    void enterRoom(int32_t, const std::string&) override {}
    void refreshUserLists() override {}
    void messageBox(const std::string&, const std::string&) override {}
    // The number is ignored, so phrases 1 and 500 read the same; the caller gets its own copy.
    std::string GetStr(int32_t) override { return phrase_; }

private:
    std::string phrase_;
};

} // namespace vel::test
