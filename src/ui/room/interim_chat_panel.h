#pragma once
// InterimChatPanel: a stand-in for the room's chat panel until the HTML chat views arrive.
// It implements the chat panel's add operations as read-only plain text, one line per call,
// with every HTML tag removed, so that public lines, system lines and entrances can be
// seen (and read by the GUI tests). Lines for the private screen are marked "[私]".
#include <QPlainTextEdit>

#include "room/room_views.h"

namespace vel {

class InterimChatPanel final : public QPlainTextEdit, public ChatSink {
    Q_OBJECT
public:
    explicit InterimChatPanel(QWidget* parent = nullptr);

    void ShowSystemMsg(int kind, int screen, const std::string& text) override;
    void ShowPublicChat(const ChatLineView& line) override;
    void ShowPrivateChat(const ChatLineView& line) override;
    void ShowHtml(const std::string& html) override;
    void ShowPayMsg(int screen, const std::string& html) override;
    void ShowEnterRoom(const proto::UserRecord& user, const proto::RightsRecord& myRights) override;
    void ShowOutRoom(int32_t userId, const std::string& name) override;
    void ShowDice(const std::string& text, int32_t value1, int32_t value2) override;
    void ShowInterest(int32_t senderId, const std::string& senderName, const std::string& receiverName,
                      int32_t number, bool toMe) override;

private:
    void addLine(int screen, const QString& text);
};

// The text of an HTML fragment: tags removed, the common entities decoded, line breaks
// (<br>) kept as spaces.
QString plainFromHtml(const std::string& utf8Html);

} // namespace vel
