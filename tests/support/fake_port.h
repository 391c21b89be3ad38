#pragma once
// The recording CommandPort of the session tests and fuzzers: every record sent is kept with
// its address and port, and the dispatch tick takes received commands from `inbox`.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "net/command_port.h"

namespace vel::test {

struct SentCommand {
    uint32_t addr = 0;
    uint16_t port = 0;
    std::vector<uint8_t> bytes;
    int32_t code() const { return bytes.size() >= 8 ? loadLE<int32_t>(bytes.data() + 4) : -1; }
};

class FakePort final : public CommandPort {
public:
    using Sent = SentCommand;

    void send(uint32_t addr, uint16_t port, std::span<const uint8_t> record) override {
        sent.push_back({addr, port, std::vector<uint8_t>(record.begin(), record.end())});
    }
    std::optional<std::vector<uint8_t>> takeOne() override {
        if (inbox.empty()) return std::nullopt;
        auto p = std::move(inbox.front());
        inbox.pop_front();
        return p;
    }
    void setActive(bool on) override { active = on; }
    uint64_t heardCount() override { return heard; }

    std::vector<SentCommand> withCode(int32_t code) const {
        std::vector<SentCommand> out;
        for (const auto& s : sent)
            if (s.code() == code) out.push_back(s);
        return out;
    }
    int count(int32_t code) const {
        int n = 0;
        for (const auto& s : sent) n += s.code() == code;
        return n;
    }
    const SentCommand* last(int32_t code) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->code() == code) return &*it;
        return nullptr;
    }

    std::vector<SentCommand> sent;
    std::deque<std::vector<uint8_t>> inbox;
    bool active = false;
    uint64_t heard = 0; // raise it to stand for an acknowledgement or a message heard
};

} // namespace vel::test
