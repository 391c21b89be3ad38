/*
 * Builds two small widgets of the hall: a framed panel that stays hidden until it has text to
 * show, and the room password dialog. Both ways of showing the panel set the label and button
 * first, then size, centre and raise it in one shared step. The panel does not follow its parent
 * by itself, so whoever resizes the parent has to call recentre.
 */
#include "ui/common/status_panel.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vel::ui {

StatusPanel::StatusPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("pnlStatus"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    action_ = new QPushButton(this);
    action_->setObjectName(QStringLiteral("btnStatusAction"));
    action_->hide();
    connect(action_, &QPushButton::clicked, this, [this] {
        // The handler is copied before it runs because it may call showText or showAction, which
        // replace onAction_ and would destroy the function while it is still running.
        if (auto f = onAction_) f();
    });
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(24, 12, 24, 12);
    l->addWidget(label_);
    l->addWidget(action_, 0, Qt::AlignHCenter);
    hide();
}

void StatusPanel::showText(const QString& text) {
    label_->setText(text);
    action_->hide();
    onAction_ = nullptr;
    present();
}

void StatusPanel::showAction(const QString& text, const QString& button, std::function<void()> onClick) {
    label_->setText(text);
    action_->setText(button);
    action_->show();
    onAction_ = std::move(onClick);
    present();
}

void StatusPanel::present() {
    label_->setMaximumWidth(420);
    adjustSize();
    resize(std::max(260, sizeHint().width()), sizeHint().height());
    recentre();
    show();
    raise();
}

QString StatusPanel::text() const { return label_->text(); }

void StatusPanel::recentre() {
    if (!parentWidget()) return;
    const QRect r = parentWidget()->rect();
    // Coordinates are the parent's own, as the panel is its child. In an 800 by 600 parent the
    // centre is (399, 299), so a panel 260 wide starts at x 269.
    move(r.center().x() - width() / 2, r.center().y() - height() / 2);
}

DlgPwd::DlgPwd(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("DlgPwd"));
    setWindowTitle(QStringLiteral("进入房间"));
    // The dialog is freed once it closes, so password() has to be read while the closing is being
    // handled, not later.
    setAttribute(Qt::WA_DeleteOnClose);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("lblPwdPrompt"));
    label_->setWordWrap(true);
    setRefused(false);
    edit_ = new QLineEdit(this);
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setMaxLength(20);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* l = new QVBoxLayout(this);
    l->addWidget(label_);
    l->addWidget(edit_);
    l->addWidget(buttons);
    setMinimumWidth(300);
}

QString DlgPwd::password() const { return edit_->text(); }

void DlgPwd::setRefused(bool refused) {
    if (refused) {
        label_->setText(QStringLiteral("房间密码错误，请重新输入房间密码："));
        label_->setStyleSheet(QStringLiteral("color: #c00000;"));
    } else {
        label_->setText(QStringLiteral("该房间需要密码，请输入房间密码："));
        label_->setStyleSheet({});
    }
}

QString DlgPwd::prompt() const { return label_->text(); }

} // namespace vel::ui
