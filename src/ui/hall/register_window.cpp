/*
 * Collects the registration form and carries out the registration without blocking the window. The
 * input goes to the session, which works over a port and a command link; two timers keep session
 * and channel moving, and the session answers through this window's showMessage,
 * setRegisterEnabled and registered. Success is passed on as registeredAs, after which the window
 * closes and frees itself.
 */
#include "ui/hall/register_window.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/identity.h"
#include "hall/login.h"
#include "ui/common/message_window.h"
#include "ui/common/ui_text.h"

namespace vel::ui {

TfrmRegister::TfrmRegister(TvelChatCFG& cfg, TEncrypt& cipher, std::vector<uint32_t> servers, QWidget* parent)
    : QDialog(parent), cfg_(cfg) {
    setObjectName(QStringLiteral("frmRegister"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8(registration_text::kCaption));

    link_ = std::make_unique<CommandLink>(cipher, SystemClock::instance());
    link_->channel().setActive(true);
    // The port is built on the link and the session on the port, so this order has to hold, and
    // the destructor takes them down in reverse.
    port_ = std::make_unique<CommandLinkPort>(*link_);
    session_ = std::make_unique<RegistrationSession>(*port_, SystemClock::instance(), static_cast<RegistrationView&>(*this), std::move(servers),
                                                     adapterAddress(), loginInfoPath(cfg_));

    auto edit = [this](int maxLen) {
        auto* e = new QLineEdit(this);
        e->setMaxLength(maxLen);
        return e;
    };
    edtNick_ = edit(30);
    edtPwd_ = edit(32);
    edtPwd_->setEchoMode(QLineEdit::Password);
    edtPwd2_ = edit(32);
    edtPwd2_->setEchoMode(QLineEdit::Password);
    cbbHead_ = new QComboBox(this);
    // The head pictures: one strip of 32-pixel squares.
    QPixmap heads(qs(cfg_.appPath("Picture\\User\\UserHead_32.bmp")));
    // A strip 320 wide gives 10 heads, and a remainder narrower than 32 is dropped. The count is
    // at least 1, so the list has an entry even without the picture file.
    const int headCount = heads.isNull() ? 1 : std::max(1, heads.width() / 32);
    for (int i = 0; i < headCount; ++i) {
        if (heads.isNull()) cbbHead_->addItem(QString::number(i + 1));
        else cbbHead_->addItem(QIcon(heads.copy(i * 32, 0, 32, 32)), QString::number(i + 1));
    }
    cbbSex_ = new QComboBox(this);
    // The position in this list is the number submitted as sex (0, 1, 2), so reordering the
    // entries changes what is registered.
    cbbSex_->addItems({QStringLiteral("男"), QStringLiteral("女"), QStringLiteral("保密")});
    spnAge_ = new QSpinBox(this);
    spnAge_->setRange(0, 150);
    spnAge_->setValue(20);
    edtCountry_ = edit(50);
    edtProvince_ = edit(50);
    edtTel_ = edit(30);
    edtMobile_ = edit(30);
    edtEmail_ = edit(30);
    edtIm_ = edit(30);
    memNote_ = new QPlainTextEdit(this);
    memNote_->setMaximumHeight(70);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("昵称："), edtNick_);
    form->addRow(QStringLiteral("密码："), edtPwd_);
    form->addRow(QStringLiteral("确认密码："), edtPwd2_);
    form->addRow(QStringLiteral("头像："), cbbHead_);
    form->addRow(QStringLiteral("性别："), cbbSex_);
    form->addRow(QStringLiteral("年龄："), spnAge_);
    form->addRow(QStringLiteral("国家："), edtCountry_);
    form->addRow(QStringLiteral("省份："), edtProvince_);
    form->addRow(QStringLiteral("电话："), edtTel_);
    form->addRow(QStringLiteral("手机："), edtMobile_);
    form->addRow(QStringLiteral("电子邮件："), edtEmail_);
    form->addRow(QStringLiteral("QQ号码："), edtIm_);
    form->addRow(QStringLiteral("备注："), memNote_);

    btnRegister_ = new QPushButton(QStringLiteral("注册"), this);
    btnRegister_->setDefault(true);
    auto* btnCancel = new QPushButton(QStringLiteral("取消"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnRegister_);
    buttons->addWidget(btnCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);

    connect(btnRegister_, &QPushButton::clicked, this, &TfrmRegister::onRegisterClicked);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    tick_ = new QTimer(this);
    tick_->setInterval(50);
    // The timers run in the window's own thread, so a session callback that a tick leads to may
    // touch the widgets directly.
    connect(tick_, &QTimer::timeout, this, [this] { session_->onTick(); });
    tick_->start();
    channelTimer_ = new QTimer(this);
    channelTimer_->setInterval(int(TPackUdp::kTimerMs));
    connect(channelTimer_, &QTimer::timeout, this, [this] { port_->onChannelTimer(); });
    channelTimer_->start();
}

TfrmRegister::~TfrmRegister() {
    // The timer callbacks use session_ and port_ without a check, so they are stopped before those
    // are released. The timers themselves are children and are deleted later with the window.
    tick_->stop();
    channelTimer_->stop();
    session_.reset();
    port_.reset();
    link_.reset(); // deactivates the channel and stops its socket thread
}

void TfrmRegister::onRegisterClicked() {
    RegistrationForm f;
    f.nickname = u8(edtNick_->text());
    f.password = u8(edtPwd_->text());
    f.passwordAgain = u8(edtPwd2_->text());
    // currentIndex() is -1 when nothing is selected, and cast directly that would become 65535.
    // The labels start at 1 but the submitted value starts at 0, so the entry "4" is submitted as
    // 3.
    f.headIndex = uint16_t(std::max(0, cbbHead_->currentIndex()));
    f.sex = uint16_t(std::max(0, cbbSex_->currentIndex()));
    f.age = uint16_t(spnAge_->value());
    f.country = u8(edtCountry_->text());
    f.province = u8(edtProvince_->text());
    f.telephone = u8(edtTel_->text());
    f.mobile = u8(edtMobile_->text());
    f.email = u8(edtEmail_->text());
    f.messenger = u8(edtIm_->text());
    f.note = u8(memNote_->toPlainText());
    session_->submit(f);
}

// A message is shown on this window, unless the session reports the registration in the
// same step: then it goes to the login window, which stays open after this one closes.
void TfrmRegister::showMessage(const std::string& text) {
    pendingMessage_ = qs(text);
    // The zero timer fires after the current event has been handled, which lets registered() take
    // the message first. Two messages in one step share pendingMessage_: the later text is shown
    // and the second timer finds it empty.
    QTimer::singleShot(0, this, [this] {
        if (pendingMessage_.isEmpty()) return;
        showBox(this, windowTitle(), pendingMessage_);
        pendingMessage_.clear();
    });
}

void TfrmRegister::setRegisterEnabled(bool enabled) { btnRegister_->setEnabled(enabled); }

void TfrmRegister::registered(int32_t newUserId, const std::string& password) {
    // The box gets the login window as its parent because a child of this window would be freed
    // along with it.
    if (!pendingMessage_.isEmpty()) showBox(parentWidget(), windowTitle(), pendingMessage_);
    // Emptied so that a timer still queued by showMessage shows nothing.
    pendingMessage_.clear();
    Q_EMIT registeredAs(newUserId, qs(password));
    accept();
}

} // namespace vel::ui
