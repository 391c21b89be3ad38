// Chat lines, the room's chat rules, room notices, announcements, fun words and dice.
#include "core/gbk.h"
#include "core/text.h"
#include "room/rights.h"
#include "room/room_session.h"
#include "room/room_text.h"

namespace vel {

namespace code = proto::code;

namespace {

FontSpec fontFromWire(const proto::ChatFont& f) {
    return {gbkToUtf8(f.name), f.size, f.colour, f.styles};
}

// Whole seconds still to wait, as the refusal texts count them.
std::string secondsLeft(uint32_t limitSeconds, uint32_t elapsedMs) {
    // Drops the started second: limit 2 and 1500 ms elapsed give 2 - 1 = 1, while 900 ms still
    // give 2. The signed 64-bit types keep the subtraction from wrapping.
    return std::to_string(int64_t(limitSeconds) - int64_t(elapsedMs / 1000));
}

} // namespace

// Checks run in order: receiver present, mute, the room's permission bits, then the interval. A
// refusal returns before the line is shown, sent or recorded. A passed line is shown locally first
// and then sent, since onChatLine ignores the member's own lines coming back.
void RoomSession::SendChatLine(int32_t receiverId, bool whisper, std::string_view html,
                               const FontSpec& font, bool autoReply) {
    const proto::UserRecord* receiver = users_.FindUser(receiverId);
    if (!receiver) {
        sys(2, kPrivateScreen, "此人已不在房间！");
        return;
    }
    if (conn_.muted) {
        sys(3, kPrivateScreen, "您已被禁言，不能发送聊天消息！");
        return;
    }
    // Bits 0 and 1 allow registered members public chat and whispers, bits 2 and 3 the same for
    // tourists. The value 5 (binary 0101) thus lets both groups speak publicly and neither
    // whisper.
    const int32_t bits = info_.chatPermissions;
    if (conn_.levelKind == kLevelRegistered && conn_.roleKind == 0) {
        if (!whisper && !isBitSet(uint32_t(bits), 0)) {
            sys(3, kPrivateScreen, "本房间不允许注册用户公聊！您所发送的信息未发出！");
            return;
        }
        if (whisper && !isBitSet(uint32_t(bits), 1)) {
            sys(3, kPrivateScreen, "本房间不允许注册用户私聊！您所发送的信息未发出！");
            return;
        }
    }
    // A room role does not lift the tourist bits, whereas it does exempt a registered member from
    // the branch above.
    if (conn_.levelKind == kLevelTourist) {
        if (!whisper && !isBitSet(uint32_t(bits), 2)) {
            sys(3, kPrivateScreen, "本房间不允许游客公聊！您所发送的信息未发出！");
            return;
        }
        if (whisper && !isBitSet(uint32_t(bits), 3)) {
            sys(3, kPrivateScreen, "本房间不允许游客私聊！您所发送的信息未发出！");
            return;
        }
    }
    if (IsPlainMember()) {
        const uint32_t now = clock_.tickMs();
        // With an interval of 10, 9999 ms since the last accepted line is refused and 10000 ms
        // passes. Widening to 64 bits before the multiplication keeps a large interval from
        // overflowing. lastChat_ starts at construction time, so the first line waits too.
        if (int64_t(tickDiff(now, lastChat_)) < int64_t(info_.chatInterval) * 1000) {
            sys(3, kPrivateScreen, "注册用户的公聊间隔时间还没有到！您所发送的信息未发出！");
            return;
        }
        lastChat_ = now;
    }
    std::string text = utf8ToGbk(html);
    // The limit counts GBK bytes, so it is applied after conversion. The local view is later built
    // from the cut text and shows the sender what is really sent.
    if (text.size() > kMaxChatBytes) {
        events_.messageBox("提示", "你发送的文本内容过大,将自动截断");
        text = cutGbk(text, kMaxChatBytes);
    }
    const std::string time = timeText_();

    ChatLineView line;
    line.senderId = conn_.userId;
    line.senderName = gbkToUtf8(conn_.nickname);
    line.receiverId = receiverId;
    line.receiverName = gbkToUtf8(receiver->nickname);
    line.time = time;
    line.html = gbkToUtf8(text);
    line.whisper = whisper;
    line.autoReply = autoReply;
    line.font = font;
    chat_.ShowPrivateChat(line);

    proto::ChatSend cmd;
    cmd.header = header();
    cmd.receiverId = receiverId;
    cmd.time = time;
    cmd.whisper = whisper ? 1 : 0;
    cmd.autoReply = autoReply ? 1 : 0;
    cmd.font = {cutGbk(utf8ToGbk(font.name), 15), font.size, font.colour, font.styles};
    // Leaves `text` unusable; the local view already holds its own UTF-8 conversion.
    cmd.message = std::move(text);
    SendCommand(cmd.encode());
    // A copy stays in unconfirmed_ under a fresh number so that watchStep can show the line again
    // if no sign of delivery arrives. Without a running watch nothing is stored, as watchStep
    // would not settle the entry.
    if (watch_.running()) {
        const uint64_t id = ++nextLineId_;
        unconfirmed_.emplace(id, line);
        watch_.track(id, clock_.tickMs(), port_.heardCount());
    }
}

void RoomSession::onChatLine(std::span<const uint8_t> p) {
    auto m = proto::ChatLine::decode(p);
    if (!m || m->senderId == conn_.userId) return;
    const auto* sender = users_.FindUser(m->senderId);
    const auto* receiver = users_.FindUser(m->receiverId);
    if (!sender || !receiver) return;
    ChatLineView line{m->senderId, gbkToUtf8(sender->nickname), m->receiverId,
                      gbkToUtf8(receiver->nickname), gbkToUtf8(m->time), gbkToUtf8(m->message),
                      m->whisper != 0, m->autoReply != 0, m->passed, fontFromWire(m->font)};
    // Lines to this member go to the private pane with an alert; other lines are shown publicly
    // unless they are whispers, which are dropped.
    if (m->receiverId == conn_.userId) {
        chat_.ShowPrivateChat(line);
        events_.attention();
        events_.lineShown(line);
    } else if (m->whisper == 0) {
        chat_.ShowPublicChat(line);
        events_.lineShown(line);
    }
}

void RoomSession::onWhisperLine(std::span<const uint8_t> p) {
    auto m = proto::WhisperLine::decode(p);
    if (!m) return;
    const auto* sender = users_.FindUser(m->senderId);
    const auto* receiver = users_.FindUser(m->receiverId);
    if (!sender || !receiver) return;
    ChatLineView line{m->senderId, gbkToUtf8(sender->nickname), m->receiverId,
                      gbkToUtf8(receiver->nickname), gbkToUtf8(m->time), gbkToUtf8(m->message),
                      m->whisper != 0, m->autoReply != 0, m->passed, fontFromWire(m->font)};
    // Here the receiver alone picks the pane: even a line flagged as a whisper goes to the public
    // one when addressed to someone else, and the alert is raised either way.
    if (m->receiverId == conn_.userId) chat_.ShowPrivateChat(line);
    else chat_.ShowPublicChat(line);
    events_.attention();
    events_.lineShown(line);
}

void RoomSession::onChatRefusal(std::span<const uint8_t> p) {
    auto m = proto::ChatRefusal::decode(p);
    if (!m) return;
    switch (m->reason) {
    case 1: sys(2, kPublicScreen, "用户等级小于本房间公聊最低用户等级,请升级会员！"); break;
    case 2: sys(2, kPublicScreen, "用户等级小于本房间私聊最低用户等级,请升级会员！"); break;
    case 3: sys(2, kPublicScreen, "巡管号码禁止聊天！"); break;
    default: break;
    }
}

void RoomSession::onAnnouncement(std::span<const uint8_t> p) {
    auto m = proto::Announcement::decode(p);
    if (!m) return;
    chat_.ShowHtml("<font style=\"font:10pt 宋体;color:#ff0000\">系统公告：" +
                   gbkToUtf8(makePlain(m->text)) + "</FONT></BR>");
}

void RoomSession::PublishNotice(std::string_view html) {
    if (!MyRights().publishNotice) {
        sys(1, kPrivateScreen, "您没有发房间公告的权限！");
        return;
    }
    proto::PublishNotice cmd;
    cmd.header = header();
    cmd.html = utf8ToGbk(html);
    SendCommand(cmd.encode());
}

void RoomSession::onNoticePublished(std::span<const uint8_t> p) {
    auto m = proto::NoticePublished::decode(p);
    if (!m) return;
    // Tags go before the cut, so markup does not use up the 30 bytes.
    const std::string name = cutGbk(stripTags(m->publisherName), 30);
    chat_.ShowNotice(kPrivateScreen, concat({"<img src=\"", cfg_.appPath("Picture\\Room\\RoomNotify.gif"), "\" />"}),
                     gbkToUtf8(m->text),
                     concat({"[", gbkToUtf8(name), "(", std::to_string(m->publisherId), ")发布]"}));
}

// ---- Fun words ----

void RoomSession::SendFunWord(int32_t receiverId, int32_t number) {
    const uint32_t now = clock_.tickMs();
    // Empty until the first send, so the first fun word is not held back. Afterwards 1300 ms
    // elapsed is refused with 2 - 1 = 1 second left.
    if (lastFunWord_) {
        const uint32_t elapsed = tickDiff(now, *lastFunWord_);
        if (elapsed < 2000) {
            sys(2, kPublicScreen, "发送系统语言时间间隔为2秒，现在还有" + secondsLeft(2, elapsed) + "秒。");
            return;
        }
    }
    proto::FunWordSend cmd;
    cmd.header = header();
    cmd.receiverId = receiverId;
    cmd.number = number;
    SendCommand(cmd.encode());
    timeouts_.Register(code::kFunWord, receiverId);
    lastFunWord_ = now;
}

void RoomSession::onFunWordAnswer(std::span<const uint8_t> p) {
    auto m = proto::FunWordAnswer::decode(p);
    if (!m) return;
    // The receiver ID is the key SendFunWord registered with. Cancelling comes before the result
    // is read, so any decoded answer ends the wait; results other than 1 and 2 add no text.
    timeouts_.Cancel(code::kFunWord, m->receiverId);
    if (m->result == 1) sys(2, kPrivateScreen, "不能对自己发送趣语");
    else if (m->result == 2) sys(2, kPrivateScreen, "接受趣语用户已经退出房间，发送失败");
}

void RoomSession::onFunWordLine(std::span<const uint8_t> p) {
    auto m = proto::FunWordLine::decode(p);
    if (!m) return;
    m->time = timeText_();
    const auto* sender = users_.FindUser(m->senderId);
    const auto* receiver = users_.FindUser(m->receiverId);
    if (!sender || !receiver) return;
    const bool toMe = m->receiverId == conn_.userId;
    // 4000 itself still goes through the phrase table; 4001 and up are handed over as a bare
    // number.
    if (m->number > 4000) {
        chat_.ShowInterest(m->senderId, gbkToUtf8(sender->nickname), gbkToUtf8(receiver->nickname),
                           m->number, toMe);
        if (toMe) events_.attention();
        return;
    }
    ChatLineView line;
    line.senderId = m->senderId;
    line.senderName = gbkToUtf8(sender->nickname);
    line.receiverId = m->receiverId;
    line.receiverName = gbkToUtf8(receiver->nickname);
    line.time = m->time;
    line.html = phrases_.GetStr(m->number);
    line.whisper = false;
    line.autoReply = true;
    line.font = FontSpec{"", -1, 0, 0};
    if (toMe) {
        chat_.ShowPrivateChat(line);
        events_.attention();
    } else {
        chat_.ShowPublicChat(line);
    }
}

// ---- Dice ----

void RoomSession::RollDice() {
    if (IsPlainMember()) {
        sys(1, kPrivateScreen, "提示：您的等级不够，请升级VIP！");
        return;
    }
    const uint32_t now = clock_.tickMs();
    if (lastDice_) {
        const uint32_t elapsed = tickDiff(now, *lastDice_);
        // Refusals leave lastDice_ alone, so trying again does not lengthen the wait: 3200 ms
        // elapsed shows 5 - 3 = 2.
        if (elapsed < 5000) {
            sys(2, kPublicScreen, "骰子时间间隔为5秒，现在还有" + secondsLeft(5, elapsed) + "秒。");
            return;
        }
    }
    proto::DiceRoll cmd;
    // Carries the identity without the ticket pair that header() adds.
    cmd.id = {conn_.userId, info_.roomId, conn_.loginKey};
    SendCommand(cmd.encode());
    lastDice_ = now;
}

void RoomSession::onDiceResult(std::span<const uint8_t> p) {
    auto m = proto::DiceResult::decode(p);
    if (!m) return;
    // ID 0 is turned away before the lookup; a result for someone not in the list shows nothing.
    const auto* u = m->userId != 0 ? users_.FindUser(m->userId) : nullptr;
    if (!u) return;
    chat_.ShowDice(gbkToUtf8(u->nickname) + "(" + std::to_string(m->userId) + ") 掷出骰子", m->first,
                   m->second);
}

} // namespace vel
