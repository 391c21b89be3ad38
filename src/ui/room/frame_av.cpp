#include "ui/room/frame_av.h"

#include <QCursor>
#include <QEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QToolButton>

#include <algorithm>

#include "ui/room/room_layout.h"

namespace vel {

namespace {

constexpr int kToolHeight = 20;
constexpr int kToolSize = 18;

} // namespace

QSize TFrameAV::sizeForRequest(QSize requested, QSize minPicture) {
    return avPanelSizeForRequest(requested, minPicture);
}

QString TFrameAV::micTimeText(int32_t ms) {
    if (ms < 1000) return {};
    const int32_t s = ms / 1000;
    return QString("%1:%2").arg(s / 60).arg(s % 60);
}

TFrameAV::TFrameAV(const std::string& appDir, TvelAVRecv::Devices devices, QWidget* parent)
    : QFrame(parent), app_(QString::fromStdString(appDir)) {
    build(std::move(devices));
}

TFrameAV::TFrameAV(const std::string& appDir, QWidget* parent)
    : QFrame(parent), app_(QString::fromStdString(appDir)) {
    build(TvelAVRecv::Devices{});
}

TFrameAV::~TFrameAV() = default;

QString TFrameAV::picture(const QString& relative) const { return app_ + relative; }

QToolButton* TFrameAV::makeTool(const char* name, const QString& hint, const QString& pic) {
    auto* b = new QToolButton(pnlTool_);
    b->setObjectName(name);
    b->setAutoRaise(true);
    b->setFixedSize(kToolSize, kToolSize);
    b->setIconSize(QSize(16, 16));
    b->setCursor(Qt::ArrowCursor);
    setTool(b, hint, pic);
    return b;
}

void TFrameAV::setTool(QToolButton* b, const QString& hint, const QString& pic) {
    b->setToolTip(hint);
    const QString path = picture(pic);
    b->setIcon(QFileInfo::exists(path) ? QIcon(QPixmap(path)) : QIcon()); // a missing file: no picture
}

void TFrameAV::build(TvelAVRecv::Devices devices) {
    setObjectName("pnl1");
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setStyleSheet("vel--TFrameAV { background: #2a2d33; border: 1px solid #50545c; }"
                  "#pnlCaption { background: #3b4250; }"
                  "#pnlCaption QLabel { color: #f0f0f0; }"
                  "#pnlTool { background: rgba(20, 20, 20, 170); }"
                  "QToolButton { color: #f0f0f0; border: none; }"
                  "QToolButton:disabled { color: #80868f; }");

    view_ = new TvelAVRecv(std::move(devices), this);
    view_->setMouseTracking(true);
    view_->setDefaultImage(picture("Picture/AV/VideoBack.bmp"));
    view_->installEventFilter(this);

    caption_ = new QWidget(this);
    caption_->setObjectName("pnlCaption");
    caption_->setAttribute(Qt::WA_StyledBackground);
    caption_->setMouseTracking(true);
    caption_->installEventFilter(this);
    auto* row = new QHBoxLayout(caption_);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(3);
    imgHead_ = new QLabel(caption_);
    imgHead_->setObjectName("imgHead");
    imgHead_->setFixedSize(16, 16);
    imgHead_->setScaledContents(true);
    lblNick_ = new QLabel(caption_);
    lblNick_->setObjectName("lblNick");
    lblNick_->setMouseTracking(true);
    lblNick_->installEventFilter(this);
    lblMicTime_ = new QLabel(caption_);
    lblMicTime_->setObjectName("lblMicTime");
    lblMicTime_->setMouseTracking(true);
    lblMicTime_->installEventFilter(this);
    auto captionButton = [this](const char* name, const QString& text, const QString& hint) {
        auto* b = new QToolButton(caption_);
        b->setObjectName(name);
        b->setText(text);
        b->setToolTip(hint);
        b->setAutoRaise(true);
        b->setFixedHeight(kToolSize);
        return b;
    };
    btnShortGift_ = captionButton("btnShortGift", "礼", "礼物");
    btnGive_ = captionButton("btnGive", "送", "赠送礼物");
    btnPop_ = captionButton("btnPop", "▾", "菜单");
    row->addWidget(imgHead_);
    row->addWidget(lblNick_, 1);
    row->addWidget(lblMicTime_);
    row->addWidget(btnShortGift_);
    row->addWidget(btnGive_);
    row->addWidget(btnPop_);

    pnlTool_ = new QWidget(this);
    pnlTool_->setObjectName("pnlTool");
    pnlTool_->setAttribute(Qt::WA_StyledBackground);
    auto* tools = new QHBoxLayout(pnlTool_);
    tools->setContentsMargins(2, 1, 2, 1);
    tools->setSpacing(2);
    imgCapture_ = makeTool("imgCapture", "拍照", "Picture/AV/Capture.png");
    imgRecord_ = makeTool("imgRecord", "录像", "Picture/AV/Record_1.png");
    imgVideo_ = makeTool("imgVideo", "关闭音视频", "Picture/AV/Video_1.png");
    imgAudio_ = makeTool("imgAudio", "关闭声音", "Picture/AV/Audio_1.png");
    imgClose_ = makeTool("imgClose", "返回", "Picture/AV/Return.png");
    tools->addWidget(imgCapture_);
    tools->addWidget(imgRecord_);
    tools->addWidget(imgVideo_);
    tools->addWidget(imgAudio_);
    tools->addStretch(1);
    tools->addWidget(imgClose_);
    pnlTool_->hide();

    pmMic_ = new QMenu(this);
    pmMic_->setObjectName("pmMic");
    auto item = [this](const char* text, std::function<void(TFrameAV*, int32_t)> TFrameAV::*event) {
        QAction* a = pmMic_->addAction(QString::fromUtf8(text));
        connect(a, &QAction::triggered, this, [this, event] { raiseFor(this->*event); });
    };
    item("与她(他)聊天", &TFrameAV::OnChat);
    item("赠送礼物", &TFrameAV::OnGiveGift);
    item("查看资料", &TFrameAV::OnProfile);
    pmMic_->addSeparator();
    item("抱她(他)下麦", &TFrameAV::OnTakeOffMic);
    item("增加麦时", &TFrameAV::OnAddMicTime);

    connect(btnPop_, &QToolButton::clicked, this, [this] {
        if (userId_ != 0) pmMic_->popup(QCursor::pos());
    });
    connect(btnGive_, &QToolButton::clicked, this, [this] { raiseFor(OnGiveGift); });
    connect(btnShortGift_, &QToolButton::clicked, this, [this] {
        if (userId_ != 0 && OnShortGift) OnShortGift(this, userId_, QCursor::pos());
    });
    connect(imgCapture_, &QToolButton::clicked, this, [this] {
        if (userId_ != 0 && OnCapture) OnCapture(this);
    });
    connect(imgRecord_, &QToolButton::clicked, this, [this] {
        if (userId_ != 0 && OnRecord) OnRecord(this);
    });
    connect(imgAudio_, &QToolButton::clicked, this, [this] {
        if (userId_ == 0) return;
        SetSoundOn(!soundOn_);
        const auto& e = soundOn_ ? OnTurnOnAudio : OnTurnOffAudio;
        if (e) e(this);
    });
    connect(imgVideo_, &QToolButton::clicked, this, [this] {
        if (userId_ == 0) return;
        SetAVOn(!avOn_);
        const auto& e = avOn_ ? OnTurnOnAV : OnTurnOffAV;
        if (e) e(this);
    });
    connect(imgClose_, &QToolButton::clicked, this, [this] { closeClicked(); });

    setDockedGeometry(QRect(0, 0, minPicture_.width() + kExtraWidth, minPicture_.height() + kExtraHeight));
}

void TFrameAV::raiseFor(const std::function<void(TFrameAV*, int32_t)>& event) {
    if (userId_ != 0 && event) event(this, userId_);
}

void TFrameAV::arrange() {
    const int w = width(), h = height();
    caption_->setGeometry(1, 0, std::max(0, w - 2), kCaptionHeight);
    view_->setGeometry(1, kCaptionHeight, std::max(0, w - kExtraWidth), std::max(0, h - kExtraHeight));
    pnlTool_->setGeometry(1, h - 1 - kToolHeight, std::max(0, w - 2), kToolHeight);
    pnlTool_->raise();
}

void TFrameAV::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    arrange();
}

