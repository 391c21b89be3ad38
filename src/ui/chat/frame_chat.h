#pragma once
// TFrameChat: the lower part of a room window. The public screen (200 lines) above the
// private screen (150 lines), the tool bar, the person spoken to ("大家" or a member, with
// the whisper box "悄悄") and the chat input. Every line the room shows goes through its
// ChatSink operations; the member's actions leave through its events, which the room window
// sets. It also keeps the member's chat font ("FONTCONFIG" of the per-user Config.ini), the
// quick replies ("Shortcut.dat" of the per-user folder), the automatic reply, the display
// switches of the settings menu, fun words and flowers, the dice and the welcome link.
//
// The file formats of the quick replies and FONTCONFIG are in chat/chat_settings.h.
// Also here: the welcome-style dialog TfrmFontSet, the room notice window TfrmRoomNotify,
// the quick-reply editor and the level explanation window.
#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chat/chat_settings.h"
#include "core/client_config.h"
#include "room/room_views.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QMenu;
class QAction;
class QToolButton;
class QSplitter;
class QColor;

namespace vel {

class TEmotion;
class LanguageRes;
class TvelWebChat;
class TvelWebEdit;

// ---- The welcome-style text of TfrmFontSet ----

struct WelcomeStyle {
    QString font = QStringLiteral("宋体");
    int shape = 0;  // 0 常规, 1 斜体, 2 粗体, 3 粗斜体
    int size = 9;
    uint32_t colour = 0xFF0000;  // Windows colour (0x00BBGGRR): blue
    bool operator==(const WelcomeStyle&) const = default;
};
// "font:" + shape word + size + "pt " + font + ";color:#RRGGBB".
QString BuildWelcomeStyle(const WelcomeStyle& s);
WelcomeStyle ParseWelcomeStyle(const QString& text);

class TfrmFontSet : public QDialog {
    Q_OBJECT
public:
    explicit TfrmFontSet(const QString& style, QWidget* parent = nullptr);
    QString styleText() const;
    std::function<void(const QString&)> OnPreview;

private:
    void set(const WelcomeStyle& s);
    WelcomeStyle current() const;
    QComboBox *font_, *shape_, *size_;
    QToolButton* colour_;
    uint32_t colourValue_ = 0xFF0000;
};

// ---- The room notice window ("房间公告") ----

class TfrmRoomNotify : public QDialog {
    Q_OBJECT
public:
    TfrmRoomNotify(const std::string& appDir, const TEmotion* emotions, QWidget* parent = nullptr);
    TvelWebEdit* editor() const { return edit_; }
    // "确定": the input's message.
    std::function<void(const std::string& html)> OnConfirm;
    void confirm();

private:
    TvelWebEdit* edit_;
};

// ---- The chat panel ----

struct FrameChatContext {
    TvelChatCFG& cfg;
    const TEmotion* emotions = nullptr;
    const LanguageRes* phrases = nullptr;
    int32_t userId = 0;
    bool tourist = false;  // per-user files under "0/"
};

class TFrameChat : public QWidget, public ChatSink {
    Q_OBJECT
public:
    static constexpr uint16_t kPublicRows = 200, kPrivateRows = 150;

    explicit TFrameChat(FrameChatContext ctx, QWidget* parent = nullptr);
    ~TFrameChat() override;

    // ---- Events (set by the room window) ----
    std::function<void(int32_t to, bool whisper, const std::string& html, const FontSpec& font, bool autoReply)>
        OnSendChat;
    std::function<void(int32_t to, int32_t funWordNo)> OnSendFunWord;
    std::function<void(int32_t roomId)> OnClickRoomLink;
    std::function<void(int32_t id, int x, int y)> OnOperatePop;
    std::function<void()> OnExchange, OnGame, OnShowGiveList, OnRecharge;
    std::function<void(const std::string& html)> OnRoomNotice;  // publish a room notice
    std::function<void(int32_t id)> OnReqPrivateMic;
    std::function<const proto::UserRecord*(int32_t id)> OnFindUser;
    std::function<void(int32_t id)> OnTargetChanged;  // the person spoken to changed

