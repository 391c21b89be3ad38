#pragma once
// The status panel of the hall: a small framed line of text over the hall page that shows
// how far sign-in and room entry have come.
#include <QDialog>
#include <QFrame>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vel::ui {

class StatusPanel : public QFrame {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent);
    void showText(const QString& text);
    // The text with a button under it (for example "重试" after a failed load).
    void showAction(const QString& text, const QString& button, std::function<void()> onClick);
    QString text() const;
    QPushButton* actionButton() const { return action_; }
    // Keeps the panel centred in its parent.
    void recentre();

private:
    void present();

    QLabel* label_;
    QPushButton* action_;
    std::function<void()> onAction_;
};

// DlgPwd: asks for a room's password (caption "进入房间"), at most 20 characters.
class DlgPwd : public QDialog {
    Q_OBJECT
public:
    explicit DlgPwd(QWidget* parent);
    QString password() const;
    QLineEdit* edit() const { return edit_; }
    // Asking again after the server refused the typed password: the prompt says so.
    void setRefused(bool refused);
    QString prompt() const;

private:
    QLabel* label_;
    QLineEdit* edit_;
};

} // namespace vel::ui
