#include "ui/chat/web_view.h"

#include "chat/emotion.h"
#include "chat/language_res.h"
#include "core/log.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include <map>
#include <memory>
#include <mutex>

namespace vel {

namespace {

QString u8(const std::string& s) { return QString::fromStdString(s); }

QString jsString(const QString& s) {
    // A JSON array of one string is a valid JavaScript literal; take its element.
    const QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

// DOMPurify (from the application folder) and the view's helpers, run in the application's
// script world of every chat document. Lines are sanitised into DOM fragments and appended;
// the hooks drop what DOMPurify lets through but a chat line has no use for: data: and
// script URLs anywhere, style values that place or load things.
const char* kHelpers = R"JS(
(function () {
  if (typeof DOMPurify === 'undefined') { window.__velNoPurify = true; return; }
  var badUrl = /^\s*(javascript|vbscript|data|livescript)\s*:/i;
  var badStyle = /(position|url\s*\(|expression|behavior|binding|@import|javascript|vbscript)/i;
  DOMPurify.addHook('uponSanitizeAttribute', function (node, data) {
    var n = data.attrName;
    if ((n === 'href' || n === 'src' || n === 'background' || n === 'xlink:href') && badUrl.test(data.attrValue))
      data.keepAttr = false;
    if (n === 'style' && badStyle.test(data.attrValue)) data.keepAttr = false;
    // A "font:" shorthand without a family (the chat line's "font: italic bold 12pt;") is
    // invalid CSS and would be dropped whole; write it out as the properties it names.
    if (n === 'style' && data.keepAttr !== false)
      data.attrValue = data.attrValue.replace(/(^|;)\s*font\s*:\s*((?:italic|bold|normal|\s)*?)\s*(\d+(?:\.\d+)?)pt\s*(?=;|$)/ig,
        function (m, lead, words, size) {
          return lead + (/italic/i.test(words) ? 'font-style:italic;' : '') +
                 (/bold/i.test(words) ? 'font-weight:bold;' : '') + 'font-size:' + size + 'pt';
        });
  });
  var config = {
    RETURN_DOM_FRAGMENT: true,
    ALLOW_DATA_ATTR: false,
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'option', 'iframe', 'frame',
                  'frameset', 'object', 'embed', 'applet', 'svg', 'math', 'meta', 'link', 'base', 'template',
                  'video', 'audio', 'source', 'track', 'dialog', 'details'],
    FORBID_ATTR: ['id', 'name', 'srcset', 'action', 'formaction', 'target', 'ping', 'background']
  };
  // The configuration is parsed once (per call it would cost more than the cleaning);
  // each line becomes its own DOM fragment, so no line can reach into another, and nothing
  // is serialised and parsed again on the way into the page.
  DOMPurify.setConfig(config);
  window.__velSanitize = function (html) { return DOMPurify.sanitize(html); };
  window.__velAppend = function (clear, lines, scroll) {
    var b = document.body;
    if (!b) return 0;
    if (clear) b.innerHTML = '';
    var all = document.createDocumentFragment();
    for (var i = 0; i < lines.length; ++i) all.appendChild(window.__velSanitize(lines[i]));
    b.appendChild(all);
    if (scroll) window.scrollBy(0, b.scrollHeight);
    return b.childElementCount;
  };
})();
)JS";

QString purifySource(const std::string& appDir) {
    static std::mutex m;
    static std::map<std::string, QString> cache;
    std::lock_guard lock(m);
    auto it = cache.find(appDir);
    if (it != cache.end()) return it->second;
    QFile f(u8(appDir) + "js/purify.min.js");
    QString src;
    if (f.open(QIODevice::ReadOnly)) src = QString::fromUtf8(f.readAll());
    else debugMessage("chat view: js/purify.min.js missing; chat lines will not be shown");
    cache.emplace(appDir, src);
    return src;
}

} // namespace

const TEmotion& sharedEmotions(const std::string& appDir) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<TEmotion>> cache;
    std::lock_guard lock(m);
    auto& slot = cache[appDir];
    if (!slot) slot = std::make_unique<TEmotion>(appDir + "Picture/Emotion/");
    return *slot;
}

// ---------------------------------------------------------------------------------------

