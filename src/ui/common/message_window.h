#pragma once
// TfrmShowMessage: the small non-modal message window of the hall. One plain-text label and
// an OK button reading "确认(5)" that counts down once a second; at 0 it clicks itself.
// Closing frees the window and then runs its close handler.
#include <QDialog>
#include <QString>

#include <functional>

class QLabel;
class QPushButton;
class QTimer;

namespace vel::ui {

class TfrmShowMessage : public QDialog {
    Q_OBJECT
public:
    static constexpr int kCountdown = 5;
    static constexpr int kMinWidth = 240;
    static constexpr int kMaxTextWidth = 420; // longer texts wrap

    TfrmShowMessage(const QString& caption, const QString& text, std::function<void()> onClose,
                    QWidget* parent = nullptr);
    ~TfrmShowMessage() override;

    QString text() const;
    QString buttonText() const;
    int remaining() const { return remaining_; }

public slots:
    // One second of the countdown (the window's own timer calls it).
    void tick();

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QLabel* label_;
    QPushButton* btnOk_;
    QTimer* timer_;
    int remaining_ = kCountdown;
    std::function<void()> onClose_;
};

// Creates and shows the window without waiting; caption "提示" when `caption` is empty.
TfrmShowMessage* ShowMessageWindow(const QString& caption, const QString& text,
                                   std::function<void()> onClose = {}, QWidget* parent = nullptr);

// The login and registration windows' message box: window-modal, not waiting, freed on
// close. `onDone` runs with true for OK/Yes.
void showBox(QWidget* parent, const QString& caption, const QString& text);
void askBox(QWidget* parent, const QString& caption, const QString& text, bool yesNo,
            std::function<void(bool)> onDone);

} // namespace vel::ui
