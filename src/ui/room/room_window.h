#pragma once
// TfrmChatMulti: the window of one open room, hosted in a tab of the hall window. It owns
// the room's CommandLink and RoomSession, its panels and member lists, and ticks the
// session every 30 ms. The hall window creates it when the entry server admits the member
// and frees it when its tab closes (which sends the leave command).
#include <cstdint>
#include <memory>

#include "core/client_config.h"
#include "core/clock.h"
#include "hall/hall_data.h"
#include "hall/hall_session.h"
#include "chat/chat_views.h"
#include "net/tea.h"

#include <QString>
#include <QWidget>

namespace vel {

class RoomSession;
class RoomMicPanels;
class TMemberMenu;

// What every room window shares with the hall for its whole life.
struct RoomWindowContext {
    TvelChatCFG& cfg;
    TEncrypt& cipher;
    Clock& clock;
    const HallData& hall; // week/month stars, castle, lord's and lady's rights
};

class RoomWindow : public QWidget {
    Q_OBJECT
public:
    RoomWindow(RoomWindowContext context, const AdmittedRoom& room, QWidget* parent = nullptr);
    ~RoomWindow() override;

    int32_t roomId() const;
    QString roomName() const;

    // The room's session (member model, rights, sending), for the room's other panels.
    RoomSession& session();
    // The microphone panels, the own sender and the room's microphone logic.
    RoomMicPanels& microphones();
    // The member menu of the user lists.
    TMemberMenu& memberMenu();

public slots:
    // Arranges the children again from the RoomLayout setting (the hall calls it when the
    // member switches the arrangement).
    void applyLayout();
    // The hall's castle record changed: the lists get the new lord and lady.
    void castleChanged();
    // The hall's 收藏房间 button: adds this room to the member's favourites.
    void addFavorite();

signals:
    // A chat line or gift concerns the member: the hall flashes and marks the tab.
    void attention(RoomWindow* room);
    // A link to another room was clicked (never raised for this room).
    void enterRoomRequested(int32_t roomId);
    // The room ended its connection itself (time-out, kicked, elsewhere, closed).
    void leaveRequested(RoomWindow* room, int32_t roomId, const QString& message);
    // Another member's chat line was shown (raised on the dispatch tick, connect directly).
    void lineShown(vel::RoomWindow* room, const vel::ChatLineView& line);

protected:
    void resizeEvent(class QResizeEvent* e) override;
    bool eventFilter(QObject* watched, class QEvent* e) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vel
