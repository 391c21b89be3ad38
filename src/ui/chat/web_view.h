#pragma once
// The chat views on Qt WebEngine.
//
// TqlmWebBrowser hosts one empty HTML document (body styles, background, scroll bar), blocks
// every navigation of its own (link clicks are reported, never followed; F5 never reaches the
// page) and offers its context menu. Page scripts are switched off: everything the view does
// runs in the application's isolated script world, which shares the DOM but not the page's
// globals, so nothing inside a chat line can ever run.
//
// TqlmWebView appends HTML lines at the end of the body under a line limit (MaxRow: the line
// after the limit empties the view). Lines are queued; in time slices that yield to the event
// loop each line is cleaned by the allow-list of cleanMarkup (which also closes whatever it
// leaves open) and a slice goes to the page in one call, where it is checked once more as a
// second layer before it is inserted: the lines the line builder made (the client's own parts
// around member text it cleaned) by one walk over the parsed lines against the same
// allow-list, every other line (and any built line the walk finds outside the list) by
// DOMPurify (js/purify.min.js of the application folder) configured to that list. One slice
// is in the page at a time (a second only when enough lines wait), so lines that arrive one
// by one are gathered while the page is busy. Scripts run in order with the lines. Lines
// added before the document is ready wait for it.
//
// TvelWebChat is the chat view proper: one add operation per line kind (built by
// ChatLineBuilder), the chat switches and filter, and clicks on internal links
// ("link[UserInfo:10023]") turned into events.
#include <QWebEngineView>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "chat/chat_html.h"
#include "chat/chat_lines.h"
#include "chat/markup_clean.h"

class QMenu;

namespace vel {

class TEmotion;
class LanguageRes;

// The emotion catalogue of an application folder, loaded once and shared by every view,
// editor and picker of the process.
const TEmotion& sharedEmotions(const std::string& appDir);

// The family chat text falls back to when its own font is missing here (the Windows fonts
// of other members, the default "宋体"): the first of Noto Sans CJK SC, Source Han Sans SC,
// WenQuanYi Zen Hei and WenQuanYi Micro Hei that has a bold face, so bold chat text is
// really bold; else the first of them present; empty when none is.
QString chatFallbackFamily();

class TqlmWebBrowser : public QWebEngineView {
    Q_OBJECT
public:
    // appDir: the application folder (ends with '/'); relative pictures resolve against it.
    explicit TqlmWebBrowser(const std::string& appDir, QWidget* parent = nullptr);
    ~TqlmWebBrowser() override;

    // ---- Properties ----
    const QString& background() const { return background_; }
    void setBackground(const QString& file);
    const QString& bgcolor() const { return bgcolor_; }
    void setBgcolor(const QString& colour);
    bool showScrollBar() const { return showScrollBar_; }
    void setShowScrollBar(bool on);
    QMenu* PopupMenu = nullptr;  // not owned
    bool ShowPopMenu = true;
    bool EnableRefresh = true;
    std::function<void()> OnBefordShowPopupMenu;

    // ---- Operations ----
    virtual void ClearView();
    void CopySelection();
    void SelectAll();

    bool isDocumentReady() const { return ready_; }
    const std::string& appDir() const { return appDir_; }
    // Runs a script in the application's world once the document is ready (in call order
    // with everything the view sends); cb receives its result.
    void runScript(const QString& js, std::function<void(const QVariant&)> cb = {});
    // Runs a script at once (the caller keeps the order).
    void runScriptNow(const QString& js, std::function<void(const QVariant&)> cb = {});

signals:
    void documentReady();
    // A link target the member clicked (decoded URL); the navigation itself is cancelled.
    void linkClicked(const QString& url);

protected:
    // Markup placed in <head> of the empty document (style sheets).
    virtual QString headHtml() const;
    // Called when the document is ready, before queued scripts run.
    virtual void onDocumentReady() {}
    // Takes a script that must wait behind queued lines; false: run it now.
    virtual bool queueScript(const QString&, std::function<void(const QVariant&)>&) { return false; }
    QString bodyStyleScript() const;

    void contextMenuEvent(QContextMenuEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    bool event(QEvent* e) override;

    void loadDocument();

private:
    class Page;
    friend class Page;
    void watchFocusProxy();
    void documentLoaded(bool ok);

    std::string appDir_;
    QString background_;
    QString bgcolor_ = QStringLiteral("#FFFFFF");
    bool showScrollBar_ = true;
    bool ready_ = false;
    bool allowLoad_ = false;
    std::vector<std::pair<QString, std::function<void(const QVariant&)>>> waiting_;
    QObject* watchedProxy_ = nullptr;
};

class TqlmWebView : public TqlmWebBrowser {
    Q_OBJECT
public:
    explicit TqlmWebView(const std::string& appDir, QWidget* parent = nullptr);