class TqlmWebBrowser::Page final : public QWebEnginePage {
public:
    Page(TqlmWebBrowser* owner) : QWebEnginePage(owner), owner_(owner) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (type == NavigationTypeLinkClicked) {
            const QString target = QUrl::fromPercentEncoding(url.toEncoded());
            QPointer<TqlmWebBrowser> o(owner_);
            // Reported after the page's call returns: the handler may change the view.
            QTimer::singleShot(0, owner_, [o, target] {
                if (o) emit o->linkClicked(target);
            });
            return false;
        }
        if (isMainFrame && owner_->allowLoad_) {
            owner_->allowLoad_ = false;
            return true;
        }
        return false;  // reloads, redirects, form posts, frames: the document never changes
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    TqlmWebBrowser* owner_;
};

TqlmWebBrowser::TqlmWebBrowser(const std::string& appDir, QWidget* parent)
    : QWebEngineView(parent), appDir_(appDir) {
    if (!appDir_.empty() && appDir_.back() != '/') appDir_ += '/';
    auto* page = new Page(this);
    QWebEngineSettings* s = page->settings();
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);  // no page script, ever
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    setPage(page);
    connect(this, &QWebEngineView::loadFinished, this, &TqlmWebBrowser::documentLoaded);
    setAcceptDrops(false);
    // Constructed by navigating to the empty page; derived classes add to the head later, so
    // the load starts from the event loop.
    QTimer::singleShot(0, this, [this] { loadDocument(); });
}

TqlmWebBrowser::~TqlmWebBrowser() = default;

QString TqlmWebBrowser::headHtml() const { return {}; }

QString TqlmWebBrowser::bodyStyleScript() const {
    QString js = QStringLiteral("(function(){var s=document.body.style;");
    js += "s.borderStyle='none';s.wordBreak='break-all';s.overflowWrap='break-word';";
    if (bgcolor_ != QLatin1String("#FFFFFF")) js += "s.backgroundColor=" + jsString(bgcolor_) + ";";
    js += "s.backgroundImage=" +
          jsString(background_.isEmpty() ? QString("none") : "url(" + jsString(QUrl::fromLocalFile(background_).toString()) + ")") +
          ";";
    js += QString("s.overflow='%1';").arg(showScrollBar_ ? "auto" : "hidden");
    js += "})();";
    return js;
}

void TqlmWebBrowser::loadDocument() {
    ready_ = false;
    const QString html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                         "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'; object-src 'none'; "
                         "frame-src 'none'; form-action 'none'; base-uri 'none'\">" +
                         headHtml() + "</head><body style=\"margin:2px\"></body></html>";
    allowLoad_ = true;
    setHtml(html, QUrl::fromLocalFile(u8(appDir_)));
}

void TqlmWebBrowser::documentLoaded(bool ok) {
    allowLoad_ = false;
    if (ready_) return;
    watchFocusProxy();
    if (!ok) debugMessage("chat view: empty document did not load");
    page()->runJavaScript(purifySource(appDir_) + "\n;" + kHelpers + bodyStyleScript(), QWebEngineScript::ApplicationWorld);
    ready_ = true;
    onDocumentReady();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [js, cb] : waiting) runScript(js, std::move(cb));
    emit documentReady();
}

void TqlmWebBrowser::runScript(const QString& js, std::function<void(const QVariant&)> cb) {
    if (!ready_) {
        waiting_.emplace_back(js, std::move(cb));
        return;
    }
    flushPending();
    if (cb)
        page()->runJavaScript(js, QWebEngineScript::ApplicationWorld, [cb = std::move(cb)](const QVariant& v) { cb(v); });
    else
        page()->runJavaScript(js, QWebEngineScript::ApplicationWorld);
}

void TqlmWebBrowser::setBackground(const QString& file) {
    background_ = file;
    if (ready_) runScript(bodyStyleScript());
}

void TqlmWebBrowser::setBgcolor(const QString& colour) {
    const bool changed = colour != bgcolor_;
    bgcolor_ = colour;
    if (ready_ && (changed || colour != QLatin1String("#FFFFFF"))) runScript(bodyStyleScript());
}

void TqlmWebBrowser::setShowScrollBar(bool on) {
    showScrollBar_ = on;
    if (ready_) runScript(bodyStyleScript());
}

