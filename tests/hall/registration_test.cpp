/*
 * Drives a registration session with a fake clock, a fake port and a recording view, so that
 * retries, timeouts and answers can be checked without a network or real waiting. A test calls
 * submit(), which checks the form, and then run(), whose ticks make the session send requests and
 * take answers from the port's inbox. What the session tells the view ends up in one list of
 * strings, so comparing that list checks the order of the calls as well as their content.
 */
#include "hall/registration.h"

#include <gtest/gtest.h>

#include "core/gbk.h"
#include "fakes.h"
#include "hall/login.h"
#include "proto/hall.h"

namespace vel {
namespace {

using test::FakePort;
using test::TempDir;
namespace code = proto::code;

class RecordingRegView final : public RegistrationView {
public:
    void showMessage(const std::string& t) override { events.push_back("message:" + t); }
    void setRegisterEnabled(bool e) override { events.push_back(e ? "enabled" : "disabled"); }
    void registered(int32_t id, const std::string& pwd) override {
        events.push_back("registered:" + std::to_string(id) + "|" + pwd);
    }
    // Hands over the events and leaves the list empty, so the next check sees only what happened
    // since this one.
    std::vector<std::string> take() { return std::exchange(events, {}); }
    std::vector<std::string> events;
};

const uint32_t kS1 = test::loopback(33, 0, 1), kS2 = test::loopback(33, 0, 2);

// reg is declared last because it is built from the clock, port, view and folder above it. The
// clock starts at 500, not 0, so the delays have to be counted from submit().
struct RegFixture : ::testing::Test {
    TempDir app;
    FakeClock clock{500};
    FakePort port;
    RecordingRegView view;
    RegistrationSession reg{port, clock, view, {kS1, kS2}, "A1B2C3D4E5F6", app.file("LoginInfo.dat")};

    // A form that passes the checks; a test that needs a bad one changes fields of this copy.
    static RegistrationForm form() {
        RegistrationForm f;
        f.nickname = "歌手";
        f.password = f.passwordAgain = "pw1";
        f.headIndex = 3;
        f.sex = 1;
        f.age = 20;
        f.country = "中国";
        f.note = "hi";
        return f;
    }
    // Moves the clock before each tick, so the tick sees the new time. Time goes in steps of 100
    // ms and a remainder is rounded up: run(250) makes three ticks and advances 300 ms.
    void run(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 100) {
            clock.advance(100);
            reg.onTick();
        }
    }
    // A plain 586-byte answer: magic at 0, message code at 4, the new ID at 20 and the result in
    // the last two bytes, with zeros elsewhere.
    static std::vector<uint8_t> answer(int32_t id, int16_t result) {
        std::vector<uint8_t> p(586, 0);
        storeLE<int32_t>(p.data(), proto::kMagic);
        storeLE<int32_t>(p.data() + 4, code::kRegistrationAnswer);
        storeLE<int32_t>(p.data() + 20, id);
        storeLE<int16_t>(p.data() + 584, result);
        return p;
    }
};

TEST_F(RegFixture, FormChecks) {
    struct Case {
        std::string nick, pwd, again, message;
    } cases[] = {
        {"", "a", "a", "message:资料没有填写完整！"},
        {"n", " ", "a", "message:资料没有填写完整！"},
        {"n", "a", "", "message:资料没有填写完整！"},
        {"n", "a", "b", "message:两次输入密码不相同！"},
    };
    for (const auto& c : cases) {
        RegistrationForm f = form();
        f.nickname = c.nick;
        f.password = c.pwd;
        f.passwordAgain = c.again;
        EXPECT_FALSE(reg.submit(f));
        EXPECT_EQ(view.take(), (std::vector<std::string>{c.message})) << c.nick << "/" << c.pwd << "/" << c.again;
    }
    // Ten seconds of ticks without a packet show that a refused form starts no sending.
    run(10000);
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(RegFixture, OneServerEveryTwoSecondsThenFailure) {
    ASSERT_TRUE(reg.submit(form()));
    EXPECT_EQ(view.take(), (std::vector<std::string>{"disabled"}));
    std::vector<std::pair<uint32_t, uint32_t>> sends; // (ms after submit, server)
    for (uint32_t t = 100; t <= 8000; t += 100) {
        run(100);
        // Each pass is one 100 ms tick and the sent list is emptied after it, so t is the time of
        // the send after submit().
        for (const auto& s : port.sent) sends.push_back({t, s.addr});
        port.sent.clear();
        // The second server is asked at 4000 and must still be given time to answer, so no failure
        // may be shown by 5900.
        if (t == 5900) {
            EXPECT_TRUE(view.events.empty());
        }
    }
    EXPECT_EQ(sends, (std::vector<std::pair<uint32_t, uint32_t>>{{2000, kS1}, {4000, kS2}}));
    // On a timeout the button is enabled before the message; when a server refuses, the message
    // comes first.
    EXPECT_EQ(view.take(), (std::vector<std::string>{"enabled", "message:注册失败！"}));
    EXPECT_FALSE(reg.running());
}

TEST_F(RegFixture, RequestCarriesTheRecord) {
    ASSERT_TRUE(reg.submit(form()));
    run(2000);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0].port, 23456);
    auto req = proto::RegistrationRequest::decode(port.sent[0].bytes);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->record.nickname, gbk("歌手"));
    // The request carries the digest of the password, not the typed text.
    EXPECT_EQ(req->record.password, passwordDigest("pw1"));
    EXPECT_EQ(req->record.adapterAddress, "A1B2C3D4E5F6");
    EXPECT_EQ(req->record.country, gbk("中国"));
    EXPECT_EQ(std::tie(req->record.headIndex, req->record.sex, req->record.age),
              std::make_tuple(uint16_t(3), uint16_t(1), uint16_t(20)));
}

