/*
 * Runs the sign-in window: it offers a recent ID with its saved password, lets the user change
 * both, and ends with a user record in user_. The password box follows the ID box: a change of the
 * ID text can load a saved password over the one shown, so code that sets both writes the ID first
 * or blocks the combo box's signals. Control positions come from the skin settings. The boxes for
 * messages, questions and registration open without waiting, so their results arrive in callbacks.
 */
#include "ui/hall/login_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <QWindow>

#include "hall/login.h"
#include "ui/common/app_services.h"
#include "ui/common/skins.h"
#include "ui/common/link_label.h"
#include "ui/common/message_window.h"
#include "ui/common/ui_text.h"
#include "ui/hall/register_window.h"

namespace vel::ui {

// The configuration, cipher and skin object are kept by reference and have to outlive the window;
// the server list is a copy that setRegistrationServers can replace.
TfrmLogin::TfrmLogin(TvelChatCFG& cfg, TEncrypt& cipher, TGlobalDM& dm, QWidget* parent)
    : QDialog(parent), cfg_(cfg), cipher_(cipher), dm_(dm), servers_(cfg.serverList()) {
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QString::fromUtf8(login_text::kCaption));
    QApplication::setApplicationDisplayName(QString());
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);

    lblId_ = new QLabel(QStringLiteral("帐  号："), this);
    lblPwd_ = new QLabel(QStringLiteral("密  码："), this);
    edtUserID_ = new QComboBox(this);
    edtUserID_->setObjectName(QStringLiteral("edtUserID"));
    edtUserID_->setEditable(true);
    edtUserID_->setInsertPolicy(QComboBox::NoInsert);
    // Digits only: a letter typed into the box inserts nothing.
    edtUserID_->lineEdit()->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtUserID_));
    edtUserPwd_ = new QLineEdit(this);
    edtUserPwd_->setObjectName(QStringLiteral("edtUserPwd"));
    edtUserPwd_->setEchoMode(QLineEdit::Password);
    edtUserPwd_->setMaxLength(32);
    CBMemPwd_ = new QCheckBox(QStringLiteral("记住密码"), this);
    CBMemPwd_->setChecked(cfg_.savePwd());
    LabDelUser_ = new LinkLabel(QStringLiteral("删除记录"), this);
    lblForgotPassword_ = new LinkLabel(QStringLiteral("忘记密码?"), this);
    llbRegister_ = new LinkLabel(QStringLiteral("注册号码"), this);
    btnTourist_ = new QPushButton(QStringLiteral("游客登录"), this);
    btnLogin_ = new QPushButton(QStringLiteral("登录"), this);
    btnLogin_->setObjectName(QStringLiteral("btnLogin"));
    btnLogin_->setDefault(true);
    btnCancel_ = new QPushButton(QStringLiteral("取消"), this);

    setTabOrder(edtUserID_, edtUserPwd_);
    setTabOrder(edtUserPwd_, btnLogin_);

    connect(edtUserID_, &QComboBox::editTextChanged, this, &TfrmLogin::onIdChanged);
    connect(btnLogin_, &QPushButton::clicked, this, &TfrmLogin::onLogin);
    connect(btnTourist_, &QPushButton::clicked, this, &TfrmLogin::onTourist);
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(LabDelUser_, &LinkLabel::clicked, this, &TfrmLogin::onDeleteRecord);
    connect(lblForgotPassword_, &LinkLabel::clicked, this, &TfrmLogin::onForgotPassword);
    connect(llbRegister_, &LinkLabel::clicked, this, &TfrmLogin::onRegister);

    loadRecentIds();
    background_.load(qs(cfg_.appPath("Picture\\Login.png")));
    if (!background_.isNull()) setFixedSize(background_.size());
    else resize(380, 290);
    placeControls();
}

void TfrmLogin::loadRecentIds(int32_t select) {
    // Clearing and filling the box would otherwise emit editTextChanged and run onIdChanged for
    // passing values. The password is set explicitly below instead.
    const QSignalBlocker block(edtUserID_);
    edtUserID_->clear();
    for (int32_t id : readRecentIds(loginInfoPath(cfg_))) edtUserID_->addItem(QString::number(id));
    // With no ID asked for, the first entry is chosen. findText gives -1 for an ID that isn't
    // listed, which leads to the branch that empties both boxes.
    int index = select >= 0 ? edtUserID_->findText(QString::number(select)) : 0;
    if (edtUserID_->count() > 0 && index >= 0) {
        edtUserID_->setCurrentIndex(index);
        edtUserPwd_->setText(qs(savedPasswordFor(cfg_, u8(edtUserID_->currentText()))));
    } else {
        edtUserID_->setEditText(QString());
        edtUserPwd_->clear();
    }
}

void TfrmLogin::presetUserId(int32_t id) {
    if (id <= 0) return;
    loadRecentIds(id);
    // With 1001 and 1002 in the list, 1002 is already selected here with its password. For 5000
    // the box was left empty, so the number is entered as text with no password, and the blocker
    // keeps onIdChanged from looking one up.
    if (edtUserID_->currentText() != QString::number(id)) {
        const QSignalBlocker block(edtUserID_);
        edtUserID_->setEditText(QString::number(id));
        edtUserPwd_->clear();
    }
    edtUserPwd_->setFocus();
}

