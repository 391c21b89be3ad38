/*
 * Turns each chat event into one line of plain text. The Show functions compose the line from
 * names, ids and message text, pass markup through plainFromHtml, and hand the result to addLine
 * with the screen it belongs to. Both screens share this single widget, so lines appear in the
 * order of the calls.
 */
#include "ui/room/interim_chat_panel.h"

#include "core/gbk.h"

namespace vel {

namespace {
QString u8(const std::string& s) { return QString::fromStdString(s); }
QString label(const std::string& name, int32_t id) { return u8(name) + "(" + QString::number(id) + ")"; }
} // namespace

// Tags are dropped before entities are decoded, so an escaped "&lt;b&gt;" survives as the visible
// text "<b>". For example, "a&lt;b<br>c" becomes "a<b c".
QString plainFromHtml(const std::string& utf8Html) {
    const QString html = u8(utf8Html);
    QString out;
    out.reserve(html.size());
    bool inTag = false;
    for (QChar c : html) {
        if (inTag) {
            if (c == '>') inTag = false;
            continue;
        }
        if (c == '<') {
            // The space keeps words on either side of a tag apart. Surplus ones are collapsed at
            // the end.
            inTag = true;
            out += ' ';
            continue;
        }
        out += (c == '\r' || c == '\n') ? QChar(' ') : c;
    }
    // "&amp;" must be decoded last. Otherwise "&amp;lt;" would first become "&lt;" and then "<",
    // one level too many.
    out.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&nbsp;", " ")
        .replace("&#39;", "'").replace("&amp;", "&");
    return out.simplified();
}

InterimChatPanel::InterimChatPanel(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName("InterimChatPanel");
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Beyond 2000 lines the oldest are dropped, which bounds memory in a long session.
    setMaximumBlockCount(2000);
}

void InterimChatPanel::addLine(int screen, const QString& text) {
    appendPlainText(screen == kPrivateScreen ? "[私] " + text : text);
}

void InterimChatPanel::ShowSystemMsg(int, int screen, const std::string& text) {
    addLine(screen, "【系统】" + plainFromHtml(text));
}

void InterimChatPanel::ShowPublicChat(const ChatLineView& l) {
    addLine(kPublicScreen, u8(l.time) + " " + label(l.senderName, l.senderId) + " 对 " +
                               label(l.receiverName, l.receiverId) + " 说：" + plainFromHtml(l.html));
}

void InterimChatPanel::ShowPrivateChat(const ChatLineView& l) {
    // A whisper changes only the wording; both forms go to the private screen.
    addLine(kPrivateScreen, u8(l.time) + " " + label(l.senderName, l.senderId) +
                                (l.whisper ? " 悄悄地对 " : " 对 ") + label(l.receiverName, l.receiverId) +
                                " 说：" + plainFromHtml(l.html));
}

// The call carries no screen, so the line is marked as private.
void InterimChatPanel::ShowHtml(const std::string& html) { addLine(kPrivateScreen, plainFromHtml(html)); }

void InterimChatPanel::ShowPayMsg(int screen, const std::string& html) { addLine(screen, plainFromHtml(html)); }

void InterimChatPanel::ShowEnterRoom(const proto::UserRecord& user, const proto::RightsRecord&) {
    // The nickname in the user record is GBK and needs converting, unlike the names the other
    // calls pass, which are used as UTF-8.
    addLine(kPublicScreen, label(gbkToUtf8(user.nickname), user.userId) + " 进入房间");
}

void InterimChatPanel::ShowOutRoom(int32_t userId, const std::string& name) {
    addLine(kPublicScreen, label(name, userId) + " 离开房间");
}

void InterimChatPanel::ShowDice(const std::string& text, int32_t v1, int32_t v2) {
    addLine(kPublicScreen, plainFromHtml(text) + " [" + QString::number(v1) + "," + QString::number(v2) + "]");
}

void InterimChatPanel::ShowInterest(int32_t senderId, const std::string& senderName, const std::string& receiverName,
                                    int32_t number, bool toMe) {
    addLine(toMe ? kPrivateScreen : kPublicScreen,
            label(senderName, senderId) + " 对 " + u8(receiverName) + " 送出趣味词 " + QString::number(number));
}

} // namespace vel