    // ---- ChatSink ----
    void ShowSystemMsg(int kind, int screen, const std::string& text) override;
    void ShowPublicChat(const ChatLineView& line) override;
    void ShowPrivateChat(const ChatLineView& line) override;
    void ShowHtml(const std::string& html) override;
    void ShowPayMsg(int screen, const std::string& html) override;
    void ShowNotice(int screen, const std::string& picture, const std::string& memberHtml,
                    const std::string& credit) override;
    void ShowEnterRoom(const proto::UserRecord& user, const proto::RightsRecord& myRights) override;
    void ShowOutRoom(int32_t userId, const std::string& name) override;
    void ShowDice(const std::string& text, int32_t value1, int32_t value2) override;
    void ShowInterest(int32_t senderId, const std::string& senderName, const std::string& receiverName,
                      int32_t number, bool toMe) override;
    void ShowMicNotice(int32_t actorId, int32_t targetId, int newKind, int oldKind, const std::string& targetName,
                       const std::string& actorName);
    void ShowWeekStar(const std::string& text);

    // ---- Other operations ----
    // Selects the entry of that member, or appends one and selects it (name at most 30 GBK bytes).
    void AddTarget(int32_t id, const std::string& name);
    void ClearTargets();
    int32_t targetId() const;
    void SetUserID(int32_t id);
    // Sends a chat message (empty text: nothing).
    void SendChat(const FontSpec& font, bool autoReply, int32_t targetId, const std::string& text);
    bool IsGiftSoundOn() const { return !ctx_.cfg.user().isAudioGive; }
    bool IsFlashOn() const { return !ctx_.cfg.user().isFlash; }
    bool IsHornOn() const { return !ctx_.cfg.user().isMessageLaba; }

    // The automatic reply (text: markup removed, cut at the first line end).
    void setAutoReply(bool on, const std::string& text);
    bool autoReplyOn() const { return autoReplyOn_; }
    const std::string& autoReplyText() const { return autoReply_; }

    // Quick replies: reloads Shortcut.dat and rebuilds the menu.
    void reloadShortcuts();
    const TShortcut& shortcuts() const { return shortcut_; }
    QMenu* shortcutMenu() const { return shortcutMenu_; }
    QMenu* funWordMenu() const { return funMenu_; }
    QMenu* flowerMenu() const { return flowerMenu_; }
    QMenu* settingsMenu() const { return setMenu_; }

    TvelWebChat* publicView() const { return pub_; }
    TvelWebChat* privateView() const { return pri_; }
    TvelWebEdit* editor() const { return edit_; }
    QComboBox* targetBox() const { return targets_; }
    QCheckBox* whisperBox() const { return whisper_; }
    // The room notice window (opened by its tool button); null when closed.
    TfrmRoomNotify* roomNotify() const;
    void openRoomNotify();

    std::string fontConfigPath() const;
    std::string shortcutPath() const;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    // Builders of the constructor, in the order it calls them.
    void buildViews();
    TvelWebChat* makeView(const char* name, uint16_t rows, bool roll);
    void buildMenus();
    void buildSettingsMenu();
    QWidget* buildToolBar();
    QToolButton* addToolButton(QWidget* bar, const char* name, const char* hint, const char* picture,
                               const char* text, std::function<void()> action);
    QHBoxLayout* buildTargetBox();
    QHBoxLayout* buildInputRow();
    void buildLayout(QWidget* bar, QHBoxLayout* targetRow, QHBoxLayout* inputRow);
    void buildHoverButtons();
    QToolButton* makeHoverButton(const char* name, const char* text, const char* picture);

    // Slots of the panel's own widgets.
    void sendWelcomeNotice(int32_t userId);
    void askAutoReplyText();
    void showRoleWindow();
    void sendOrShowShortcuts();
    void showHoverButtons(TvelWebChat* view);
    void hideHoverButtonsLater();
    void toggleHoverScroll();

    struct Impl;
    Impl* d;
    FrameChatContext ctx_;
    TvelWebChat* pub_;
    TvelWebChat* pri_;
    TvelWebEdit* edit_;
    QComboBox* targets_;
    QCheckBox* whisper_;
    QMenu* funMenu_;
    QMenu* flowerMenu_;
    QMenu* shortcutMenu_;
    QMenu* setMenu_;
    TShortcut shortcut_;
    bool autoReplyOn_ = false;
    std::string autoReply_;
};

} // namespace vel