void TqlmWebBrowser::ClearView() {
    if (ready_) runScript(QStringLiteral("document.body.innerHTML='';"));
}

void TqlmWebBrowser::CopySelection() { triggerPageAction(QWebEnginePage::Copy); }
void TqlmWebBrowser::SelectAll() { triggerPageAction(QWebEnginePage::SelectAll); }

void TqlmWebBrowser::contextMenuEvent(QContextMenuEvent* e) {
    e->accept();
    if (!ShowPopMenu) return;
    if (!PopupMenu) {
        QMenu* m = createStandardContextMenu();
        m->setAttribute(Qt::WA_DeleteOnClose);
        m->popup(e->globalPos());
        return;
    }
    if (OnBefordShowPopupMenu) OnBefordShowPopupMenu();
    PopupMenu->popup(e->globalPos());
}

void TqlmWebBrowser::watchFocusProxy() {
    QWidget* proxy = focusProxy();
    if (proxy && proxy != watchedProxy_) {
        proxy->installEventFilter(this);
        watchedProxy_ = proxy;
    }
}

bool TqlmWebBrowser::event(QEvent* e) {
    if (e->type() == QEvent::ChildPolished || e->type() == QEvent::ChildAdded)
        QTimer::singleShot(0, this, [this] { watchFocusProxy(); });
    return QWebEngineView::event(e);
}

bool TqlmWebBrowser::eventFilter(QObject* watched, QEvent* e) {
    if (watched == watchedProxy_ && (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride)) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_F5 && !EnableRefresh) {
            e->accept();
            return true;
        }
    }
    return QWebEngineView::eventFilter(watched, e);
}

// ---------------------------------------------------------------------------------------

TqlmWebView::TqlmWebView(const std::string& appDir, QWidget* parent) : TqlmWebBrowser(appDir, parent), log_(150) {
    EnableRefresh = false;
}

void TqlmWebView::setCssFile(const QString& path) {
    if (!QFileInfo(path).isFile()) return;
    cssFile_ = path;
    if (isDocumentReady()) {
        runScript("(function(){var l=document.createElement('link');l.rel='stylesheet';l.href=" +
                  jsString(QUrl::fromLocalFile(path).toString()) +
                  ";document.head.insertBefore(l,document.head.firstChild);document.body.style.margin='0px';})();");
    }
}

QString TqlmWebView::headHtml() const {
    // Our own rules first (the dice), then the style sheet, which may override them.
    QString head = QStringLiteral(
        "<style>@keyframes velroll{0%{transform:rotate(0deg)}60%{transform:rotate(720deg)}100%{transform:rotate(720deg)}}"
        ".velDice{display:inline-block;font-size:28pt;line-height:1;margin:0 4px;color:#333;"
        "font-family:'DejaVu Sans',sans-serif;animation:velroll 1.2s ease-out 1}</style>");
    if (!cssFile_.isEmpty())
        head += "<link rel=\"stylesheet\" href=\"" + QUrl::fromLocalFile(cssFile_).toString().toHtmlEscaped() + "\">";
    return head;
}

void TqlmWebView::onDocumentReady() {
    if (!cssFile_.isEmpty()) page()->runJavaScript("document.body.style.margin='0px';", QWebEngineScript::ApplicationWorld);
    scheduleFlush();
}

void TqlmWebView::AddHtml(const std::string& html, bool scroll) {
    if (html.empty()) return;
    if (log_.AddHtml(html)) {
        pending_.clear();
        pendingClear_ = true;
    }
    pending_.push_back(html);
    pendingScroll_ = pendingScroll_ || scroll;
    scheduleFlush();
}

void TqlmWebView::ClearView() {
    log_.ClearView();
    pending_.clear();
    pendingClear_ = false;
    TqlmWebBrowser::ClearView();
}

void TqlmWebView::scheduleFlush() {
    if (flushScheduled_) return;
    flushScheduled_ = true;
    QPointer<TqlmWebView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->flushScheduled_ = false;
        self->flushPending();
    });
}

