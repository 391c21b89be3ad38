/*
 * Turns a web page in design mode into the chat input. TqlmWebEdit holds the font as members and
 * mirrors it into the body's style, inserts markup through a sanitising page function and reads
 * the body back through a callback. TvelWebEdit builds on it with the context menu, Enter
 * handling, the font dialog and the emotion picker. A sent message runs from eventFilter through
 * OnKeyDown to Send, has its body reduced by ReduceEditorHtml, goes to OnSendMsg and is cleared
 * from the input once that accepts it.
 */
#include "ui/chat/web_edit.h"

#include "chat/chat_html.h"
#include "chat/chat_message.h"
#include "chat/emotion.h"
#include "core/text.h"

#include <QFileInfo>
#include <QFontDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMenu>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include "ui/chat/select_emotion.h"

namespace vel {

namespace {

// Makes a quoted, escaped JavaScript literal. The string is wrapped in a one-element array because
// QJsonDocument takes an array or object at the top level; cutting the first and last byte then
// drops the brackets, so ["a\"b"] becomes "a\"b".
QString jsString(const QString& s) {
    const QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

// Design mode and the paste and drop filters: whatever the clipboard or the drag holds,
// only its plain text goes in, with '<' and '>' as entities and line ends as <br>.
const char* kEditorSetup = R"JS(
(function () {
  if (typeof DOMPurify !== 'undefined') DOMPurify.clearConfig(); // the editor passes its own
  document.designMode = 'on';
  function asHtml(t) {
    return String(t || '').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\r\n|\n|\r/g, '<br>');
  }
  function insertText(t) { document.execCommand('insertHTML', false, asHtml(t)); }
  document.addEventListener('paste', function (e) {
    e.preventDefault();
    insertText(e.clipboardData ? e.clipboardData.getData('text/plain') : '');
  }, true);
  document.addEventListener('dragover', function (e) { e.preventDefault(); }, true);
  document.addEventListener('drop', function (e) {
    e.preventDefault();
    var dt = e.dataTransfer;
    if (!dt) return;
    if (document.caretRangeFromPoint) {
      var r = document.caretRangeFromPoint(e.clientX, e.clientY);
      if (r) { var s = window.getSelection(); s.removeAllRanges(); s.addRange(r); }
    }
    insertText(dt.getData('text/plain'));
  }, true);
  window.__velInsert = function (html) {
    document.body.focus();
    var clean = DOMPurify.sanitize(html, {ALLOW_DATA_ATTR: false, ALLOWED_URI_REGEXP: /^(?:file:|https?:|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i});
    document.execCommand('insertHTML', false, clean);
  };
})();
)JS";

} // namespace

TqlmWebEdit::TqlmWebEdit(const std::string& appDir, QWidget* parent) : TqlmWebBrowser(appDir, parent) {
    EnableRefresh = false;
    // Drops are let in here; the page's drop handler reduces them to plain text.
    setAcceptDrops(true);
}

FontSpec TqlmWebEdit::font() const {
    return FontSpec{fontName_.toStdString(), fontSize_, int32_t(fontColor_), fontStyles_};
}

// Styles the whole body, so one font applies to the entire message. Style bits are 1 bold, 2
// italic, 4 underline and 8 strike-out: 5 gives bold with underline, 12 gives "underline
// line-through". Name and colour pass through jsString because they land in script code.
QString TqlmWebEdit::fontScript() const {
    const bool underline = fontStyles_ & 4, strike = fontStyles_ & 8;
    QString deco = (underline ? QString("underline ") : QString()) + (strike ? "line-through" : "");
    if (deco.trimmed().isEmpty()) deco = "none";
    const QString colour = QString::fromStdString(colourToHtml(fontColor_));
    return QString("(function(){var s=document.body.style;s.fontFamily=%1;s.fontSize='%2pt';s.color=%3;"
                   "document.linkColor=%3;s.fontWeight='%4';s.fontStyle='%5';s.textDecoration='%6';"
                   "s.minHeight='100%';s.outline='none';})();")
        .arg(jsString(fontName_))
        .arg(fontSize_)
        .arg(jsString(colour))
        .arg(fontStyles_ & 1 ? "bold" : "normal")
        .arg(fontStyles_ & 2 ? "italic" : "normal")
        .arg(deco.trimmed());
}

// Before the document is ready the value just stays in its member; onDocumentReady then applies
// the font in one go.
void TqlmWebEdit::applyFont() {
    if (isDocumentReady()) runScript(fontScript());
}

void TqlmWebEdit::setFontName(const QString& v) { fontName_ = v; applyFont(); }
void TqlmWebEdit::setFontSize(uint8_t v) { fontSize_ = v; applyFont(); }
// Keeps the three colour bytes and drops the top byte of a Windows colour value.
void TqlmWebEdit::setFontColor(uint32_t v) { fontColor_ = v & 0xFFFFFF; applyFont(); }
void TqlmWebEdit::setFontStyles(uint8_t v) { fontStyles_ = v & 0x0F; applyFont(); }

void TqlmWebEdit::onDocumentReady() {
    // Setup and font run as one script in the application world. Globals set there, such as
    // __velInsert, are separate from those of the page's own scripts, so code calling them must
    // run in the same world.
    page()->runJavaScript(QString::fromUtf8(kEditorSetup) + fontScript(), QWebEngineScript::ApplicationWorld);
}

// The body arrives through the callback and not as a return value, so callers must not count on
// the editor still being alive by then.
void TqlmWebEdit::GetBodyHtml(std::function<void(const std::string&)> cb) {
    runScript(QStringLiteral("document.body.outerHTML"),
              [cb = std::move(cb)](const QVariant& v) { cb(v.toString().toStdString()); });
}

void TqlmWebEdit::InsertHtml(const std::string& html) {
    // The guard makes an insert do nothing while the setup script has not run yet. The markup
    // travels as a string literal and is sanitised in the page before it reaches the document.
    runScript("window.__velInsert && window.__velInsert(" + jsString(QString::fromStdString(html)) + ");");
}

void TqlmWebEdit::InsertPicture(const std::string& path) {
    // A path that is no existing file is dropped, which avoids a broken picture in the message.
    if (!QFileInfo(QString::fromStdString(path)).isFile()) return;
    InsertHtml("<img src=\"file://" + attrText(path) + "\" >");
}

void TqlmWebEdit::ClearView() { runScript(QStringLiteral("document.body.innerHTML='';")); }

bool TqlmWebEdit::eventFilter(QObject* watched, QEvent* e) {
    // The web view's focus proxy is the widget that receives the typing, so keys are caught there
    // and not on the editor itself. Returning true keeps a cancelled key from the page.
    if (watched == focusProxy() && (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease)) {
        auto* k = static_cast<QKeyEvent*>(e);
        const bool shift = k->modifiers() & Qt::ShiftModifier, ctrl = k->modifiers() & Qt::ControlModifier;
        bool cancel = false;
        const TKeyEvent& h = e->type() == QEvent::KeyPress ? OnKeyDown : OnKeyUP;
        if (h) h(k->key(), shift, ctrl, cancel);
        if (cancel) {
            e->accept();
            return true;
        }
    }
    return TqlmWebBrowser::eventFilter(watched, e);
}

// ---------------------------------------------------------------------------------------

TvelWebEdit::TvelWebEdit(const std::string& appDir, const TEmotion* emotions, QWidget* parent)
    : TqlmWebEdit(appDir, parent), emotions_(emotions), menu_(new QMenu(this)) {
    menu_->addAction("剪切(&T)", this, [this] { triggerPageAction(QWebEnginePage::Cut); });
    menu_->addAction("复制(&C)", this, [this] { triggerPageAction(QWebEnginePage::Copy); });
    menu_->addAction("粘贴(&P)", this, [this] { triggerPageAction(QWebEnginePage::Paste); });
    // Removes the selection by an editing command in the page, unlike its neighbours, which use
    // web engine actions.
    menu_->addAction("删除(&D)", this, [this] { runScript("document.execCommand('delete');"); });
    menu_->addSeparator();
    menu_->addAction("全选(&A)", this, [this] { SelectAll(); });
    PopupMenu = menu_;
    // Enter is always cancelled, so the page's own paragraph break is not inserted. With EnterSend
    // off, Enter adds a <BR> and Ctrl+Enter sends; with it on, both send. Shift makes no
    // difference. While OnSendMsg is unset, each of these adds a line break.
    OnKeyDown = [this](int key, bool, bool ctrl, bool& cancel) {
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return;
        cancel = true;
        if ((EnterSend || ctrl) && OnSendMsg) Send();
        else InsertHtml("<BR>");
    };
    // Withholds the release as well, so the page does not see half of a key stroke whose press was
    // cancelled.
    OnKeyUP = [](int key, bool, bool, bool& cancel) { cancel = key == Qt::Key_Return || key == Qt::Key_Enter; };
}

TvelWebEdit::~TvelWebEdit() = default;

void TvelWebEdit::GetChatMsg(std::function<void(const std::string&)> cb) {
    GetBodyHtml([this, cb = std::move(cb)](const std::string& body) { cb(ReduceEditorHtml(body, emotions_)); });
}

// The text is cleared only when OnSendMsg returns true, so a refused message stays for editing.
// The editor can be destroyed while the body is being fetched or inside OnSendMsg, hence the
// guarded pointer is tested before the call and again after it.
void TvelWebEdit::Send() {
    QPointer<TvelWebEdit> self(this);
    GetChatMsg([self](const std::string& msg) {
        if (!self || msg.empty() || !self->OnSendMsg) return;
        if (self->OnSendMsg(msg, self->font()) && self) self->ClearView();
    });
}

bool TvelWebEdit::ChooseFont() {
    QFont f(FontName());
    f.setPointSize(FontSize());
    f.setBold(FontStyles() & 1);
    f.setItalic(FontStyles() & 2);
    f.setUnderline(FontStyles() & 4);
    f.setStrikeOut(FontStyles() & 8);
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, f, this, "字体");
    if (ok) {
        setFontName(chosen.family());
        // Keeps the size within 8 to 24 points. A font sized in pixels reports -1 and becomes 8.
        setFontSize(uint8_t(std::clamp(chosen.pointSize(), 8, 24)));
        setFontStyles(uint8_t((chosen.bold() ? 1 : 0) | (chosen.italic() ? 2 : 0) | (chosen.underline() ? 4 : 0) |
                              (chosen.strikeOut() ? 8 : 0)));
    }
    // Runs after a cancelled dialog too, then with the font as it was.
    if (OnSaveFont) OnSaveFont(font());
    return ok;
}

void TvelWebEdit::ShowEmotionPicker(const QPoint& at, bool funSet) {
    if (!emotions_) return;
    // Closes an earlier picker first, so that two are not open together.
    if (picker_) picker_->close();
    picker_ = new TfrmSelectEmotion(this, funSet, *emotions_);
    // By the time this runs the picker has closed itself, and __velInsert puts the focus back into
    // the body before inserting. The picker is a child of the editor, so the captured pointer does
    // not outlive its target.
    picker_->OnSelect = [this](const TEmotionInfo& e) { InsertPicture(e.chatFile); };
    picker_->ShowAt(at);
}

} // namespace vel