void TFrameAV::StartView(int32_t userId, const QString& nick, int32_t session, uint16_t relayPort,
                         uint32_t relayAddress, bool own) {
    userId_ = userId;
    lblNick_->setText(nick);
    lblNick_->setToolTip(nick);
    view_->Start(userId, own, session, relayPort, relayAddress);
    imgHead_->clear();
    if (OnGetUserRolePic) {
        const QString path = OnGetUserRolePic(userId);
        if (!path.isEmpty() && QFileInfo::exists(path)) imgHead_->setPixmap(QPixmap(path));
    }
}

void TFrameAV::ClearView() {
    view_->Stop();
    userId_ = 0;
    lblNick_->clear();
    lblNick_->setToolTip({});
    imgHead_->clear();
    lblMicTime_->clear();
}

void TFrameAV::SetMode(int mode) {
    mode_ = mode;
    lblMicTime_->clear();
    if (mode == kModePrivate)
        setTool(imgClose_, "关闭", "Picture/AV/Close.png");
    else
        setTool(imgClose_, "返回", "Picture/AV/Return.png");
}

void TFrameAV::SetSoundOn(bool on) {
    soundOn_ = on;
    if (on) {
        setTool(imgAudio_, "关闭声音", "Picture/AV/Audio_1.png");
        view_->AudioOn();
    } else {
        setTool(imgAudio_, "打开声音", "Picture/AV/Audio_0.png");
        view_->AudioOff();
    }
}

