/*
 * Collects a new member's details in a form and runs the registration through a session, port and
 * link that the dialog owns. RegistrationView is a private base, so outside code cannot use the
 * dialog as a view; the session's answers arrive through the private overrides.
 */
#pragma once
// TfrmRegister: registers a new number with the hall servers over its own reliable channel.
// On success it shows the new ID, raises registered() and closes with Accepted.
#include <QDialog>

#include <memory>
#include <vector>

#include "core/client_config.h"
#include "hall/registration.h"
#include "net/command_link.h"
#include "net/command_port.h"
#include "net/tea.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace vel::ui {

class TfrmRegister : public QDialog, private RegistrationView {
    Q_OBJECT
public:
    TfrmRegister(TvelChatCFG& cfg, TEncrypt& cipher, std::vector<uint32_t> servers, QWidget* parent = nullptr);
    ~TfrmRegister() override;

signals:
    void registeredAs(int32_t userId, const QString& password);

private:
    void showMessage(const std::string& text) override;
    void setRegisterEnabled(bool enabled) override;
    void registered(int32_t newUserId, const std::string& password) override;
    void onRegisterClicked();

    TvelChatCFG& cfg_;
    // Members are destroyed in reverse order of declaration: session_ first, then port_, then
    // link_. Keep this order, so that no object outlives the one it was built on.
    std::unique_ptr<CommandLink> link_;
    std::unique_ptr<CommandLinkPort> port_;
    std::unique_ptr<RegistrationSession> session_;
    QString pendingMessage_;
    QTimer* tick_;
    QTimer* channelTimer_;

    QLineEdit* edtNick_;
    QLineEdit* edtPwd_;
    QLineEdit* edtPwd2_;
    QComboBox* cbbHead_;
    QComboBox* cbbSex_;
    QSpinBox* spnAge_;
    QLineEdit* edtCountry_;
    QLineEdit* edtProvince_;
    QLineEdit* edtTel_;
    QLineEdit* edtMobile_;
    QLineEdit* edtEmail_;
    QLineEdit* edtIm_;
    QPlainTextEdit* memNote_;
    QPushButton* btnRegister_;
};

} // namespace vel::ui
