#pragma once
// TfrmLogin: the login window shown before the hall. It collects the user ID and password
// (or a tourist choice), remembers recent IDs, deletes a user's local records on request,
// opens the registration window and starts the updater when one lies in the application
// folder. Closes with Accepted after a valid login or the tourist button.
#include <QDialog>
#include <QPixmap>

#include "core/client_config.h"
#include "net/tea.h"
#include "proto/records.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vel::ui {

class LinkLabel;
class TGlobalDM;

class TfrmLogin : public QDialog {
    Q_OBJECT
public:
    TfrmLogin(TvelChatCFG& cfg, TEncrypt& cipher, TGlobalDM& dm, QWidget* parent = nullptr);

    // The signed-in user record to start the hall with (valid after Accepted).
    const proto::SignedInUser& user() const { return user_; }
    bool tourist() const { return tourist_; }

    // Shows `id` in the ID box (with its saved password when it is a recent ID), as after a
    // restart of the client.
    void presetUserId(int32_t id);

    // Controls, for the tests and the screenshots.
    QComboBox* idBox() const { return edtUserID_; }
    QLineEdit* passwordEdit() const { return edtUserPwd_; }
    QCheckBox* rememberBox() const { return CBMemPwd_; }
    QPushButton* loginButton() const { return btnLogin_; }
    QPushButton* touristButton() const { return btnTourist_; }
    QPushButton* cancelButton() const { return btnCancel_; }
    LinkLabel* deleteLink() const { return LabDelUser_; }
    LinkLabel* registerLink() const { return llbRegister_; }

    // The hall servers the registration window tries (defaults to the configured list).
    void setRegistrationServers(std::vector<uint32_t> servers) { servers_ = std::move(servers); }

protected:
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void placeControls();
    void loadRecentIds(int32_t select = -1);
    void onIdChanged(const QString& text);
    void onLogin();
    void onTourist();
    void onDeleteRecord();
    void onForgotPassword();
    void onRegister();

    TvelChatCFG& cfg_;
    TEncrypt& cipher_;
    TGlobalDM& dm_;
    std::vector<uint32_t> servers_;
    proto::SignedInUser user_;
    bool tourist_ = false;
    bool updaterStarted_ = false;
    QPixmap background_;

    QLabel* lblId_;
    QLabel* lblPwd_;
    QComboBox* edtUserID_;
    QLineEdit* edtUserPwd_;
    QCheckBox* CBMemPwd_;
    LinkLabel* LabDelUser_;
    LinkLabel* lblForgotPassword_;
    LinkLabel* llbRegister_;
    QPushButton* btnTourist_;
    QPushButton* btnLogin_;
    QPushButton* btnCancel_;
};

} // namespace vel::ui