void TFrameAV::SetAVOn(bool on) {
    avOn_ = on;
    if (on) {
        setTool(imgVideo_, "关闭音视频", "Picture/AV/Video_1.png");
        view_->VideoOn();
    } else {
        setTool(imgVideo_, "打开音视频", "Picture/AV/Video_0.png");
        view_->VideoOff();
    }
    // Turning the video on resumes the sound; the panel's sound switch is applied after it,
    // so a panel whose sound is off stays silent.
    if (on) SetSoundOn(soundOn_);
}

void TFrameAV::setMicTime(int32_t ms) { lblMicTime_->setText(micTimeText(ms)); }

QString TFrameAV::micTimeShown() const { return lblMicTime_->text(); }

QString TFrameAV::nickShown() const { return lblNick_->text(); }

QToolButton* TFrameAV::toolButton(const char* name) const { return findChild<QToolButton*>(name); }

QWidget* TFrameAV::toolBar() const { return pnlTool_; }

void TFrameAV::setDockedGeometry(const QRect& r) {
    docked_ = r;
    minPicture_ = QSize(std::max(0, r.width() - kExtraWidth), std::max(0, r.height() - kExtraHeight));
    setGeometry(r);
}

void TFrameAV::sizeTo(const QRect& requested, Qt::Edges edges) {
    const QSize s = sizeForRequest(requested.size(), minPicture_);
    QRect r(requested.topLeft(), s);
    if (edges & Qt::LeftEdge) r.moveRight(requested.right());
    if (edges & Qt::TopEdge) r.moveBottom(requested.bottom());
    setGeometry(r);
}

