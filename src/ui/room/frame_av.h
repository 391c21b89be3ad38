#pragma once
// TFrameAV: one microphone panel of a room. A caption bar (role picture, nick, microphone
// time, short gift, give and menu buttons) over the audio-video view, and a tool bar shown
// while the mouse is over the panel (take a picture, record, audio and video, sound, close
// or return). Public panels (modes 0 and 1) are docked in the room window's video area and
// can be moved and sized, their close picture puts them back; private panels (mode 2) float
// and their close picture closes them. Sizing keeps the picture at 11:9.
//
// The panel reports to the room window through its On* callbacks; none is raised while the
// panel shows nobody.
#include <QFrame>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "ui/av/av_recv.h"

class QLabel;
class QMenu;
class QToolButton;
class QWidget;

namespace vel {

class TFrameAV : public QFrame {
    Q_OBJECT
public:
    static constexpr int kModeDocked0 = 0;
    static constexpr int kModeDocked1 = 1;
    static constexpr int kModePrivate = 2;
    static constexpr int kCaptionHeight = 20;
    static constexpr int kExtraWidth = 2;   // the panel around its picture
    static constexpr int kExtraHeight = 21;
    static constexpr int kBorder = 5;       // sizing border

    // The panel's size for a requested size when sized by hand: the picture keeps 11:9, is
    // at least minPicture, at most 640 x 480, its width a multiple of 4.
    static QSize sizeForRequest(QSize requested, QSize minPicture);
    // "m:s" without leading zeros; empty under one second.
    static QString micTimeText(int32_t ms);

    TFrameAV(const std::string& appDir, TvelAVRecv::Devices devices, QWidget* parent = nullptr);
    explicit TFrameAV(const std::string& appDir, QWidget* parent = nullptr);
    ~TFrameAV() override;

    void StartView(int32_t userId, const QString& nick, int32_t session, uint16_t relayPort, uint32_t relayAddress,
                   bool own);
    void ClearView();
    void SetMode(int mode);
    int mode() const { return mode_; }
    void SetSoundOn(bool on);
    void SetAVOn(bool on);
    bool soundOn() const { return soundOn_; }
    bool avOn() const { return avOn_; }
    void setMicTime(int32_t ms);
    QString micTimeShown() const;
    QString nickShown() const;

    int32_t userId() const { return userId_; }
    TvelAVRecv* view() const { return view_; }

    // Bounds set by the room window: remembered as the docked bounds, and the picture size
    // as the smallest that sizing by hand keeps.
    void setDockedGeometry(const QRect& r);
    QRect dockedGeometry() const { return docked_; }
    QSize minPicture() const { return minPicture_; }
    // Sizing by hand toward `requested` with the given edges held by the mouse.
    void sizeTo(const QRect& requested, Qt::Edges edges);

    // ---- events ----
    std::function<QString(int32_t userId)> OnGetUserRolePic;
    std::function<void(TFrameAV*)> OnTurnOnAudio, OnTurnOffAudio, OnTurnOnAV, OnTurnOffAV;
    std::function<void(TFrameAV*, int32_t userId)> OnGiveGift, OnChat, OnProfile, OnTakeOffMic, OnAddMicTime;
    std::function<void(TFrameAV*, int32_t userId, QPoint globalPos)> OnShortGift;
    std::function<void(TFrameAV*)> OnCapture, OnRecord;
    std::function<void(TFrameAV*, int32_t userId)> OnClose;

    // Parts, for the room window and tests.
    QToolButton* toolButton(const char* name) const;
    QWidget* toolBar() const;
    QMenu* menu() const { return pmMic_; }
    QLabel* headPicture() const { return imgHead_; }

    // What a press at `pos` (panel coordinates) would do: the edges to size, or none to move.
    Qt::Edges edgesAt(QPoint pos) const;

protected:
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    void build(TvelAVRecv::Devices devices);
    QToolButton* makeTool(const char* name, const QString& hint, const QString& picture);
    void setTool(QToolButton* b, const QString& hint, const QString& picture);
    QString picture(const QString& relative) const;
    void arrange();
    bool mouse(QWidget* source, QEvent* e);
    void closeClicked();
    void raiseFor(const std::function<void(TFrameAV*, int32_t)>& event);

    QString app_;
    int32_t userId_ = 0;
    int mode_ = kModeDocked0;
    bool soundOn_ = true;
    bool avOn_ = true;
    QRect docked_;
    QSize minPicture_{220, 180};

    TvelAVRecv* view_ = nullptr;
    QWidget* caption_ = nullptr;
    QLabel* imgHead_ = nullptr;
    QLabel* lblNick_ = nullptr;
    QLabel* lblMicTime_ = nullptr;
    QToolButton* btnShortGift_ = nullptr;
    QToolButton* btnPop_ = nullptr;
    QToolButton* btnGive_ = nullptr;
    QWidget* pnlTool_ = nullptr;
    QToolButton* imgCapture_ = nullptr;
    QToolButton* imgRecord_ = nullptr;
    QToolButton* imgVideo_ = nullptr;
    QToolButton* imgAudio_ = nullptr;
    QToolButton* imgClose_ = nullptr;
    QMenu* pmMic_ = nullptr;

    // A move or sizing by the mouse in progress.
    Qt::Edges dragEdges_;
    bool dragging_ = false;
    QPoint dragStart_;   // global
    QRect dragFrom_;
};

} // namespace vel
