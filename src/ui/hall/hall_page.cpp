/*
 * Sorts the links followed in the hall page into ordinary web addresses and the client's own
 * commands, and supplies the page's short context menu. A navigation is turned into text, read by
 * parseHallLink, and then either passed to the web engine or refused and reported as a signal. A
 * known scheme with unreadable contents is refused as well but raises no signal.
 */
#include "ui/hall/hall_page.h"

#include <QMenu>
#include <QStringList>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineView>

#include "core/text.h"
#include "ui/common/ui_text.h"

namespace vel::ui {

namespace {

bool hasScheme(const QString& target, const char* scheme, QString& rest) {
    const QString s = QString::fromLatin1(scheme);
    if (!target.startsWith(s, Qt::CaseInsensitive)) return false;
    rest = target.mid(s.size());
    return true;
}

std::optional<int32_t> number(const QString& text) {
    return parseInt32(u8(text.trimmed()));
}

} // namespace

HallLink parseHallLink(const QString& target) {
    HallLink link;
    QString rest;
    if (hasScheme(target, "velroomid:", rest)) {
        link.kind = HallLink::Kind::Room;
        // Decoding comes before the split, so "1203%2C2" also gives room 1203 and mode 2.
        const QString decoded = QUrl::fromPercentEncoding(rest.toUtf8());
        const int comma = decoded.indexOf(QLatin1Char(','));
        auto id = number(comma < 0 ? decoded : decoded.left(comma));
        if (!id || *id <= 0) return link;
        link.roomId = *id;
        if (comma >= 0) {
            auto mode = number(decoded.mid(comma + 1));
            // A mode that is unreadable or outside 0 to 255 becomes 0 and the link stays valid:
            // "1203,300" enters room 1203 with mode 0.
            link.entryMode = mode && *mode >= 0 && *mode <= 255 ? uint8_t(*mode) : 0;
        }
        link.valid = true;
    } else if (hasScheme(target, "webgame:", rest)) {
        link.kind = HallLink::Kind::WebGame;
        const QStringList parts = QUrl::fromPercentEncoding(rest.toUtf8()).split(QLatin1Char('|'));
        // Parts after the fourth are ignored. "webgame:chess|77|1|2" gives the name chess, user 77
        // and the numbers 1 and 2. An early return leaves kind set, which is what keeps the link
        // out of the browser.
        if (parts.size() < 4) return link;
        auto user = number(parts[1]), first = number(parts[2]), second = number(parts[3]);
        if (!user || !first || !second) return link;
        link.gameName = u8(parts[0]);
        link.gameUserId = *user;
        link.first = *first;
        link.second = *second;
        link.valid = true;
    } else if (hasScheme(target, "gamecenter:", rest)) {
        link.kind = HallLink::Kind::GameCenter;
        link.valid = true;
    }
    return link;
}

bool HallWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    const HallLink link = parseHallLink(url.toString(QUrl::FullyEncoded));
    switch (link.kind) {
    case HallLink::Kind::Other:
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    case HallLink::Kind::Room:
        if (link.valid) Q_EMIT roomLink(link.roomId, link.entryMode);
        return false;
    case HallLink::Kind::WebGame:
        if (link.valid) Q_EMIT webGameLink(qs(link.gameName), link.gameUserId, link.first, link.second);
        return false;
    case HallLink::Kind::GameCenter:
        Q_EMIT gameCenterLink();
        return false;
    }
    return false;
}

QMenu* hallContextMenu(QWebEnginePage* page, bool hasSelection, bool editable, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("pmHallPage"));
    auto add = [&](const QString& text, QWebEnginePage::WebAction action) {
        // With page as the context object the connection ends when the page is destroyed, so the
        // captured pointer is not used after that.
        QObject::connect(menu->addAction(text), &QAction::triggered, page,
                         [page, action] { page->triggerAction(action); });
    };
    if (editable && hasSelection) add(QStringLiteral("剪切"), QWebEnginePage::Cut);
    if (hasSelection) add(QStringLiteral("复制"), QWebEnginePage::Copy);
    if (editable) add(QStringLiteral("粘贴"), QWebEnginePage::Paste);
    if (!menu->isEmpty()) menu->addSeparator();
    add(QStringLiteral("刷新"), QWebEnginePage::Reload);
    return menu;
}

void useHallContextMenu(QWebEngineView* view) {
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& pos) {
        const QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
        // Without a request only the page's selection is known and the spot counts as not
        // editable, so cut and paste are left out.
        const bool selection = request ? !request->selectedText().isEmpty() : view->page()->hasSelection();
        const bool editable = request && request->isContentEditable();
        QMenu* menu = hallContextMenu(view->page(), selection, editable, view);
        // popup() returns at once, so the menu frees itself on closing; otherwise each right click
        // would leave one more child on the view.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(view->mapToGlobal(pos));
    });
}

} // namespace vel::ui