void TFrameAV::closeClicked() {
    if (mode_ == kModePrivate) {
        const int32_t shown = userId_;
        ClearView();
        if (OnClose) OnClose(this, shown);
    } else {
        setGeometry(docked_);
    }
}

void TFrameAV::enterEvent(QEnterEvent* e) {
    QFrame::enterEvent(e);
    pnlTool_->show();
    pnlTool_->raise();
}

void TFrameAV::leaveEvent(QEvent* e) {
    QFrame::leaveEvent(e);
    pnlTool_->hide();
    unsetCursor();
}

Qt::Edges TFrameAV::edgesAt(QPoint p) const {
    Qt::Edges e;
    if (p.x() < kBorder) e |= Qt::LeftEdge;
    if (p.x() >= width() - kBorder) e |= Qt::RightEdge;
    if (p.y() < kBorder) e |= Qt::TopEdge;
    if (p.y() >= height() - kBorder) e |= Qt::BottomEdge;
    return e;
}

namespace {
Qt::CursorShape cursorFor(Qt::Edges e) {
    const bool h = e & (Qt::LeftEdge | Qt::RightEdge), v = e & (Qt::TopEdge | Qt::BottomEdge);
    if (h && v)
        return ((e & Qt::LeftEdge) && (e & Qt::TopEdge)) || ((e & Qt::RightEdge) && (e & Qt::BottomEdge))
                   ? Qt::SizeFDiagCursor
                   : Qt::SizeBDiagCursor;
    if (h) return Qt::SizeHorCursor;
    if (v) return Qt::SizeVerCursor;
    return Qt::ArrowCursor;
}
} // namespace

// Moving and sizing by the mouse, from the panel body, the view and the two labels (the
// labels only move).
bool TFrameAV::mouse(QWidget* source, QEvent* e) {
    auto* m = static_cast<QMouseEvent*>(e);
    const QPoint local = source == this ? m->position().toPoint() : source->mapTo(this, m->position().toPoint());
    const bool label = source == lblNick_ || source == lblMicTime_;
    switch (e->type()) {
    case QEvent::MouseButtonPress:
        if (m->button() != Qt::LeftButton) return false;
        dragging_ = true;
        dragEdges_ = label ? Qt::Edges() : edgesAt(local);
        dragStart_ = m->globalPosition().toPoint();
        dragFrom_ = geometry();
        raise();
        return true;
    case QEvent::MouseMove: {
        if (!dragging_) {
            if (!label) setCursor(cursorFor(edgesAt(local)));
            return false;
        }
        const QPoint d = m->globalPosition().toPoint() - dragStart_;
        if (!dragEdges_) {
            move(dragFrom_.topLeft() + d);
            return true;
        }
        QRect r = dragFrom_;
        if (dragEdges_ & Qt::LeftEdge) r.setLeft(r.left() + d.x());
        if (dragEdges_ & Qt::RightEdge) r.setRight(r.right() + d.x());
        if (dragEdges_ & Qt::TopEdge) r.setTop(r.top() + d.y());
        if (dragEdges_ & Qt::BottomEdge) r.setBottom(r.bottom() + d.y());
        sizeTo(r, dragEdges_);
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (!dragging_) return false;
        dragging_ = false;
        return true;
    default:
        return false;
    }
}

void TFrameAV::mousePressEvent(QMouseEvent* e) {
    if (!mouse(this, e)) QFrame::mousePressEvent(e);
}
void TFrameAV::mouseMoveEvent(QMouseEvent* e) {
    if (!mouse(this, e)) QFrame::mouseMoveEvent(e);
}
void TFrameAV::mouseReleaseEvent(QMouseEvent* e) {
    if (!mouse(this, e)) QFrame::mouseReleaseEvent(e);
}

bool TFrameAV::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        if (watched == view_ || watched == caption_ || watched == lblNick_ || watched == lblMicTime_)
            return mouse(static_cast<QWidget*>(watched), e);
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, e);
}

} // namespace vel
