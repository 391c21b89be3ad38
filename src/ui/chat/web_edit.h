#pragma once
// The chat input: an editable HTML document (TqlmWebEdit) with the message font applied to
// its body, and the chat editor TvelWebEdit on top of it (Enter sends, the emotion picker,
// the font dialog, the reduction of the document to the compact message that is sent).
// Pasted and dropped content always arrives as plain text: the page's paste and drop
// events are answered in the application's script world with the text only.
#include <QPointer>

#include <cstdint>
#include <functional>
#include <string>

#include "room/room_views.h"
#include "ui/chat/select_emotion.h"
#include "ui/chat/web_view.h"

class QMenu;

namespace vel {

class TEmotion;
struct TEmotionInfo;
class TfrmSelectEmotion;

class TqlmWebEdit : public TqlmWebBrowser {
    Q_OBJECT
public:
    explicit TqlmWebEdit(const std::string& appDir, QWidget* parent = nullptr);

    // ---- Font properties (applied to the document's body) ----
    const QString& FontName() const { return fontName_; }
    void setFontName(const QString& v);
    uint8_t FontSize() const { return fontSize_; }
    void setFontSize(uint8_t v);
    uint32_t FontColor() const { return fontColor_; }  // Windows colour 0x00BBGGRR
    void setFontColor(uint32_t v);
    uint8_t FontStyles() const { return fontStyles_; }  // bit 0 bold, 1 italic, 2 underline, 3 strike-out
    void setFontStyles(uint8_t v);
    FontSpec font() const;

    // Key events of the document: Cancel swallows the key.
    using TKeyEvent = std::function<void(int key, bool shift, bool ctrl, bool& cancel)>;
    TKeyEvent OnKeyDown, OnKeyUP;

    // The body's outer HTML (asynchronous: cb runs when the page answered).
    void GetBodyHtml(std::function<void(const std::string&)> cb);
    // Pastes an HTML fragment (UTF-8) at the caret.
    void InsertHtml(const std::string& html);
    // Inserts an image element for an existing file: <img src="file://path" >.
    void InsertPicture(const std::string& path);
    void ClearView() override;

protected:
    void onDocumentReady() override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    QString fontScript() const;
    void applyFont();

    QString fontName_ = QStringLiteral("宋体");
    uint8_t fontSize_ = 13;
    uint32_t fontColor_ = 0;
    uint8_t fontStyles_ = 0;
};

class TvelWebEdit : public TqlmWebEdit {
    Q_OBJECT
public:
    TvelWebEdit(const std::string& appDir, const TEmotion* emotions, QWidget* parent = nullptr);
    ~TvelWebEdit() override;

    bool EnterSend = true;
    // A message to send; true when accepted (the editor is then emptied).
    std::function<bool(const std::string& msg, const FontSpec& font)> OnSendMsg;
    std::function<void(const FontSpec& font)> OnSaveFont;

    // Takes the message and offers it to OnSendMsg.
    void Send();
    // The message as it would be sent (asynchronous).
    void GetChatMsg(std::function<void(const std::string&)> cb);
    // The font dialog; true when the member confirmed. OnSaveFont is raised either way.
    bool ChooseFont();
    // Opens the emotion picker with its top-left corner at a screen point.
    void ShowEmotionPicker(const QPoint& at, bool funSet = false);
    TfrmSelectEmotion* picker() const { return picker_; }

    const TEmotion* emotions() const { return emotions_; }

private:
    const TEmotion* emotions_;
    QPointer<TfrmSelectEmotion> picker_;
    QMenu* menu_;
};

} // namespace vel