void TfrmLogin::placeControls() {
    lblId_->setGeometry(dm_.loginRect("lable_id"));
    lblPwd_->setGeometry(dm_.loginRect("lable_pwd"));
    edtUserID_->setGeometry(dm_.loginRect("edit_id"));
    edtUserPwd_->setGeometry(dm_.loginRect("edit_pwd"));
    LabDelUser_->setGeometry(dm_.loginRect("lable_del"));
    lblForgotPassword_->setGeometry(dm_.loginRect("lable_forgotpwd"));
    CBMemPwd_->setGeometry(dm_.loginRect("check_pwd"));
    llbRegister_->setGeometry(dm_.loginRect("lable_register"));
    btnTourist_->setGeometry(dm_.loginRect("btn_tourist"));
    btnLogin_->setGeometry(dm_.loginRect("btn_login"));
    btnCancel_->setGeometry(dm_.loginRect("btn_cancel"));
}

void TfrmLogin::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    btnTourist_->setVisible(touristAllowed(cfg_));
    placeControls();
    edtUserID_->setFocus();
    // A dialog can be shown more than once; the flag is set before the start, so the updater is
    // tried a single time per window whatever the outcome.
    if (!updaterStarted_) {
        updaterStarted_ = true;
        startSideProgram(cfg_.app().dir(), autoUpdateProgram(cfg_.app().dir()), {QStringLiteral("/s")});
    }
    timingMark("login-shown");
}

void TfrmLogin::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    // The mask is a fixed region that doesn't stretch with the window, so the 5-pixel rounded
    // corners are cut anew for each size.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 5, 5);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void TfrmLogin::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!background_.isNull()) p.drawPixmap(0, 0, background_);
    else p.fillRect(rect(), dm_.windowColour());
    // The window's caption is drawn on the background's banner.
    QFont f = font();
    f.setPixelSize(20);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    const QString site = fromGbk(cfg_.site().siteName);
    p.drawText(QRect(20, 14, width() - 40, 40), Qt::AlignLeft | Qt::AlignVCenter, site);
    QFont small = font();
    p.setFont(small);
    p.drawText(QRect(20, 50, width() - 40, 24), Qt::AlignLeft | Qt::AlignVCenter, windowTitle());
}

void TfrmLogin::mousePressEvent(QMouseEvent* e) {
    // The window is dragged by its background.
    if (e->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
    QDialog::mousePressEvent(e);
}

void TfrmLogin::onIdChanged(const QString& text) {
    // Text that doesn't parse as an ID leaves the password as it is. Otherwise the lookup result
    // replaces whatever was typed, even while the user is still adding digits.
    if (parseUserId(u8(text))) edtUserPwd_->setText(qs(savedPasswordFor(cfg_, u8(text))));
}

void TfrmLogin::onLogin() {
    const LoginCheck check = checkLogin(u8(edtUserID_->currentText()), u8(edtUserPwd_->text()));
    if (!check.ok) {
        if (check.clearEdits) {
            edtUserID_->setEditText(QString());
            edtUserPwd_->clear();
            edtUserID_->setFocus();
        }
        showBox(this, windowTitle(), qs(check.message));
        return;
    }
    // Set before accept(), because the caller reads user() once the dialog reports Accepted.
    user_ = acceptLogin(cfg_, check, CBMemPwd_->isChecked());
    tourist_ = false;
    accept();
}

void TfrmLogin::onTourist() {
    user_ = touristLogin();
    tourist_ = true;
    accept();
}

void TfrmLogin::onDeleteRecord() {
    const QString idText = edtUserID_->currentText();
    if (!parseUserId(u8(idText))) return;
    // The ID is captured by value: the question box doesn't wait, and the text in the ID box may
    // differ by the time the answer comes.
    askBox(this, windowTitle(), QString::fromUtf8(login_text::kDeleteQuestion), false, [this, idText](bool ok) {
        if (!ok) return;
        // The returned value serves only as a success test; the list is read again from the file,
        // which selects the first remaining ID and its password.
        if (auto remaining = deleteUserRecords(cfg_, u8(idText))) loadRecentIds();
    });
}

void TfrmLogin::onForgotPassword() {
    QDesktopServices::openUrl(QUrl(fromGbk(cfg_.site().forgotPassword)));
}

void TfrmLogin::onRegister() {
    auto* reg = new TfrmRegister(cfg_, cipher_, servers_, this);
    connect(reg, &TfrmRegister::registeredAs, this, [this](int32_t id, const QString& password) {
        // The ID goes first: setting it runs onIdChanged, which may put a saved password in the
        // box, and the next line then overwrites that with the new one.
        edtUserID_->setEditText(QString::number(id));
        edtUserPwd_->setText(password);
    });
    reg->open();
}

} // namespace vel::ui
