/*
 * Lays out the sign-out window around an optional picture and reports the user's decision once
 * through the chosen signal. The three buttons go through choose, while Escape and the close
 * button arrive through rejected and count as Cancel. The window frees itself on closing, so a
 * listener should take the choice while the signal is being handled.
 */
#include "ui/hall/logout_window.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QUrl>
#include <QWindow>

#include "core/ini_file.h"
#include "ui/common/ui_text.h"

namespace vel::ui {

namespace {
constexpr int kMinWidth = 351;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 28;
} // namespace

TfrmLogout::TfrmLogout(const std::string& appDir, const QString& advUrl, QWidget* parent)
    : QDialog(parent), advUrl_(advUrl) {
    setObjectName(QStringLiteral("frmLogout"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("退出"));
    picture_.load(qs(AppFolder(appDir).appPath("Picture\\AD\\Logout.png")));

    btnSwitch_ = new QPushButton(QStringLiteral("切换帐号"), this);
    btnLeave_ = new QPushButton(QStringLiteral("退出大厅"), this);
    btnCancel_ = new QPushButton(QStringLiteral("取消"), this);
    connect(btnSwitch_, &QPushButton::clicked, this, [this] { choose(SwitchAccount); });
    connect(btnLeave_, &QPushButton::clicked, this, [this] { choose(LeaveHall); });
    connect(btnCancel_, &QPushButton::clicked, this, [this] { choose(Cancel); });
    connect(this, &QDialog::rejected, this, [this] {
        // choose(Cancel) also ends in reject(); decided_ keeps that path from sending chosen a
        // second time.
        if (!decided_) Q_EMIT chosen(Cancel); // Escape or the window's close button
    });

    // A narrow picture is centred at 175 pixels; a wide one gives the window its width.
    const int pw = picture_.isNull() ? 0 : picture_.width();
    const int ph = picture_.isNull() ? 120 : picture_.height();
    const int width = std::max(kMinWidth, pw);
    pictureRect_ = QRect(pw < kMinWidth ? 175 - pw / 2 : 0, 0, pw, ph);
    const int height = ph + kButtonHeight + 20;
    setFixedSize(width, height);
    const int y = height - 10 - kButtonHeight;
    // With a width of 351 the centre is 175, so the buttons start at x 30, 130 and 230, with gaps
    // of 10 between them.
    const int centre = width / 2;
    btnLeave_->setGeometry(centre - kButtonWidth / 2, y, kButtonWidth, kButtonHeight);
    btnSwitch_->setGeometry(centre - kButtonWidth / 2 - 10 - kButtonWidth, y, kButtonWidth, kButtonHeight);
    btnCancel_->setGeometry(centre + kButtonWidth / 2 + 10, y, kButtonWidth, kButtonHeight);
    btnLeave_->setDefault(true);
}

void TfrmLogout::choose(Choice c) {
    choice_ = c;
    // Both fields are set before the signal and the closing, since listeners may call choice() and
    // the rejected handler checks decided_.
    decided_ = true;
    Q_EMIT chosen(c);
    if (c == Cancel) reject();
    else accept();
}

void TfrmLogout::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!picture_.isNull()) p.drawPixmap(pictureRect_.topLeft(), picture_);
}

void TfrmLogout::mousePressEvent(QMouseEvent* e) {
    // Without a picture the rectangle is 0 wide and contains no point, so a press then neither
    // opens the page nor moves the window.
    if (e->button() == Qt::LeftButton && pictureRect_.contains(e->position().toPoint())) {
        if (!advUrl_.isEmpty()) QDesktopServices::openUrl(QUrl(advUrl_));
        else if (windowHandle()) windowHandle()->startSystemMove();
    }
    QDialog::mousePressEvent(e);
}

} // namespace vel::ui
