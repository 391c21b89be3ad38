#pragma once
// The hall page: the community's web page in an embedded browser. Three link schemes are
// the client's own and never reach the browser: "velroomid:" (enter a room), "webgame:"
// (a game request to the hall server) and "gamecenter:" (the game centre program).
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

class QMenu;
class QWebEngineView;
class QWidget;

#include <cstdint>
#include <string>

namespace vel::ui {

struct HallLink {
    enum class Kind { Other, Room, WebGame, GameCenter };
    Kind kind = Kind::Other;
    bool valid = false;       // the text after the scheme could be read
    int32_t roomId = 0;
    uint8_t entryMode = 0;
    std::string gameName;     // UTF-8
    int32_t gameUserId = 0;
    int32_t first = 0, second = 0;
};

// Reads a link target. Scheme names compare without regard to case. "velroomid:ID[,MODE]"
// is valid for a positive ID (mode 0 when missing); "webgame:NAME|USER|A|B" needs all four
// parts with numbers; anything unreadable after a known scheme is a swallowed link.
HallLink parseHallLink(const QString& target);

class HallWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    using QWebEnginePage::QWebEnginePage;

signals:
    void roomLink(int32_t roomId, uint8_t entryMode);
    void webGameLink(const QString& gameName, int32_t userId, int32_t first, int32_t second);
    void gameCenterLink();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
};

// The hall page's context menu, in Chinese and with only what the page needs: 剪切 and
// 粘贴 in the search box, 复制 where text is selected, 刷新 always (no back, forward or
// page inspection). The actions act on `page`.
QMenu* hallContextMenu(QWebEnginePage* page, bool hasSelection, bool editable, QWidget* parent);
// Gives the view that menu instead of the web engine's own.
void useHallContextMenu(QWebEngineView* view);

} // namespace vel::ui
