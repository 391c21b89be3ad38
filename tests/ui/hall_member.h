#pragma once
// A member signed in on the hall without any window: the hall session over a real channel,
// recording the rooms the entry server admits him to. The GUI tests build their members on it.
#include <memory>
#include <string>
#include <vector>

#include "core/client_config.h"
#include "core/clock.h"
#include "core/codecs.h"
#include "hall/hall_session.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "net/tea.h"
#include "support/null_hall_view.h"

namespace vel::test {

inline ChatCfgOptions noServerList() {
    ChatCfgOptions o;
    o.serverLibrary.clear();
    return o;
}

// Answers no question and keeps every admission.
struct EntryView final : NullHallView {
    void openRoom(const AdmittedRoom& room) override { admitted.push_back(room); }
    std::vector<AdmittedRoom> admitted;
};

struct HallMember {
    HallMember(uint32_t server, int32_t id, const char* password, const std::string& appDir)
        : cfg(appDir, noServerList()), hallLink(cipher, clock), hallPort(hallLink) {
        cfg.load();
        hallLink.setStampHook(&HallSession::stampSourceAddress);
        hallLink.channel().setActive(true);
        HallSetup setup;
        setup.servers = {server};
        setup.adapterAddress = "00163E5A1B2C";
        proto::SignedInUser user;
        user.userId = id;
        user.password = md5Hex(password);
        hall = std::make_unique<HallSession>(hallPort, clock, view, cfg, std::move(setup), std::move(user));
        hall->start();
    }
    HallMember(const HallMember&) = delete;
    HallMember& operator=(const HallMember&) = delete;

    SystemClock clock;
    TEncrypt cipher;
    TvelChatCFG cfg;
    CommandLink hallLink;
    CommandLinkPort hallPort;
    EntryView view;
    std::unique_ptr<HallSession> hall;
};

} // namespace vel::test
