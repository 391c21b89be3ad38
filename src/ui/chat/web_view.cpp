/*
 * Shows chat lines in a web document that is loaded once, empty, and then filled by scripts run in
 * the application's world. A line waits in queue_ until flushSlice builds or filters it, joins it
 * with its neighbours and hands the batch to window.__velAppend, which checks it again and appends
 * it. Scripts share that queue, so they keep their place among the lines, and inFlight_ holds back
 * new batches until the page has answered earlier ones. All this starts once documentLoaded has
 * installed DOMPurify and the helpers and set ready_. Link clicks never navigate: they come back
 * as linkClicked, which the chat view turns into callbacks.
 */
#include "ui/chat/web_view.h"

#include "chat/emotion.h"
#include "chat/language_res.h"
#include "core/log.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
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

#include <QElapsedTimer>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace vel {

namespace {

QString u8(const std::string& s) { return QString::fromStdString(s); }

// Turns text into a quoted literal that can be pasted into script source. The JSON writer escapes
// quotes, backslashes and line breaks, so chat text can't end the literal early.
QString jsString(const QString& s) {
    // A JSON array of one string is a valid JavaScript literal; take its element.
    const QByteArray a = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
    // Cuts off the array's brackets: the 6 bytes ["ab"] become the 4 bytes "ab", quotes included.
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

// DOMPurify (from the application folder) and the view's helpers, run in the application's
// script world of every chat document. The lines arrive already cleaned by the client's
// allow-list (cleanMarkup); DOMPurify is configured to the same allow-list and cleans each
// slice of lines once more, in one call, before it is inserted:
//   - elements and attributes: the same short lists;
//   - style: the same property and value allow-list, after CSS comments and escapes;
//   - member text (the font of a chat line's part6, of a horn line's part3, a notice's
//     span.notice): no class, id or link target inside it, and pictures only from the
//     application's Picture folder;
//   - pictures: local files only, never a network address or data: URL.
// __VEL_PICTURE_ROOT__ is replaced by the resolved Picture folder.
const char* kHelpers = R"JS(
(function () {
  if (typeof DOMPurify === 'undefined') { window.__velNoPurify = true; return; }
  var pictureRoot = __VEL_PICTURE_ROOT__;
  function decodeCss(s) {
    return s.replace(/\/\*[\s\S]*?(?:\*\/|$)|\\(?:([0-9a-fA-F]{1,6})(?:\r\n|[ \t\n\r\f])?|[\n\r\f]|([\s\S])|$)/g,
      function (m, hex, ch) {
        if (m.charAt(0) === '/') return ' ';
        if (hex) {
          var cp = parseInt(hex, 16);
          if (!cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
          return String.fromCodePoint(cp);
        }
        return ch === undefined ? '' : ch;
      });
  }
  var colour = /^(?:#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})|[a-z]{1,24}|(?:rgba?|hsla?)\([0-9.,% \/deg-]*\))$/i;
  var family = /^(?:[^\x00-\x7f]|[a-z0-9 \-_,'".]){1,120}$/i;
  var sizeWord = /^(?:xx-small|x-small|small|medium|large|x-large|xx-large|smaller|larger)$/i;
  var weight = /^(?:normal|bold|bolder|lighter|[1-9]00)$/i;
  var fontStyle = /^(?:normal|italic|oblique)$/i;
  var decoration = /^(?:none|underline|overline|line-through)(?:\s+(?:none|underline|overline|line-through))*$/i;
  var align = /^(?:left|right|center|justify|start|end)$/i;
  function validSize(v) {
    if (sizeWord.test(v)) return true;
    var m = /^([0-9.]{1,8})(pt|px|em|rem|%)$/i.exec(v);
    if (!m) return false;
    var n = parseFloat(m[1]), u = m[2].toLowerCase();
    if (!(n > 0)) return false;
    return u === 'pt' ? n <= 36 : u === 'px' ? n <= 48 : u === '%' ? n <= 300 : n <= 3;
  }
  function expandFont(v) {
    var style = '', w = '', re = /\S+/g, m;
    while ((m = re.exec(v))) {
      var t = m[0].toLowerCase();
      if (t === 'italic' || t === 'oblique') style = t;
      else if (t === 'normal' || t === 'small-caps') {}
      else if (weight.test(t)) w = t;
      else {
        var size = t.split('/')[0];
        if (!validSize(size)) return '';
        var fam = v.slice(re.lastIndex).trim(), out = '';
        if (style) out += 'font-style:' + style + ';';
        if (w) out += 'font-weight:' + w + ';';
        out += 'font-size:' + size + ';';
        if (fam && family.test(fam)) out += 'font-family:' + fam + ';';
        return out;
      }
    }
    return '';
  }
  function cleanStyle(css) {
    var out = '', decls = decodeCss(css).split(';');
    for (var i = 0; i < decls.length; ++i) {
      var d = decls[i], c = d.indexOf(':');
      if (c < 0) continue;
      var name = d.slice(0, c).trim().toLowerCase();
      var v = d.slice(c + 1).trim().replace(/!important\s*$/i, '').trim();
      if (!v || /[\x00-\x1f\\<>{}@]/.test(v)) continue;
      var lv = v.toLowerCase();
      if (name === 'color' || name === 'background-color') { if (colour.test(v)) out += name + ':' + v + ';'; }
      else if (name === 'font-family') { if (family.test(v)) out += name + ':' + v + ';'; }
      else if (name === 'font-size') { if (validSize(v)) out += name + ':' + lv + ';'; }
      else if (name === 'font-weight') { if (weight.test(v)) out += name + ':' + lv + ';'; }
      else if (name === 'font-style') { if (fontStyle.test(v)) out += name + ':' + lv + ';'; }
      else if (name === 'text-decoration' || name === 'text-decoration-line') { if (decoration.test(v)) out += name + ':' + lv + ';'; }
      else if (name === 'text-align') { if (align.test(v)) out += name + ':' + lv + ';'; }
      else if (name === 'font') out += expandFont(v);
    }
    return out;
  }
  window.__velCleanStyle = cleanStyle;
  // Inside member text: below the font of a chat line's part6 or a horn line's part3, or
  // below a notice's span.notice.
  function inMember(node) {
    for (var e = node.parentNode; e && e.parentNode; e = e.parentNode) {
      var part = e.parentNode, line = part.parentNode;
      if (part.nodeName !== 'SPAN' || !line || !line.getAttribute) continue;
      var pc = part.getAttribute('class'), lc = line.getAttribute('class');
      if ((e.nodeName === 'FONT' && ((pc === 'part6' && (lc === 'PublicMsg' || lc === 'WhisperMsg')) ||
                                     (pc === 'part3' && lc === 'LabaMsg'))) ||
          (e.nodeName === 'SPAN' && e.getAttribute('class') === 'notice' && pc === 'part2'))
        return true;
    }
    return false;
  }
  function linkOk(v) {
    var c = (v || '').replace(/[\x00-\x20]/g, '').toLowerCase();
    if (c.indexOf('link[') === 0) return true;
    var colon = c.indexOf(':'), slash = c.search(/[\/?#]/);
    if (colon < 0 || (slash >= 0 && slash < colon)) return true;
    var scheme = c.slice(0, colon);
    return scheme === 'http' || scheme === 'https' || scheme === 'mailto';
  }
  function pictureOk(v, member) {
    v = (v || '').trim().replace(/\\/g, '/');
    if (!v || /^\/\//.test(v)) return false;
    var m = /^([a-z][a-z0-9+.\-]*):/i.exec(v);
    if (m && m[1].length > 1 && m[1].toLowerCase() !== 'file') return false;
    if (!member) return true;
    var path = v.replace(/^file:(?:\/\/(?:localhost)?)?/i, '').replace(/[?#].*$/, '');
    try { path = decodeURIComponent(path); } catch (e) { return false; }
    return !!pictureRoot && path.indexOf(pictureRoot + '/') === 0 && !/\/\.\.?(?:\/|$)/.test(path);
  }
  DOMPurify.addHook('uponSanitizeAttribute', function (node, data) {
    var n = data.attrName, v = data.attrValue;
    if (n === 'style') {
      v = cleanStyle(v);
      if (v) data.attrValue = v; else data.keepAttr = false;
    } else if (n === 'class' || n === 'href') {
      if (inMember(node) || (n === 'href' && !linkOk(v))) data.keepAttr = false;
    } else if (n === 'src') {
      if (node.nodeName !== 'IMG' || !pictureOk(v, inMember(node))) data.keepAttr = false;
    }
  });
  DOMPurify.addHook('afterSanitizeAttributes', function (node) {
    if (node.nodeName === 'IMG' && !node.hasAttribute('src') && node.parentNode) node.parentNode.removeChild(node);
  });
  // The configuration is parsed once; per call it would cost more than the cleaning.
  var allowedTags = ['b', 'strong', 'i', 'em', 'u', 's', 'strike', 'del', 'ins', 'sub', 'sup', 'small', 'big', 'font',
                     'span', 'br', 'img', 'p', 'div', 'center', 'blockquote', 'a'];
  var allowedAttrs = ['style', 'title', 'alt', 'dir', 'align', 'color', 'face', 'size', 'width', 'height', 'border',
                      'src', 'class', 'href'];
  var allowedUri = /^(?:(?:https?|mailto|file):|link\[|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;
  DOMPurify.setConfig({
    RETURN_DOM_FRAGMENT: true,
    ALLOWED_TAGS: allowedTags,
    ALLOWED_ATTR: allowedAttrs,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOWED_URI_REGEXP: allowedUri
  });
  // Parsed into a fresh inert document (nothing loads or runs there; a fresh one each time,
  // as the cleaning's iterators stay attached to the document they walked), cleaned in place,
  // then moved into this document without a copy.
  window.__velSanitize = function (html) { return DOMPurify.sanitize(html); };

  // Lines the client built itself (its own parts around member text the client cleaned) are
  // checked by one walk over the parsed lines against the same allow-list instead: it costs a
  // fraction of DOMPurify. A line with anything outside the list (an element, attribute,
  // address or picture DOMPurify would remove, a comment, deep nesting) goes through
  // DOMPurify after all; styles are rewritten by the same filter as DOMPurify's hook.
  var XHTML = 'http://www.w3.org/1999/xhtml';
  var tagOk = {}, attrOk = {};
  allowedTags.forEach(function (t) { tagOk[t.toUpperCase()] = true; });
  allowedAttrs.forEach(function (a) { attrOk[a] = true; });
  // Attributes whose values DOMPurify never reads as addresses; every other value must pass
  // the address rule.
  var notAddress = { style: true, title: true, alt: true, 'class': true };
  var attrSpace = /[\u0000-\u0020\u00A0\u1680\u180E\u2000-\u2029\u205F\u3000]/g;
  var markupBreak = /((--!?|])>)|<\/(style|title|textarea)/i;
  // Verdicts on attribute values, by element kind, member text or not, name and value: a
  // chat repeats the same fonts, links and pictures line after line. false: outside the list;
  // otherwise the value to keep ('' drops a style that keeps nothing).
  var verdicts = new Map();
  function verdict(e, member, n, v) {
    var key = e.nodeName + (member ? '+' : '-') + n + '=' + v, r = verdicts.get(key);
    if (r !== undefined) return r;
    r = v;
    if (!attrOk[n] || markupBreak.test(v) || (!notAddress[n] && !allowedUri.test(v.replace(attrSpace, '')))) r = false;
    else if (n === 'style') r = cleanStyle(v);
    else if (n === 'class' || n === 'href') { if (member || (n === 'href' && !linkOk(v))) r = false; }
    else if (n === 'src') { if (e.nodeName !== 'IMG' || !pictureOk(v, member)) r = false; }
    if (verdicts.size >= 2048) verdicts.clear();
    verdicts.set(key, r);
    return r;
  }
  // The element that starts member text, given its parent (see inMember).
  function memberBox(e, parent) {
    if (!parent || parent.nodeName !== 'SPAN') return false;
    var pc = parent.getAttribute('class');
    if (e.nodeName === 'FONT') {
      var line = parent.parentNode, lc = line && line.getAttribute ? line.getAttribute('class') : null;
      return (pc === 'part6' && (lc === 'PublicMsg' || lc === 'WhisperMsg')) || (pc === 'part3' && lc === 'LabaMsg');
    }
    return e.nodeName === 'SPAN' && pc === 'part2' && e.getAttribute('class') === 'notice';
  }
  // True when the element and everything below it keep to the allow-list (styles rewritten
  // as DOMPurify's hook would).
  function keeps(e, member, depth) {
    if (e.nodeType !== 1 || depth > 64 || e.namespaceURI !== XHTML || !tagOk[e.nodeName]) return false;
    var names = e.getAttributeNames();
    for (var i = 0; i < names.length; ++i) {
      var n = names[i], v = e.getAttribute(n), r = verdict(e, member, n, v);
      if (r === false) return false;
      if (r === '') e.removeAttribute(n);
      else if (r !== v) e.setAttribute(n, r);
    }
    if (e.nodeName === 'IMG' && !e.hasAttribute('src')) return false;
    for (var k = e.firstChild; k; k = k.nextSibling) {
      if (k.nodeType !== 3 && !keeps(k, member || memberBox(k, e), depth + 1)) return false;
    }
    return true;
  }
  var counts = window.__velCounts = { walked: 0, purified: 0, calls: 0, ms: 0 };
  // The lines of html, parsed in an inert template; each top-level node is one line (or text
  // between lines).
  window.__velCheck = function (html) {
    var t = document.createElement('template');
    t.innerHTML = html;
    var f = t.content;
    for (var n = f.firstChild, next; n; n = next) {
      next = n.nextSibling;
      if (n.nodeType === 3) continue;
      if (keeps(n, false, 0)) { ++counts.walked; continue; }
      ++counts.purified;
      f.replaceChild(DOMPurify.sanitize(n.nodeType === 1 ? n.outerHTML : ''), n);
    }
    return f;
  };
  // One call per slice: the slice's lines (each balanced) are cleaned together and appended.
  // html is one string for DOMPurify, or a list of [checked, html] runs in order, where a
  // checked run holds lines the client built.
  window.__velAppend = function (clear, html, scroll) {
    var b = document.body;
    if (!b) return 0;
    var start = performance.now(), f;
    if (typeof html === 'string') f = window.__velSanitize(html);
    else {
      f = document.createDocumentFragment();
      for (var i = 0; i < html.length; ++i)
        f.appendChild(html[i][0] ? window.__velCheck(html[i][1]) : window.__velSanitize(html[i][1]));
    }
    if (clear) b.innerHTML = '';
    b.appendChild(f);
    if (scroll) window.scrollBy(0, b.scrollHeight);
    ++counts.calls;
    counts.ms += performance.now() - start;
    return b.childElementCount;
  };
})();
)JS";

// The Picture folder of an application folder as cleanMarkup resolves it.
QString pictureRoot(const std::string& appDir) { return QString::fromStdString(resolvedPictureFolder(appDir + "Picture")); }

// Returns the text of js/purify.min.js, read once per application folder. appDir must end with a
// slash, because the path is made by plain concatenation; the view's constructor sees to that.
QString purifySource(const std::string& appDir) {
    // Guards the cache, and is held while the file is read, so two views starting together don't
    // both read it.
    static std::mutex m;
    static std::map<std::string, QString> cache;
    std::lock_guard lock(m);
    auto it = cache.find(appDir);
    if (it != cache.end()) return it->second;
    QFile f(u8(appDir) + "js/purify.min.js");
    QString src;
    if (f.open(QIODevice::ReadOnly)) src = QString::fromUtf8(f.readAll());
    else debugMessage("chat view: js/purify.min.js missing; chat lines will not be shown");
    // A failed read is cached too, as empty text, and isn't tried again while the program runs.
    // The helpers then find no DOMPurify and return before defining __velAppend, so flushSlice's
    // calls do nothing in the page.
    cache.emplace(appDir, src);
    return src;
}

} // namespace

// Hands out one emotion table per application folder, created on first use and kept until the
// program ends, so callers may hold the reference. The lock covers finding and creating the table,
// not its later use. The key is the text as given and must end with a slash: "/opt/app" would look
// in "/opt/appPicture/Emotion/".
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
    // The view is both the Qt parent and owner_, so the page is destroyed with the view and the
    // plain pointer doesn't outlive it.
    Page(TqlmWebBrowser* owner) : QWebEnginePage(owner), owner_(owner) {}

protected:
    // Decides on each navigation the page asks for. A clicked link is reported to the view and
    // refused; otherwise a main frame request passes if loadDocument has just announced it through
    // allowLoad_.
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        if (type == NavigationTypeLinkClicked) {
            // Undoes the percent encoding, so that a target written with brackets, such as
            // link[5], reaches the handler with [ and ] instead of %5B and %5D.
            const QString target = QUrl::fromPercentEncoding(url.toEncoded());
            QPointer<TqlmWebBrowser> o(owner_);
            // Reported after the page's call returns: the handler may change the view.
            QTimer::singleShot(0, owner_, [o, target] {
                // The view may be destroyed between the click and this call, hence the guarded
                // pointer.
                if (o) emit o->linkClicked(target);
            });
            return false;
        }
        if (isMainFrame && owner_->allowLoad_) {
            // The permission is good for one load. A second request finds the flag down and is
            // refused.
            owner_->allowLoad_ = false;
            return true;
        }
        return false;  // reloads, redirects, form posts, frames: the document never changes
    }
    // Returning no page refuses a request to open a link in a new window or tab.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

private:
    TqlmWebBrowser* owner_;
};

// Picks the family that stands in for fonts the system lacks: the first in the list that has a
// Bold style, else the first one installed, else an empty string. If Noto Sans CJK SC is installed
// without Bold and WenQuanYi Zen Hei with it, the latter wins. The choice is made once, so fonts
// installed later go unnoticed, and the font database needs the GUI application to exist at the
// first call.
QString chatFallbackFamily() {
    static const QString family = [] {
        const QStringList wanted = {"Noto Sans CJK SC", "Source Han Sans SC", "WenQuanYi Zen Hei",
                                    "WenQuanYi Micro Hei"};
        QString present;
        for (const QString& f : wanted) {
            if (!QFontDatabase::hasFamily(f)) continue;
            // Remembers the best-placed family without looking at its styles; it is used when the
            // loop ends without finding a Bold one.
            if (present.isEmpty()) present = f;
            if (QFontDatabase::styles(f).contains(QStringLiteral("Bold"))) return f;
        }
        return present;
    }();
    return family;
}

TqlmWebBrowser::TqlmWebBrowser(const std::string& appDir, QWidget* parent)
    : QWebEngineView(parent), appDir_(appDir) {
    // Files are addressed by appending to appDir_, so "/opt/app" must become "/opt/app/" or the
    // script would be sought in "/opt/appjs/". An empty folder stays empty rather than turning
    // into the file system root.
    if (!appDir_.empty() && appDir_.back() != '/') appDir_ += '/';
    auto* page = new Page(this);
    QWebEngineSettings* s = page->settings();
    // This setting governs the main world, where the document's own scripts would run. The view's
    // scripts run in the application world and still work.
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);  // no page script, ever
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    // Otherwise a failed load would put the engine's own error page in place of the chat document.
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    // A family the system lacks falls back to the standard font: a CJK one with a bold face.
    if (const QString cjk = chatFallbackFamily(); !cjk.isEmpty()) {
        // Both generic families are set, so text that ends up on the standard font and text that
        // asks for sans-serif get the same face.
        s->setFontFamily(QWebEngineSettings::StandardFont, cjk);
        s->setFontFamily(QWebEngineSettings::SansSerifFont, cjk);
    }
    setPage(page);
    connect(this, &QWebEngineView::loadFinished, this, &TqlmWebBrowser::documentLoaded);
    setAcceptDrops(false);
    // Constructed by navigating to the empty page; derived classes add to the head later, so
    // the load starts from the event loop.
    QTimer::singleShot(0, this, [this] { loadDocument(); });
}

TqlmWebBrowser::~TqlmWebBrowser() = default;

// Extra markup for the head, here none. loadDocument places it after the security policy, so the
// policy applies to it as well. It is read once per load; later changes to the head need a script.
QString TqlmWebBrowser::headHtml() const { return {}; }

// Builds one script that sets the body's look from the fields. It runs at load and again after a
// property changes, so a setter needs no script of its own.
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

// Loads the empty document. ready_ drops first, so scripts arriving from now on wait until
// documentLoaded has prepared the page.
void TqlmWebBrowser::loadDocument() {
    ready_ = false;
    const QString html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                         "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'; object-src 'none'; "
                         "frame-src 'none'; form-action 'none'; base-uri 'none'\">" +
                         headHtml() + "</head><body style=\"margin:2px\"></body></html>";
    // Has to be set before setHtml, whose request passes through acceptNavigationRequest and would
    // be refused without it.
    allowLoad_ = true;
    // The application folder as base address makes this a local document, which lets it load the
    // style sheet and pictures from disk.
    setHtml(html, QUrl::fromLocalFile(u8(appDir_)));
}

// Prepares the fresh document and releases what waited for it. The order matters: helpers first,
// then ready_, then the derived class, then the waiting scripts, and last the signal, so that each
// step finds the earlier ones done.
void TqlmWebBrowser::documentLoaded(bool ok) {
    // Takes back a permission that the load didn't use up, so no later navigation can profit from
    // it.
    allowLoad_ = false;
    // Later loadFinished signals for the same document end here; otherwise the helpers would be
    // installed twice and their DOMPurify hooks would run twice.
    if (ready_) return;
    watchFocusProxy();
    if (!ok) debugMessage("chat view: empty document did not load");
    // The folder goes in as a quoted literal, not as bare text. pictureOk compares picture paths
    // in member text with it, and refuses them all if it is empty.
    const QString helpers = QString::fromUtf8(kHelpers).replace("__VEL_PICTURE_ROOT__", jsString(pictureRoot(appDir_)));
    // The line break ends a comment on the library's last line, and the semicolon ends its last
    // statement. Without them the bracket that opens the helpers could be swallowed or read as a
    // call on the library's result.
    page()->runJavaScript(purifySource(appDir_) + "\n;" + helpers + bodyStyleScript(), QWebEngineScript::ApplicationWorld);
    // Set before onDocumentReady, because scheduleFlush and queueScript test it and would put
    // their work off.
    ready_ = true;
    onDocumentReady();
    // Moved out before the loop, so that a script added to waiting_ meanwhile can't disturb the
    // iteration.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [js, cb] : waiting) runScript(js, std::move(cb));
    emit documentReady();
}

// Entry point for scripts from outside the line queue. The view's own queue is asked first, then a
// document that isn't ready makes the script wait, and otherwise it runs at once.
void TqlmWebBrowser::runScript(const QString& js, std::function<void(const QVariant&)> cb) {
    // cb goes by reference and is moved away only if queueScript accepts the script; after a
    // refusal it is still intact for the lines below.
    if (queueScript(js, cb)) return;
    if (!ready_) {
        waiting_.emplace_back(js, std::move(cb));
        return;
    }
    runScriptNow(js, std::move(cb));
}

// Sends a script straight to the page, past both queues, so the caller must know that the document
// is ready and the order is right. The answer arrives later through cb.
void TqlmWebBrowser::runScriptNow(const QString& js, std::function<void(const QVariant&)> cb) {
    // An empty std::function throws when it is called, so a script without a callback uses the
    // form that asks for no answer.
    if (cb)
        page()->runJavaScript(js, QWebEngineScript::ApplicationWorld, [cb = std::move(cb)](const QVariant& v) { cb(v); });
    else
        page()->runJavaScript(js, QWebEngineScript::ApplicationWorld);
}

void TqlmWebBrowser::setBackground(const QString& file) {
    background_ = file;
    // Before the document is ready, storing the value is enough: documentLoaded runs the same
    // script with the fields as they are then.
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

// Shows PopupMenu if one is set, else the engine's standard menu, or nothing when ShowPopMenu is
// off. The event is accepted in each case, so the parent widget doesn't open a menu of its own.
void TqlmWebBrowser::contextMenuEvent(QContextMenuEvent* e) {
    e->accept();
    if (!ShowPopMenu) return;
    if (!PopupMenu) {
        QMenu* m = createStandardContextMenu();
        // popup returns while the menu is still open, so it can't be deleted here. It is made anew
        // for each click and has to delete itself when it closes.
        m->setAttribute(Qt::WA_DeleteOnClose);
        m->popup(e->globalPos());
        return;
    }
    // Runs before the menu appears, so that the handler can still adjust its items.
    if (OnBefordShowPopupMenu) OnBefordShowPopupMenu();
    PopupMenu->popup(e->globalPos());
}

// Key events go to the engine's inner widget, the focus proxy, not to the view, so the filter has
// to sit there. The engine may replace that widget; comparing with watchedProxy_ installs the
// filter once on each new one.
void TqlmWebBrowser::watchFocusProxy() {
    QWidget* proxy = focusProxy();
    if (proxy && proxy != watchedProxy_) {
        proxy->installEventFilter(this);
        watchedProxy_ = proxy;
    }
}

bool TqlmWebBrowser::event(QEvent* e) {
    // A new child may be the next focus proxy, but ChildAdded can arrive while it is still being
    // constructed, so the check waits for the event loop.
    if (e->type() == QEvent::ChildPolished || e->type() == QEvent::ChildAdded)
        QTimer::singleShot(0, this, [this] { watchFocusProxy(); });
    return QWebEngineView::event(e);
}

// Swallows F5 while EnableRefresh is off. ShortcutOverride comes before the key press and is taken
// as well, so the key doesn't set off a shortcut of the window either.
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
    linePolicy_.source = MarkupPolicy::Source::Client;
    // Uses the stored folder, which is sure to end with a slash if it isn't empty, and not the
    // constructor's argument.
    linePolicy_.baseFolder = this->appDir();
    // A renderer that went away answers no more calls: do not wait for them.
    connect(page(), &QWebEnginePage::renderProcessTerminated, this, [this] { inFlight_ = 0; });
}

// A path that isn't an existing file leaves the current sheet in place. A path set before
// loadDocument runs is written into the head by headHtml; once the document is ready, a script
// adds the link.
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
        // Every line lays out on its own: a new line never makes the lines above it lay out again.
        "body>div{contain:layout style}"
        ".velDice{display:inline-block;font-size:28pt;line-height:1;margin:0 4px;color:#333;"
        "font-family:'DejaVu Sans',sans-serif;animation:velroll 1.2s ease-out 1}</style>");
    // The address stands inside a quoted attribute, so it is escaped; an ampersand in a folder
    // name could otherwise be read as the start of an entity.
    if (!cssFile_.isEmpty())
        head += "<link rel=\"stylesheet\" href=\"" + QUrl::fromLocalFile(cssFile_).toString().toHtmlEscaped() + "\">";
    return head;
}

void TqlmWebView::onDocumentReady() {
    // The body is written with an inline margin of 2px, which beats a normal rule of the style
    // sheet, so it is reset here. The call goes past the queue and so takes effect before the
    // first line.
    if (!cssFile_.isEmpty()) page()->runJavaScript("document.body.style.margin='0px';", QWebEngineScript::ApplicationWorld);
    scheduleFlush();
}

namespace {
// A slice of lines is cleaned for at most this long before it goes to the page and the
// event loop runs again. One slice is in the page at a time, so lines that arrive one by one
// while it works go together in the next call (a call costs more than a line); a second one
// follows at once only when enough lines wait to fill it.
constexpr qint64 kSliceMs = 8;
// Bounds one batch even if its lines are built quickly, so that a single call doesn't keep the
// page busy for long.
constexpr int kMaxSliceLines = 400;
constexpr size_t kSecondSliceLines = 64;
} // namespace

// Allows two batches in the page at most. With one at work, 63 waiting items stay in the queue,
// while 64 may go out as the second batch.
bool TqlmWebView::pageHasRoom() const {
    return inFlight_ == 0 || (inFlight_ == 1 && queue_.size() >= kSecondSliceLines);
}

// The text is queued as it is; filtering and counting against the line limit happen in flushSlice,
// in the order of arrival.
void TqlmWebView::AddHtml(const std::string& html, bool scroll) {
    if (html.empty()) return;
    queue_.push_back({html, {}, scroll, {}, {}});
    scheduleFlush();
}

// make runs later, from flushSlice, so whatever it captures must live until then; it may return an
// empty string to show nothing. Passing built as true promises balanced markup with the member's
// text already filtered, because cleanMarkup is then skipped and the page checks the line with
// __velCheck.
void TqlmWebView::AddLater(std::function<std::string()> make, bool scroll, bool built) {
    queue_.push_back({{}, std::move(make), scroll, {}, {}, built});
    scheduleFlush();
}

// Empties the view and drops the lines still waiting. A batch already sent to the page was handed
// over before the clearing script, so its lines go as well.
void TqlmWebView::ClearView() {
    log_.ClearView();
    // Waiting scripts stay in the queue, since their callers still expect an answer.
    std::erase_if(queue_, [](const Item& i) { return i.isLine(); });
    TqlmWebBrowser::ClearView();
}

// Puts a script behind whatever is waiting, so one issued after three added lines finds those
// lines in the document. With nothing waiting and the document ready it returns false, leaves cb
// untouched, and runScript sends the script directly.
bool TqlmWebView::queueScript(const QString& js, std::function<void(const QVariant&)>& cb) {
    if (queue_.empty() && isDocumentReady()) return false;
    queue_.push_back({{}, {}, false, js, std::move(cb)});
    scheduleFlush();
    return true;
}

// Any number of calls before the next turn of the event loop lead to a single flush. Before the
// document is ready nothing is scheduled; onDocumentReady makes up for that.
void TqlmWebView::scheduleFlush() {
    if (flushScheduled_ || !isDocumentReady()) return;
    flushScheduled_ = true;
    QPointer<TqlmWebView> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self) self->flushSlice();
    });
}

// Moves queued items to the page in order until the queue is empty, the page has no room or the
// time is used up. Scripts go out one by one, neighbouring lines as one batch.
void TqlmWebView::flushSlice() {
    // Lowered first, so that work added while this runs can schedule another flush.
    flushScheduled_ = false;
    if (!isDocumentReady()) return;
    QElapsedTimer clock;
    clock.start();
    while (!queue_.empty() && pageHasRoom() && clock.elapsed() < kSliceMs) {
        // A script isn't counted in inFlight_: the limit is meant for batches of lines.
        if (!queue_.front().isLine()) {
            Item script = std::move(queue_.front());
            queue_.pop_front();
            runScriptNow(script.script, std::move(script.cb));
            continue;
        }
        // Lines are built (when added as builders), counted against the line limit and
        // cleaned here, in order. Every line is balanced on its own, so one parse in the page
        // serves the slice.
        // Runs of lines in order: the builder's lines are checked by the page's walk, any
        // other line goes through DOMPurify.
        std::vector<std::pair<bool, QString>> runs;
        // clear empties the page before this batch is appended; scroll is set if at least one of
        // its lines asked for it.
        bool clear = false, scroll = false;
        int lines = 0;
        // Stops at the first script, which must not be overtaken by the lines behind it. As long
        // as no line has been taken the clock isn't asked, so a batch that was begun gets at least
        // one line if there is one to show.
        while (!queue_.empty() && queue_.front().isLine() && lines < kMaxSliceLines &&
               (lines == 0 || clock.elapsed() < kSliceMs)) {
            // Taken off the queue before make runs, so a builder that adds or clears lines works
            // on a queue without this item.
            Item item = std::move(queue_.front());
            queue_.pop_front();
            const std::string html = item.make ? item.make() : std::move(item.html);
            if (html.empty()) continue;  // a line that shows nothing
            if (log_.AddHtml(html)) {
                // The view empties before this line: what went before in this slice never shows.
                runs.clear();
                // If the eleventh line of a batch sets off the clearing, the first ten are dropped
                // here, and the page empties itself and receives the eleventh and those after it.
                clear = true;
            }
            // Chat lines come from the builder balanced, with the member's text cleaned; any
            // other line is cleaned here.
            const QString line = QString::fromStdString(item.built ? html : cleanMarkup(html, linePolicy_).html);
            // A new run starts when the kind of line changes: built, built, other, built gives
            // three runs. Sorting by kind would need fewer, but would change the order of the
            // chat.
            if (runs.empty() || runs.back().first != item.built) runs.emplace_back(item.built, QString());
            runs.back().second += line;
            scroll = scroll || item.scroll;
            ++lines;
        }
        // All the items taken had nothing to show, so the page isn't called, and the outer loop
        // looks at the queue again.
        if (lines == 0) continue;
        largestBatch_ = std::max(largestBatch_, lines);
        // Writes the runs as a script array, 1 standing for lines from the builder. A built line a
        // followed by another line b gives [[1,"a"],[0,"b"]].
        QString list = QStringLiteral("[");
        for (const auto& [checked, html] : runs)
            list += (list.size() > 1 ? ",[" : "[") + QString(checked ? "1," : "0,") + jsString(html) + "]";
        list += "]";
        // The three values go in with a single arg call. Chained calls would take a %2 or %3 typed
        // in a chat message for a placeholder. If the helpers were not installed, the expression
        // does nothing but still answers, so the count below goes down again.
        const QString js = QString("window.__velAppend && window.__velAppend(%1,%2,%3);")
                               .arg(clear ? "true" : "false", list, scroll ? "true" : "false");
        ++inFlight_;
        QPointer<TqlmWebView> self(this);
        runScriptNow(js, [self](const QVariant&) {
            if (!self) return;
            // The count may have been reset to 0 when the renderer ended, so an answer that
            // arrives afterwards must not take it below zero.
            self->inFlight_ = std::max(0, self->inFlight_ - 1);
            if (!self->queue_.empty()) self->scheduleFlush();
        });
    }
    // More to do: yield to the event loop first (the answer of a slice in the page also
    // brings the next one).
    if (!queue_.empty() && pageHasRoom()) scheduleFlush();
}

// ---------------------------------------------------------------------------------------

TvelWebChat::TvelWebChat(const std::string& appDir, const TEmotion* emotions, const LanguageRes* phrases,
                         QWidget* parent)
    : TqlmWebView(appDir, parent), phrases_(phrases), menu_(new QMenu(this)) {
    // The emotion table and the phrases are held by pointer, so both must outlive the view.
    builder_.emotions = emotions;
    builder_.giftFolder = this->appDir() + "Picture/Gift/";
    builder_.appFolder = this->appDir();
    menu_->addAction("复制(&C)", this, [this] { CopySelection(); });
    menu_->addAction("全选(&A)", this, [this] { SelectAll(); });
    menu_->addSeparator();
    menu_->addAction("清屏(&L)", this, [this] { ClearView(); });
    // With this set, contextMenuEvent opens the menu above instead of the engine's standard one.
    PopupMenu = menu_;
    connect(this, &TqlmWebBrowser::linkClicked, this, &TvelWebChat::handleLink);
}

// The line and icons are captured by value, because the caller's objects may be gone when the
// builder runs. AutoScroll is read now, but the fields of builder_ at build time, so changing them
// also affects lines still waiting.
void TvelWebChat::AddChatMsg(const ChatLineView& line, const std::string& senderIcon, const std::string& receiverIcon) {
    // Built and cleaned with the next slice, off the caller's time.
    AddLater([this, line, senderIcon, receiverIcon] { return builder_.BuildChatMsg(line, senderIcon, receiverIcon); },
             AutoScroll, true);
}

void TvelWebChat::AddSystemMsg(int kind, const std::string& title, const std::string& text, const std::string& payText,
                               int32_t payNumber) {
    // Unlike a chat line, this one is built within the call, with the fields of builder_ as they
    // are now.
    AddLine(builder_.BuildSystemMsg(kind, title, text, payText, payNumber));
}

void TvelWebChat::AddOutRoomMsg(int32_t userId, const std::string& nickname) {
    AddLine(builder_.BuildOutRoomMsg(userId, nickname));
}

void TvelWebChat::AddInterestMsg(int32_t actorId, const std::string& actorName, int32_t targetId,
                                 const std::string& targetName, int32_t number) {
    // Without a phrase table the builder receives two empty phrases.
    const std::array<std::string, 2> phrases =
        phrases_ ? phrases_->GetInterestingStrs(number) : std::array<std::string, 2>{};
    AddLine(builder_.BuildInterestMsg(actorId, actorName, targetId, targetName, phrases));
}

// Mind the order: the ids come as actor, then target, but the names as target, then actor. Swapped
// names would compile without a warning.
void TvelWebChat::AddMicNotice(int32_t actorId, int32_t targetId, int newKind, int oldKind,
                               const std::string& targetName, const std::string& actorName) {
    AddLine(builder_.BuildMicNotice(actorId, targetId, newKind, oldKind, targetName, actorName));
}

void TvelWebChat::AddWeekStar(const std::string& text) { AddLine(builder_.BuildWeekStar(text)); }

// Decodes a clicked address and passes it to the matching callback; a callback that isn't set is
// skipped. parseLinkClick is given a lookup for nicknames, which yields an empty one if
// OnGetUserNick isn't set.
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
            // The click was reported through the event loop and carries no position, so the menu
            // opens where the pointer is now, in screen coordinates.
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
    // The base class handles the event first, so the callback finds the view's own state up to
    // date.
    TqlmWebView::enterEvent(e);
    if (OnMouseEnter) OnMouseEnter();
}

void TvelWebChat::leaveEvent(QEvent* e) {
    TqlmWebView::leaveEvent(e);
    if (OnMouseLeave) OnMouseLeave();
}

} // namespace vel
