#pragma once
// Registration of a new number: the form's checks, the registration record, 10001 to each
// hall server in turn every 2000 ms, and the 10002 answer. Texts to and from the view are
// UTF-8. Timers as in the hall session: onTick() from the clock, or the two steps.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "net/command_port.h"
#include "proto/records.h"

namespace vel {

struct RegistrationForm {
    std::string nickname;
    std::string password;
    std::string passwordAgain;
    uint16_t headIndex = 0;
    uint16_t sex = 0;       // index in the sex list
    uint16_t age = 0;
    std::string country, province, telephone, mobile, email, messenger, note;
};

class RegistrationView {
public:
    virtual ~RegistrationView() = default;
    virtual void showMessage(const std::string& text) = 0;
    virtual void setRegisterEnabled(bool enabled) {}
    // Registered: after the message, the window closes with OK and the login window takes
    // the new ID and the password typed here.
    virtual void registered(int32_t newUserId, const std::string& password) = 0;
};

class RegistrationSession {
public:
    static constexpr uint32_t kStepMs = 2000;
    static constexpr uint32_t kQueueIntervalMs = 100;
    static constexpr uint16_t kPort = 23456;

    RegistrationSession(CommandPort& port, Clock& clock, RegistrationView& view, std::vector<uint32_t> servers,
                        std::string adapterAddress, std::string loginInfoPath);

    // The register button: checks the form; when it passes, builds the record, disables
    // the button and starts the steps (the first 10001 goes out 2000 ms later).
    bool submit(const RegistrationForm& form);

    void onTick();
    void onRegistrationTick();
    void onQueueTick();
    void dispatch(const std::vector<uint8_t>& packet);

    bool running() const { return running_; }
    const proto::RegistrationRecord& record() const { return record_; }

private:
    CommandPort& port_;
    Clock& clock_;
    RegistrationView& view_;
    std::vector<uint32_t> servers_;
    std::string adapterAddress_;
    std::string loginInfoPath_;
    proto::RegistrationRecord record_;
    std::string password_;
    bool running_ = false;
    size_t count_ = 0;
    uint32_t nextStep_ = 0, nextQueue_ = 0;
    bool queueStarted_ = false;
};

namespace registration_text {
inline constexpr const char* kCaption = "用户注册";
inline constexpr const char* kIncomplete = "资料没有填写完整！";
inline constexpr const char* kMismatch = "两次输入密码不相同！";
inline constexpr const char* kFailed = "注册失败！";
inline constexpr const char* kRemember = "请牢记您的ID：%d";
// Refusals the server can name (any other non-zero result is the plain failure text).
inline constexpr const char* kFailedHourlyLimit = "注册失败！本地址一小时内注册次数过多，请稍后再试。";
inline constexpr const char* kFailedBadRecord = "注册失败！昵称或密码不符合要求。";
} // namespace registration_text


// The text a refused registration shows for the answer's result.
const char* registrationRefusalText(int16_t result);

} // namespace vel
