// When a chat line counts for the tray and the desktop notification.
#include "room/attention.h"

#include <gtest/gtest.h>

namespace vel {
namespace {

constexpr int32_t kMe = 10003;

// Names follow the ids: a sender other than kMe is 小红 and a receiver other than kMe is 大家, even
// when a case gives a real id such as 10005.
ChatLineView line(int32_t from, int32_t to, bool whisper, std::string html) {
    ChatLineView l;
    l.senderId = from;
    l.senderName = from == kMe ? "小明" : "小红";
    l.receiverId = to;
    l.receiverName = to == kMe ? "小明" : "大家";
    l.whisper = whisper;
    l.html = std::move(html);
    return l;
}

TEST(Attention, WhispersAndMentionsCountAndNotifyOnlyWhileTheWindowIsInactive) {
    struct Case {
        const char* name;
        ChatLineView line;
        bool active;
        AttentionSettings settings;
        bool notify;
        int unread;
        const char* title;
    };
    // The first field governs the unread count and blinking, the second the desktop notification;
    // the two "off" cases below show that either works without the other.
    const AttentionSettings on{}, noNotify{true, false}, noTray{false, true};
    // Only a whisper addressed to kMe raises the unread count. A line that merely names 小明, even a
    // whisper to 10005, notifies with the mention title and leaves the count at 0. Own lines are
    // ignored, and a name inside a tag does not match because tags are not visible text.
    const Case cases[] = {
        {"whisper to me", line(10004, kMe, true, "在吗"), false, on, true, 1, "小红 对您悄悄说（欢乐大厅）"},
        {"whisper, window active", line(10004, kMe, true, "在吗"), true, on, false, 0, ""},
        {"whisper, notifications off", line(10004, kMe, true, "在吗"), false, noNotify, false, 1, ""},
        {"whisper, tray off", line(10004, kMe, true, "在吗"), false, noTray, true, 0, "小红 对您悄悄说（欢乐大厅）"},
        {"public line naming me", line(10004, 0, false, "<b>小明</b>来唱歌"), false, on, true, 0,
         "小红 提到了您（欢乐大厅）"},
        {"public line to me, no name", line(10004, kMe, false, "你好"), false, on, false, 0, ""},
        {"someone else's whisper", line(10004, 10005, true, "小明在吗"), false, on, true, 0, "小红 提到了您（欢乐大厅）"},
        {"my own whisper naming me", line(kMe, 10004, true, "我是小明"), false, on, false, 0, ""},
        {"name only inside a tag", line(10004, 0, false, "<font face=\"小明\">hi</font>"), false, on, false, 0, ""},
    };
    // Each case gets a new tracker, because unread whispers accumulate and would leak into the
    // next expectation.
    for (const auto& c : cases) {
        AttentionTracker t;
        const auto n = t.onLine(c.line, "欢乐大厅", kMe, "小明", c.active, c.settings);
        EXPECT_EQ(n.notify, c.notify) << c.name;
        EXPECT_EQ(n.title, c.title) << c.name;
        EXPECT_EQ(t.unreadWhispers(), c.unread) << c.name;
        EXPECT_EQ(t.blinking(), c.unread > 0) << c.name;
    }
    // Counts add up until the window is activated.
    AttentionTracker t;
    for (int i = 0; i < 3; ++i) t.onLine(line(10004, kMe, true, "x"), "", kMe, "小明", false, on);
    EXPECT_EQ(t.unreadWhispers(), 3);
    t.windowActivated();
    EXPECT_EQ(t.unreadWhispers(), 0);
    EXPECT_FALSE(t.blinking());
}

TEST(Attention, NotificationTextIsThePlainVisibleTextCutAtCharacters) {
    struct Case {
        const char* html;
        size_t max;
        const char* text;
    };
    // The limit counts characters, not bytes: six characters with a limit of 4 give four plus the
    // ellipsis, which comes on top of the limit. Runs of breaks and spaces collapse to one space,
    // an unclosed tag swallows the rest, and unknown entities stay as typed.
    const Case cases[] = {
        {"<b>你好</b>&nbsp;&lt;朋友&gt; &amp; <i>ok</i>", 80, "你好 <朋友> & ok"},
        {"line<br>two\n\n three", 80, "line two three"},
        {"一二三四五六", 4, "一二三四…"},
        {"abc<script", 80, "abc"},
        {"&unknown; &", 80, "&unknown; &"},
    };
    for (const auto& c : cases) EXPECT_EQ(visibleText(c.html, c.max), c.text) << c.html;
    // Case is ignored when matching the name.
    EXPECT_TRUE(mentions("hello BOB!", "bob"));
    EXPECT_FALSE(mentions("a b c", "a")); // one-character names would match everything
    EXPECT_FALSE(mentions("anything", ""));
}

} // namespace
} // namespace vel