    // The style sheet linked into the document; ignored (not even stored) when the file
    // does not exist.
    const QString& CssFile() const { return cssFile_; }
    void setCssFile(const QString& path);
    uint16_t MaxRow() const { return log_.maxRow(); }
    void setMaxRow(uint16_t m) { log_.setMaxRow(m); }

    // Appends one line (UTF-8 HTML); an empty line is dropped. scroll brings the end of the
    // document into view.
    void AddHtml(const std::string& html, bool scroll);
    // Appends the line that make() returns, built when the line's slice goes to the page
    // (in order with every other line); an empty result is dropped and not counted. built:
    // make() comes from the line builder, whose lines are balanced and cleaned already.
    void AddLater(std::function<std::string()> make, bool scroll, bool built = false);
    void ClearView() override;

    // The lines the view holds (what the document shows, before the page's sanitiser).
    const ChatLog& log() const { return log_; }
    // Number of lines that went to the page in one call, largest so far.
    int largestBatch() const { return largestBatch_; }

protected:
    QString headHtml() const override;
    void onDocumentReady() override;
    bool queueScript(const QString& js, std::function<void(const QVariant&)>& cb) override;

private:
    struct Item {
        std::string html;                   // a line ready, or
        std::function<std::string()> make;  // a line built when its slice is sent
        bool scroll = false;
        QString script;                     // otherwise a script
        std::function<void(const QVariant&)> cb;
        bool built = false;                 // balanced and cleaned by the line builder
        bool isLine() const { return !html.empty() || make; }
    };
    void scheduleFlush();
    void flushSlice();
    bool pageHasRoom() const;

    QString cssFile_;
    ChatLog log_;
    std::deque<Item> queue_;
    bool flushScheduled_ = false;
    int inFlight_ = 0;
    int largestBatch_ = 0;
    MarkupPolicy linePolicy_;
};

class TvelWebChat : public TqlmWebView {
    Q_OBJECT
public:
    // emotions and phrases are not owned (either may be null).
    TvelWebChat(const std::string& appDir, const TEmotion* emotions, const LanguageRes* phrases,
                QWidget* parent = nullptr);

    // ---- Properties ----
    bool DisReceChat() const { return builder_.DisReceChat; }
    void setDisReceChat(bool v) { builder_.DisReceChat = v; }
    bool DisReceComeAndOut() const { return builder_.DisReceComeAndOut; }
    void setDisReceComeAndOut(bool v) { builder_.DisReceComeAndOut = v; }
    bool AutoScroll = true;
    void setFilter(const std::string& pattern) { builder_.setFilter(pattern); }
    const std::string& Filter() const { return builder_.filter().pattern(); }
    int32_t UserID() const { return builder_.UserID; }
    void setUserID(int32_t id) { builder_.UserID = id; }
    void setGiftFolder(const std::string& folder) { builder_.giftFolder = folder; }
    // The line builder with the view's settings, for the line kinds other panels add.
    const ChatLineBuilder& builder() const { return builder_; }

    // ---- Events ----
    std::function<void(int32_t id, std::string& nick)> OnGetUserNick;
    std::function<void(TvelWebChat*, int32_t id, const std::string& nick)> OnSelectUser;
    std::function<void(int32_t id, int x, int y)> OperatePop;
    std::function<void(int32_t roomId)> OnClickInRoom;
    std::function<void(int32_t id)> OnReqVideo;
    std::function<void(int32_t id)> OnClickWelcome;
    std::function<void()> OnClickPay;  // never raised by the view
    std::function<void()> OnMouseEnter, OnMouseLeave;

    // ---- Add operations (each appends with AutoScroll) ----
    void AddChatMsg(const ChatLineView& line, const std::string& senderIcon = {},
                    const std::string& receiverIcon = {});
    void AddSystemMsg(int kind, const std::string& title, const std::string& text,
                      const std::string& payText = {}, int32_t payNumber = 0);
    void AddOutRoomMsg(int32_t userId, const std::string& nickname);
    void AddInterestMsg(int32_t actorId, const std::string& actorName, int32_t targetId,
                        const std::string& targetName, int32_t number);
    void AddMicNotice(int32_t actorId, int32_t targetId, int newKind, int oldKind, const std::string& targetName,
                      const std::string& actorName);
    void AddWeekStar(const std::string& text);
    // Any line already built (empty: dropped).
    void AddLine(const std::string& html) { AddHtml(html, AutoScroll); }

    // Acts on a clicked link target as the view does (public for the panel and tests).
    void handleLink(const QString& url);

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    ChatLineBuilder builder_;
    const LanguageRes* phrases_;
    QMenu* menu_;
};

} // namespace vel