void TqlmWebView::flushPending() {
    if (!isDocumentReady() || (pending_.empty() && !pendingClear_)) return;
    QJsonArray lines;
    for (const auto& l : pending_) lines.append(QString::fromStdString(l));
    largestBatch_ = std::max(largestBatch_, int(pending_.size()));
    const QString js = QString("window.__velAppend && window.__velAppend(%1,%2,%3);")
                           .arg(pendingClear_ ? "true" : "false",
                                QString::fromUtf8(QJsonDocument(lines).toJson(QJsonDocument::Compact)),
                                pendingScroll_ ? "true" : "false");
    pending_.clear();
    pendingClear_ = false;
    pendingScroll_ = false;
    page()->runJavaScript(js, QWebEngineScript::ApplicationWorld);
}

// ---------------------------------------------------------------------------------------

TvelWebChat::TvelWebChat(const std::string& appDir, const TEmotion* emotions, const LanguageRes* phrases,
                         QWidget* parent)
    : TqlmWebView(appDir, parent), phrases_(phrases), menu_(new QMenu(this)) {
    builder_.emotions = emotions;
    builder_.giftFolder = this->appDir() + "Picture/Gift/";
    menu_->addAction("复制(&C)", this, [this] { CopySelection(); });
    menu_->addAction("全选(&A)", this, [this] { SelectAll(); });
    menu_->addSeparator();
    menu_->addAction("清屏(&L)", this, [this] { ClearView(); });
    PopupMenu = menu_;
    connect(this, &TqlmWebBrowser::linkClicked, this, &TvelWebChat::handleLink);
}

void TvelWebChat::AddChatMsg(const ChatLineView& line, const std::string& senderIcon, const std::string& receiverIcon) {
    AddLine(builder_.BuildChatMsg(line, senderIcon, receiverIcon));
}

void TvelWebChat::AddSystemMsg(int kind, const std::string& title, const std::string& text, const std::string& payText,
                               int32_t payNumber) {
    AddLine(builder_.BuildSystemMsg(kind, title, text, payText, payNumber));
}

void TvelWebChat::AddOutRoomMsg(int32_t userId, const std::string& nickname) {
    AddLine(builder_.BuildOutRoomMsg(userId, nickname));
}

void TvelWebChat::AddInterestMsg(int32_t actorId, const std::string& actorName, int32_t targetId,
                                 const std::string& targetName, int32_t number) {
    const std::array<std::string, 2> phrases =
        phrases_ ? phrases_->GetInterestingStrs(number) : std::array<std::string, 2>{};
    AddLine(builder_.BuildInterestMsg(actorId, actorName, targetId, targetName, phrases));
}

void TvelWebChat::AddMicNotice(int32_t actorId, int32_t targetId, int newKind, int oldKind,
                               const std::string& targetName, const std::string& actorName) {
    AddLine(builder_.BuildMicNotice(actorId, targetId, newKind, oldKind, targetName, actorName));
}

void TvelWebChat::AddWeekStar(const std::string& text) { AddLine(builder_.BuildWeekStar(text)); }

void TvelWebChat::handleLink(const QString& url) {
    const LinkClick c = parseLinkClick(url.toStdString(), builder_.UserID, [this](int32_t id) {
        std::string nick;
        if (OnGetUserNick) OnGetUserNick(id, nick);
        return nick;
    });
    switch (c.action) {
    case LinkClick::Action::SelectUser: {
        if (OnSelectUser) OnSelectUser(this, c.id, c.nick);
        if (c.operatePop && OperatePop) {
            const QPoint p = QCursor::pos();
            OperatePop(c.id, p.x(), p.y());
        }
        break;
    }
    case LinkClick::Action::ClickInRoom:
        if (OnClickInRoom) OnClickInRoom(c.id);
        break;
    case LinkClick::Action::ReqVideo:
        if (OnReqVideo) OnReqVideo(c.id);
        break;
    case LinkClick::Action::ClickWelcome:
        if (OnClickWelcome) OnClickWelcome(c.id);
        break;
    default:
        break;  // ordinary links are never followed inside a chat view
    }
}

void TvelWebChat::enterEvent(QEnterEvent* e) {
    TqlmWebView::enterEvent(e);
    if (OnMouseEnter) OnMouseEnter();
}

void TvelWebChat::leaveEvent(QEvent* e) {
    TqlmWebView::leaveEvent(e);
    if (OnMouseLeave) OnMouseLeave();
}

} // namespace vel
