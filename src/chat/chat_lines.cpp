/*
 * Turns room events such as chat, gifts, seals, castle fights and microphone changes into finished
 * HTML lines for the chat view. Most builders fill the numbered parts of a LineParts and hand it
 * to BuildLine, which joins them in number order and skips the empty ones, so the order of
 * assignment does not matter. Names go through plainText or userLabel and message bodies through
 * message(), while arguments described as ready HTML enter unchanged. The builder's UserID decides
 * where a line says "您" and who may see an anonymous giver. An empty result means there is no line
 * to show, and ChatLog::AddHtml ignores it.
 */
#include "chat/chat_lines.h"

#include "chat/emotion.h"
#include "core/text.h"

namespace vel {

namespace {

std::string num(int64_t v) { return std::to_string(v); }

std::string trimmed(const std::string& s) { return std::string(trimBlanks(s)); }

std::string audienceWord(const GiftFields& g) { return g.audience == 4 ? "管理员" : "用户"; }
std::string currencyWord(const GiftFields& g) { return g.coins ? "金币" : "积分"; }

// Kinds 2 to 5 count as private microphones; BuildMicNotice offers a link to open them.
bool isPrivateMic(int kind) { return kind >= 2 && kind <= 5; }

// Case-insensitive replacement of every occurrence (ASCII letters only fold).
std::string replaceNoCase(std::string_view text, std::string_view from, std::string_view to) {
    // The search runs on folded copies while the output is cut from the original text, so both
    // must have the same length; folding ASCII letters only keeps it so. Inserted text is not
    // searched again within the same call. The token must not be empty, since the search position
    // advances by its length.
    std::string out;
    const std::string ft = foldCase(text), ff = foldCase(from);
    size_t last = 0, at;
    while ((at = ft.find(ff, last)) != std::string::npos) {
        out.append(text.substr(last, at - last));
        out.append(to);
        last = at + from.size();
    }
    out.append(text.substr(last));
    return out;
}

} // namespace

// Drops everything from a '<' to the next '>' and then cuts at the first CR LF, so "a<b>c"
// followed by a line break and "d" becomes "ac". A '<' that is never closed drops the rest of the
// text, and a '>' outside a tag is kept. Entities are not decoded.
std::string stripMarkup(std::string_view text) {
    std::string out;
    bool inTag = false;
    for (char c : text) {
        if (inTag) {
            if (c == '>') inTag = false;
        } else if (c == '<') {
            inTag = true;
        } else {
            out.push_back(c);
        }
    }
    size_t br = out.find("\r\n");
    if (br != std::string::npos) out.resize(br);
    return out;
}

// Uses the exists callback when one is set and the disk otherwise. A missing file gives an empty
// string rather than a broken image, so a part holding only this picture vanishes from the line.
std::string ChatLineBuilder::picture(const std::string& path) const {
    if (path.empty() || !(exists ? exists(path) : fileExistsOnDisk(path))) return {};
    return pictureTag(path);
}

// Folder and file name are joined as they are, with no separator added. An event without gift
// details, or a gift without a picture, gives an empty string.
std::string ChatLineBuilder::giftPicture(const GiftEvent& e) const {
    if (!e.gift || e.gift->picture.empty()) return {};
    return picture(giftFolder + e.gift->picture);
}

// Runs a text through messageToLine under one of two policies: member is true for text written by
// users (chat, horns, notice bodies) and false for the client's own wording. Passing the wrong
// flag applies the wrong policy to the text. Callers that must drop an unsuitable message check
// visible themselves.
CleanMarkup ChatLineBuilder::message(const std::string& text, bool member) const {
    MarkupPolicy policy;
    policy.source = member ? MarkupPolicy::Source::Member : MarkupPolicy::Source::Client;
    policy.baseFolder = appFolder;
    // Without an application folder the picture folder keeps its default instead of becoming a
    // bare relative "Picture".
    if (!appFolder.empty()) policy.pictureFolder = appFolder + "Picture";
    return messageToLine(text, emotions, filter_, exists, policy);
}

// Writes only the opening font tag; the caller has to close it. The style bits are 1 bold, 2
// italic, 4 underline and 8 line-through, so styles 5 with size 12 gives bold 12pt text with an
// underline. The font name comes with the message, so it is stripped of tags and escaped to stay
// inside the style attribute.
std::string ChatLineBuilder::chatFontOpen(const FontSpec& f) {
    const uint32_t st = f.styles;
    return std::string("<font style=\"font:") + ((st & 2) ? "italic" : "") + " " + ((st & 1) ? "bold" : "") + " " +
           num(f.size) + "pt; text-decoration: " + ((st & 4) ? "underline" : "") + " " +
           ((st & 8) ? "line-through" : "") + "; color:" + colourToHtml(static_cast<uint32_t>(f.colour)) +
           "; font-family: " + attrText(stripTags(f.name)) + ";\">";
}

std::string ChatLineBuilder::BuildChatMsg(const ChatLineView& l, const std::string& senderIcon,
                                          const std::string& receiverIcon) const {
    // Checked first, so a user who has switched chat off costs no message processing.
    if (DisReceChat) return {};
    const CleanMarkup msg = message(l.html, true);
    if (!msg.visible) return {};
    LineParts p;
    p.part1 = picture(senderIcon);
    p.part2 = userLabel(l.senderName, l.senderId);
    p.link2 = linkValue(LinkKind::UserInfo, l.senderId);
    p.part3 = " 对 " + picture(receiverIcon);
    // Receiver 0 is the whole room, shown by name without "(0)". The link still carries ID 0,
    // which parseLinkClick answers with "大家" and no popup.
    p.part4 = l.receiverId == 0 ? plainText(l.receiverName) : userLabel(l.receiverName, l.receiverId);
    p.link4 = linkValue(LinkKind::UserInfo, l.receiverId);
    p.part5 = l.whisper ? " 悄悄说: " : " 说: ";
    p.part6 = chatFontOpen(l.font) + msg.html + "</font>";
    p.part7 = "(" + plainText(l.time) + ")";
    return BuildLine(l.whisper ? linekind::kWhisperMsg : linekind::kPublicMsg, p);
}

// title and payText are taken as ready HTML, while text is processed under the client policy. The
// kind becomes part of the class, so kind 4 gives "SystemMsg4".
std::string ChatLineBuilder::BuildSystemMsg(int kind, const std::string& title, const std::string& text,
                                            const std::string& payText, int32_t payNumber) const {
    LineParts p;
    p.part1 = title;
    p.part2 = message(text, false).html;
    // Only kind 4 carries a payment link, and only when there is text to click on.
    if (kind == 4 && !payText.empty()) {
        p.part4 = payText;
        p.link4 = linkValue(LinkKind::Pay, payNumber);
    }
    return BuildLine(std::string(linekind::kSystemMsg) + num(kind), p);
}

// Here picture is markup, not a path, and hides the method of the same name. The three pieces are
// processed separately so that only the middle one falls under the member policy; joining them
// first would put all of them under one policy. The line uses the class of system kind 4.
std::string ChatLineBuilder::BuildNoticeMsg(const std::string& picture, const std::string& memberHtml,
                                            const std::string& credit) const {
    LineParts p;
    p.part2 = message(picture, false).html + "<span class=\"notice\">" + message(memberHtml, true).html + "</span>" +
              message(credit, false).html;
    return BuildLine(std::string(linekind::kSystemMsg) + "4", p);
}

std::string ChatLineBuilder::BuildOutRoomMsg(int32_t userId, const std::string& nickname) const {
    if (DisReceComeAndOut) return {};
    LineParts p;
    p.part1 = "★系统提示★：欢送用户 ";
    // No link is set, so the name of a user who has left is plain text and cannot be clicked.
    p.part2 = userLabel(nickname, userId);
    p.part3 = " 离开房间";
    return BuildLine(linekind::kOutRoomMsg, p);
}

std::string ChatLineBuilder::BuildInterestMsg(int32_t actorId, const std::string& actorName, int32_t targetId,
                                              const std::string& targetName,
                                              const std::array<std::string, 2>& phrases) const {
    LineParts p;
    p.part2 = userLabel(actorName, actorId);
    p.link2 = linkValue(LinkKind::UserInfo, actorId);
    // An empty first phrase means the action has no target: the line is then just the actor and
    // the second phrase. Otherwise the target stands between the two phrases. Both phrases are
    // inserted as ready HTML.
    if (!phrases[0].empty()) {
        p.part3 = phrases[0];
        p.part4 = targetId == 0 ? plainText(targetName) : userLabel(targetName, targetId);
        p.link4 = linkValue(LinkKind::UserInfo, targetId);
        p.part6 = phrases[1];
    } else {
        p.part3 = phrases[1];
    }
    return BuildLine(linekind::kInterestMsg, p);
}

// senderPrefix is inserted as ready HTML, whereas linkText is plain text and escaped here. A blank
// linkValueText leaves linkText without an anchor. The result is empty when the message is not
// visible.
std::string ChatLineBuilder::BuildLabaMsg(const std::string& hornPicture, uint32_t colour,
                                          const std::string& linkValueText, const std::string& linkText,
                                          const std::string& msg, const std::string& senderPrefix) const {
    const CleanMarkup text = message(msg, true);
    if (!text.visible) return {};
    LineParts p;
    p.part1 = picture(hornPicture) + senderPrefix;
    p.part3 = "<font style=\"color:" + colourToHtml(colour) + ";\">" + text.html + "</font>";
    p.part4 = plainText(linkText);
    p.link4 = linkValueText;
    return BuildLineWithBreak(linekind::kLabaMsg, p);
}

// Builds the gift line in one of two shapes. WithTotal names both sides by label, repeats the gift
// picture and ends with the running total; the other variants say "您" for the local user and end
// with the time. In both, an anonymous giver stays visible to the giver and the receiver, with
// "匿名" added, while everyone else reads "神秘人" without a link that would reveal the ID.
std::string ChatLineBuilder::BuildGiveMsg(GiveVariant v, const GiftEvent& e, int32_t pictures,
                                          int32_t total) const {
    // An event without gift details still gives a line, with the default unit and name.
    const GiftFields g = e.gift.value_or(GiftFields{});
    const bool giverLocal = e.giverId == UserID;
    const bool receiverLocal = e.receiverId == UserID;
    LineParts p;
    p.part1 = "★礼物★：";
    p.part3 = " 给 ";
    const std::string giverLabel = userLabel(e.giverName, e.giverId);
    const std::string receiverLabel = userLabel(e.receiverName, e.receiverId);
    const std::string giverLink = linkValue(LinkKind::UserInfo, e.giverId);
    const std::string receiverLink = linkValue(LinkKind::UserInfo, e.receiverId);
    const std::string anon = " 匿名 给 ";

    if (v == GiveVariant::WithTotal) {
        if (giverLocal || receiverLocal) {
            p.part2 = giverLabel;
            p.link2 = giverLink;
            if (e.anonymous) p.part3 = anon;
        } else if (e.anonymous) {
            p.part2 = "神秘人";
        } else {
            p.part2 = giverLabel;
            p.link2 = giverLink;
        }
        p.part4 = receiverLabel;
        p.link4 = receiverLink;
        std::string pics;
        const std::string tag = giftPicture(e);
        // The tag is built once before the loop, so the file is checked once and not for each
        // repetition. At most 10000 pictures are added; zero or a negative number adds none.
        for (int32_t i = 0; i < pictures && i < 10000 && !tag.empty(); ++i) pics += tag;
        p.part5 = " 送 " + num(e.count) + plainText(g.unit) + " " + plainText(g.name) + pics;
        p.part6 = "(共" + num(total) + plainText(g.unit) + ")";
        return BuildLine(linekind::kGiveMsg, p);
    }

    // The giver is tested before the receiver, so a gift to oneself reads "您" on the giving side
    // and the full label on the receiving side.
    if (giverLocal) {
        p.part2 = "您";
        p.part4 = receiverLabel;
        p.link4 = receiverLink;
        if (e.anonymous) p.part3 = anon;
    } else if (receiverLocal) {
        p.part2 = giverLabel;
        p.link2 = giverLink;
        p.part4 = "您";
        if (e.anonymous) p.part3 = anon;
    } else {
        if (e.anonymous) {
            p.part2 = "神秘人";
        } else {
            p.part2 = giverLabel;
            p.link2 = giverLink;
        }
        p.part4 = receiverLabel;
        p.link4 = receiverLink;
    }
    p.part5 = " 送 " + num(e.count) + plainText(g.unit) + " " + plainText(g.name);
    if (v == GiveVariant::WithPicture) p.part5 += giftPicture(e);
    p.part6 = timeText(e.time);
    // Only a gift from another room needs a link telling where it was given.
    if (v == GiveVariant::OtherRoom) p.part7 = roomLink(e.roomId);
    return BuildLine(linekind::kGiveMsg, p);
}

std::string ChatLineBuilder::BuildAllGiftMsg(const std::string& pic, const GiftEvent& e) const {
    const GiftFields g = e.gift.value_or(GiftFields{});
    LineParts p;
    p.part1 = picture(pic) + "★礼物★：";
    // Stricter than BuildGiveMsg: only the giver sees the name behind an anonymous gift, and the
    // receiver reads "神秘人" as well. Neither name is linked here; the room link is the only anchor.
    p.part2 = e.anonymous && e.giverId != UserID ? std::string("神秘人")
                                                 : userLabel(trimmed(e.giverName), e.giverId);
    p.part3 = " 在" + num(e.roomId) + "房间给 ";
    p.part4 = userLabel(trimmed(e.receiverName), e.receiverId);
    p.part5 = " 赠送了 " + num(e.count) + plainText(g.unit) + " " + plainText(g.name) + "，感谢他的支持！";
    p.part6 = timeText(e.time);
    p.part7 = roomLink(e.roomId);
    return BuildLine(linekind::kAllGiftMsg, p);
}

// For an announcement that arrives already worded: text is inserted as ready HTML.
std::string ChatLineBuilder::BuildAllGiftMsg(const std::string& pic, const std::string& text) const {
    LineParts p;
    p.part1 = picture(pic);
    p.part3 = text;
    return BuildLine(linekind::kAllGiftMsg, p);
}

std::string ChatLineBuilder::BuildGiveLuckMsg(int32_t giverId, const std::string& giverName, bool anonymous,
                                              const std::string& giftName, const std::string& image,
                                              int32_t multiple, int32_t coins) const {
    const bool local = giverId == UserID;
    LineParts p;
    p.part1 = "★幸运礼物★：";
    p.part3 = "恭喜 " + picture(image);
    // Tested before anonymity, so givers always recognise their own win as "您", with "匿名" added in
    // the next part when the gift was anonymous.
    if (local) {
        p.part4 = "您";
    } else if (anonymous) {
        p.part4 = "神秘人";
    } else {
        p.part4 = userLabel(giverName, giverId);
        p.link4 = linkValue(LinkKind::UserInfo, giverId);
    }
    p.part5 = std::string(" ") + (local && anonymous ? "匿名" : "") + "送出 " + plainText(giftName) + " 获得" +
              num(multiple) + "倍奖金共" + num(coins) + "金币。";
    p.part6 = std::string("多送多得，礼金翻倍来,") + (local ? "继续努力！" : "快来试试吧！");
    return BuildLine(linekind::kGiveLuckMsg, p);
}

// Does not compare the giver with UserID, so an anonymous giver reads "神秘人" in this line too. The
// giver's name has no link.
std::string ChatLineBuilder::BuildGiveLuckLabaMsg(const std::string& pic, int32_t giverId,
                                                  const std::string& giverName, bool anonymous,
                                                  const std::string& giftName, int32_t multiple, int32_t coins,
                                                  DelphiTime time, int32_t roomId) const {
    LineParts p;
    p.part1 = picture(pic) + "★幸运礼物★：<br>";
    p.part2 = "恭喜 ";
    // The trailing space belongs to the label alone, because + binds tighter than the conditional.
    p.part3 = anonymous ? std::string("神秘人") : userLabel(giverName, giverId) + " ";
    p.part4 = "送出的 " + plainText(giftName) + ", 赢取了" + num(multiple) + "倍奖金共" + num(coins) + "金币。";
    p.part5 = "大家快来试试自己的运气吧！";
    p.part6 = timeText(time);
    p.part7 = roomLink(roomId);
    return BuildLine(linekind::kGiveLuckLabaMsg, p);
}

// The form for the room where the fireworks were set off. The local user is "您" even when
// anonymous, another anonymous giver is "神秘人" without a link, and any other giver is linked.
std::string ChatLineBuilder::BuildFireworksMsg(const GiftEvent& e, int32_t share) const {
    const GiftFields g = e.gift.value_or(GiftFields{});
    const bool local = e.giverId == UserID;
    LineParts p;
    p.part1 = "★烟花★：";
    if (local) {
        p.part2 = "您";
    } else if (e.anonymous) {
        p.part2 = "神秘人";
    } else {
        p.part2 = userLabel(e.giverName, e.giverId);
        p.link2 = linkValue(LinkKind::UserInfo, e.giverId);
    }
    p.part3 = std::string(local && e.anonymous ? "匿名" : "") + "为本房间所有" + audienceWord(g) + "绽放了" +
              num(e.count) + plainText(g.unit) + plainText(g.name) + "。";
    // The viewer's share is mentioned only when there is one; its currency word follows the coins
    // flag of the gift.
    if (share > 0) p.part4 = "您分红" + num(share) + currencyWord(g) + "。";
    return BuildLine(linekind::kGiveFireworks, p);
}

// The form that names the room and links to it. Anonymity hides the giver from all but the giver,
// and the giver's name is not linked.
std::string ChatLineBuilder::BuildFireworksMsg(const std::string& pic, const std::string& roomName,
                                               const GiftEvent& e) const {
    const GiftFields g = e.gift.value_or(GiftFields{});
    LineParts p;
    p.part1 = picture(pic) + "★烟花★：";
    p.part4 = e.anonymous && e.giverId != UserID ? std::string("神秘人") : userLabel(e.giverName, e.giverId);
    // userLabel also serves for the room here, giving the room name followed by its number in
    // brackets.
    p.part5 = "为" + userLabel(trimmed(roomName), e.roomId) + "房间所有" + audienceWord(g) + "绽放了" +
              num(e.count) + plainText(g.unit) + plainText(g.name) + ",此房间星光四射，激情无限！";
    p.part6 = timeText(e.time);
    p.part7 = roomLink(e.roomId);
    return BuildLine(linekind::kGiveFireworks, p);
}

// Stamper and member are shown by name only, without ID or link. When the seal picture is missing,
// its part is left out and the line still reads on to the time.
std::string ChatLineBuilder::BuildSealAddMsg(const std::string& stamper, const std::string& member,
                                             const std::string& sealPicture, DelphiTime time) const {
    LineParts p;
    p.part1 = "★印章★ ";
    p.part2 = plainText(stamper);
    p.part3 = "手起章落,";
    p.part4 = plainText(member);
    p.part5 = "身上出现了一个大大的印章";
    p.part6 = picture(sealPicture);
    p.part7 = sealTimeText(time);
    return BuildLine(linekind::kSealAdd, p);
}

std::string ChatLineBuilder::BuildSealDelMsg(const std::string& remover, const std::string& member,
                                             const std::string& sealPicture, DelphiTime time) const {
    LineParts p;
    p.part1 = "★印章★";
    // An empty remover means the seal ran out by itself, so the line credits the system. Both
    // wordings wrap around the member's name, which is set once below.
    if (!remover.empty()) {
        p.part2 = plainText(remover);
        p.part3 = "为";
        p.part5 = "清除了身上的印章";
    } else {
        p.part3 = "印章系统有效期到,系统清除了";
        p.part5 = "身上的印章";
    }
    p.part4 = plainText(member);
    p.part6 = picture(sealPicture);
    p.part7 = sealTimeText(time);
    return BuildLine(linekind::kSealDel, p);
}

namespace {
// Shared by the king and queen lines, which differ only in class and title. It repeats the file
// check of picture() because it needs the castle form of the image tag. title is inserted as it is
// and must be ready HTML.
std::string castleLine(const ChatLineBuilder& b, const char* kind, const char* title, const std::string& pic,
                       int32_t id, const std::string& nick) {
    LineParts p;
    p.part1 = "【系统】：";
    if (!pic.empty() && (b.exists ? b.exists(pic) : fileExistsOnDisk(pic))) p.part2 = castlePictureTag(pic);
    p.part3 = title;
    p.part4 = userLabel(nick, id);
    p.part5 = "进入房间";
    return BuildLine(kind, p);
}
} // namespace

std::string ChatLineBuilder::BuildKingInRoom(const std::string& pic, int32_t userId, const std::string& nick) const {
    return castleLine(*this, linekind::kKingInRoom, "城主", pic, userId, nick);
}

std::string ChatLineBuilder::BuildQueenInRoom(const std::string& pic, int32_t userId,
                                              const std::string& nick) const {
    return castleLine(*this, linekind::kQueenInRoom, "城后", pic, userId, nick);
}

// troops is printed twice, as the force that took the castle and as the strength now held there.
std::string ChatLineBuilder::BuildAtfdAtfd(int32_t attackerId, const std::string& attacker, int32_t beneficiaryId,
                                           const std::string& beneficiary, const std::string& castle,
                                           int32_t troops, DelphiTime time) const {
    LineParts p;
    p.part1 = "★攻城★：";
    p.part2 = userLabel(attacker, attackerId);
    p.part3 = "用" + num(troops) + "个骑兵攻下了主城送给了";
    p.part4 = " " + userLabel(beneficiary, beneficiaryId) + " ";
    p.part5 = ",他们成为了" + plainText(castle) + "城的城主城后.目前拥有" + num(troops) + "兵力.";
    p.part6 = timeText(time);
    return BuildLine(linekind::kAtfdAtfd, p);
}

// added and total are printed as given; the total is not computed here.
std::string ChatLineBuilder::BuildAtfdDefense(int32_t firstId, const std::string& first, int32_t secondId,
                                              const std::string& second, const std::string& castle, int32_t added,
                                              int32_t total, DelphiTime time) const {
    LineParts p;
    p.part1 = "★攻城★：";
    p.part2 = userLabel(first, firstId);
    p.part3 = " 和 ";
    p.part4 = userLabel(second, secondId);
    p.part5 = " 向" + plainText(castle) + "城堡增派了" + num(added) + "个骑兵,";
    p.part6 = "他们的守城总兵力达到" + num(total) + "个骑兵.";
    p.part7 = timeText(time);
    return BuildLine(linekind::kAtfdDefense, p);
}

std::string ChatLineBuilder::BuildAtfdTimeOut(const std::string& castle) const {
    LineParts p;
    p.part1 = "★攻城★：上任城主的任期已到,现在" + plainText(castle) + "城堡是一座空城,欢迎各位勇士占城为王.";
    return BuildLine(linekind::kAtfdTimeOut, p);
}

// text is inserted as ready HTML.
std::string ChatLineBuilder::BuildWeekStar(const std::string& text) const {
    LineParts p;
    p.part1 = text;
    return BuildLine(linekind::kWeekStar, p);
}

// Covers two events. When actor and target are the same, someone changed their own microphone;
// otherwise the actor put the target on one. The local user appears as "您" without a link on
// either side, and the two events use different line classes.
std::string ChatLineBuilder::BuildMicNotice(int32_t actorId, int32_t targetId, int newKind, int oldKind,
                                            const std::string& targetName, const std::string& actorName) const {
    LineParts p;
    p.part1 = "【提示】：";
    const bool actorLocal = actorId == UserID;
    if (actorId == targetId) {
        // Another user going to a private microphone gets an invitation instead of a plain notice.
        // For example, newKind 3 from someone else offers the link, while newKind 1, or any change
        // by the local user, reads as a move from the old kind to the new one.
        if (actorLocal || !isPrivateMic(newKind)) {
            if (actorLocal) {
                p.part2 = "您";
            } else {
                p.part2 = userLabel(actorName, actorId);
                p.link2 = linkValue(LinkKind::UserInfo, actorId);
            }
            p.part3 = " 由 " + micKindName(oldKind) + " 转为上 " + micKindName(newKind);
        } else {
            p.part2 = userLabel(actorName, actorId) + " ";
            p.link2 = linkValue(LinkKind::UserInfo, actorId);
            p.part3 = "开始在" + micKindName(newKind) + "上主持节目啦！";
            p.part4 = "点击打开私麦";
            // A click on this PriMic link comes back from parseLinkClick as ReqVideo for the
            // actor.
            p.link4 = linkValue(LinkKind::PriMic, actorId);
        }
        return BuildLine(linekind::kReqVideoMsg, p);
    }
    if (actorLocal) {
        p.part2 = "您";
    } else {
        p.part2 = userLabel(actorName, actorId);
        p.link2 = linkValue(LinkKind::UserInfo, actorId);
    }
    p.part3 = " 把 ";
    if (targetId == UserID) {
        p.part4 = "您";
    } else {
        p.part4 = userLabel(targetName, targetId);
        p.link4 = linkValue(LinkKind::UserInfo, targetId);
    }
    p.part5 = " 抱上 " + micKindName(newKind);
    return BuildLine(linekind::kHoldMicMsg, p);
}

// Fills the entry template, whose tokens match in any letter case; a token absent from the
// template simply leaves its value out. templ itself is treated as HTML, while role name and
// nickname are escaped. The welcome link is added at the end whatever the template says.
std::string ChatLineBuilder::BuildEnterRoomText(const EnterRoomFields& f, const FileExists& exists) {
    std::string t = f.templ.empty() ? std::string("[ROLEGIF][ROLE] [USER] [STEALTH]进入房间！") : f.templ;
    std::string gif;
    if (!f.rolePicture.empty() && (exists ? exists(f.rolePicture) : fileExistsOnDisk(f.rolePicture)))
        gif = pictureTag(f.rolePicture);
    // The closing bracket is part of each token, so "[ROLE]" does not match inside "[ROLEGIF]".
    t = replaceNoCase(t, "[ROLEGIF]", gif);
    t = replaceNoCase(t, "[ROLE]", plainText(f.roleName));
    t = replaceNoCase(t, "[STEALTH]", f.hidden ? "隐身" : "");
    // The nickname goes in last, so a user whose name contains a token such as "[ROLE]" does not
    // have it expanded.
    t = replaceNoCase(t, "[USER]",
                      "<a href=\"" + linkTarget(linkValue(LinkKind::UserInfo, f.userId)) + "\">" +
                          userLabel(trimmed(f.nickname), f.userId) + "</a>");
    t += "&nbsp;<a href=\"" + linkTarget(linkValue(LinkKind::Welcome, f.userId)) +
         "\"><font color=\"#0000FF\">欢迎</font></a>";
    return t;
}

// The entry text without markup. f is a copy, so clearing the picture does not touch the caller's
// data, and with no picture path the file check is skipped, which is why an empty exists callback
// will do.
std::string ChatLineBuilder::BuildWelcomeNotice(EnterRoomFields f) {
    f.rolePicture.clear();
    return stripMarkup(BuildEnterRoomText(f, {}));
}

std::string ChatLineBuilder::BuildDiceHtml(const std::string& text, int32_t value1, int32_t value2,
                                           const std::string& diceMoviePath) {
    // The dice values travel in the query of the movie address: 3 and 5 give
    // "?value1=3&value2=5&time=1". attrText escapes the ampersands when the address goes into the
    // attribute below.
    const std::string movie = diceMoviePath + "?value1=" + num(value1) + "&value2=" + num(value2) + "&time=1";
    return plainText(text) +
           "<object classid=\"clsid:d27cdb6e-ae6d-11cf-96b8-444553540000\" width=\"240\" height=\"120\" "
           "id=\"Test\" align=\"middle\">"
           "<param name=\"movie\" value=\"" + attrText(movie) + "\">"
           "<param name=\"quality\" value=\"high\">"
           "<param name=\"wmode\" value=\"transparent\">"
           "<embed src=\"dice.swf\" quality=\"high\" bgcolor=\"#ffffff\" width=\"240\" height=\"120\" "
           "align=\"middle\" type=\"application/x-shockwave-flash\"></embed>"
           "</object><BR>";
}

// Puts the ID before the name, the reverse of userLabel, so it is assembled by hand. time is
// inserted as it is, while both names are escaped.
std::string ChatLineBuilder::BuildGameWinText(int32_t userId, const std::string& userName, const std::string& game,
                                              int32_t coins, const std::string& time) {
    return num(userId) + "(" + plainText(userName) + ") 在游戏 " + plainText(game) +
           " 中幸运赢得<font color=\"#FF0000\">" + num(coins) + "金币</font>，恭喜恭喜！(" + time + ")";
}

} // namespace vel
