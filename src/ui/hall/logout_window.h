#pragma once
// TfrmLogout: the sign-out window shown when the hall window closes. A picture (a click
// opens the LogoutAdv page when one is set) and three buttons: switch account, leave the
// hall, cancel.
#include <QDialog>
#include <QPixmap>

class QPushButton;

namespace vel::ui {

class TfrmLogout : public QDialog {
    Q_OBJECT
public:
    enum Choice { Cancel = 0, SwitchAccount = 1, LeaveHall = 2 };

    TfrmLogout(const std::string& appDir, const QString& advUrl, QWidget* parent = nullptr);
    Choice choice() const { return choice_; }

    QPushButton* switchButton() const { return btnSwitch_; }
    QPushButton* leaveButton() const { return btnLeave_; }
    QPushButton* cancelButton() const { return btnCancel_; }

signals:
    void chosen(int choice);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void choose(Choice c);

    QPixmap picture_;
    QString advUrl_;
    QRect pictureRect_;
    Choice choice_ = Cancel;
    bool decided_ = false;
    QPushButton* btnSwitch_;
    QPushButton* btnLeave_;
    QPushButton* btnCancel_;
};

} // namespace vel::ui