TEST_F(RegFixture, RefusalsShowTheReasonTheServerGave) {
    struct Case {
        int16_t result;
        const char* text;
    } cases[] = {
        {registration_result::kHourlyLimit, "message:注册失败！本地址一小时内注册次数过多，请稍后再试。"},
        {registration_result::kBadRecord, "message:注册失败！昵称或密码不符合要求。"},
        {registration_result::kError, "message:注册失败！"},
        {7, "message:注册失败！"},
    };
    for (const Case& c : cases) {
        // The same session is used for each row, so this also shows that a refusal leaves it ready
        // for another submit().
        ASSERT_TRUE(reg.submit(form()));
        run(2000);
        // Drops the "disabled" event from submit(), leaving just what the answer causes.
        view.take();
        port.inbox.push_back(answer(0, c.result));
        run(100);
        EXPECT_EQ(view.take(), (std::vector<std::string>{c.text, "enabled"})) << c.result;
    }
}

TEST_F(RegFixture, Answers) {
    ASSERT_TRUE(reg.submit(form()));
    run(2000);
    view.take();
    port.inbox.push_back(answer(0, 1));
    run(100);
    EXPECT_EQ(view.take(), (std::vector<std::string>{"message:注册失败！", "enabled"}));
    EXPECT_FALSE(reg.running());
    run(10000);
    EXPECT_EQ(port.sent.size(), 1u); // the steps stopped with the answer

    ASSERT_TRUE(reg.submit(form()));
    view.take();
    auto shortAnswer = answer(1, 0);
    // One byte short, 585 instead of 586, which cuts the result field in half. Had it been taken,
    // ID 1 would have been registered instead of 123456.
    shortAnswer.pop_back();
    port.inbox.push_back(shortAnswer); // dropped
    port.inbox.push_back(answer(123456, 0));
    // Only 200 ms after submit(), before the first request is due at 2000, and the answer is still
    // accepted.
    run(200);
    // Success sends no "enabled" event, and the view receives the password as typed, not its
    // digest.
    EXPECT_EQ(view.take(), (std::vector<std::string>{"message:请牢记您的ID：123456", "registered:123456|pw1"}));
    // The new ID also goes into the recent list, in the file whose path the session was given.
    EXPECT_EQ(readRecentIds(app.file("LoginInfo.dat")), (std::vector<int32_t>{123456}));
}

} // namespace
} // namespace vel
