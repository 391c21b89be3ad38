#include "ui/common/message_window.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace vel::ui {

namespace {

// Inserts zero-width spaces into runs without break opportunities that are wider than
// `width`, so QLabel's word wrap can break them.
QString breakLongWords(const QString& text, const QFontMetrics& fm, int width) {
    QString out;
    int run = 0;
    for (const QChar c : text) {
        if (c.isSpace()) {
            run = 0;
        } else {
            run += fm.horizontalAdvance(c);
            if (run > width - 8) {
                out += QChar(0x200B);
                run = fm.horizontalAdvance(c);
            }
        }
        out += c;
    }
    return out;
}

} // namespace

TfrmShowMessage::TfrmShowMessage(const QString& caption, const QString& text, std::function<void()> onClose,
                                 QWidget* parent)
    : QDialog(parent), onClose_(std::move(onClose)) {
    setObjectName(QStringLiteral("frmShowMessage"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(caption.isEmpty() ? QStringLiteral("提示") : caption);
    setModal(false);

    label_ = new QLabel(this);
    label_->setTextFormat(Qt::PlainText);
    label_->setText(text);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    btnOk_ = new QPushButton(this);
    btnOk_->setObjectName(QStringLiteral("btnOk"));
    btnOk_->setMinimumWidth(90);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnOk_);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 12);
    layout->setSpacing(16);
    layout->addWidget(label_);
    layout->addLayout(buttons);

    // The client width is the larger of the minimum and the text's width + 40; a text wider
    // than kMaxTextWidth wraps (a word longer than a line is broken anywhere), and the height
    // follows from the wrapped text, so the text always stays inside the window.
    const QFontMetrics fm(label_->font());
    int textWidth = 0;
    for (const QString& line : text.split(QLatin1Char('\n'))) textWidth = std::max(textWidth, fm.horizontalAdvance(line) + 2);
    textWidth = std::min(textWidth, kMaxTextWidth);
    if (fm.horizontalAdvance(text) > kMaxTextWidth) label_->setText(breakLongWords(text, fm, kMaxTextWidth));
    const int width = std::max(kMinWidth, textWidth + 40);
    label_->setFixedWidth(width - 40);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    btnOk_->setText(QStringLiteral("确认(%1)").arg(remaining_));
    connect(btnOk_, &QPushButton::clicked, this, &QDialog::close);
    connect(this, &QDialog::finished, this, [this] {
        if (auto handler = std::move(onClose_)) QTimer::singleShot(0, std::move(handler));
    });
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TfrmShowMessage::tick);
    timer_->start();
}

// A thin border of its own: without a window frame (or against a background of the same
// colour) the window still reads as one box.
void TfrmShowMessage::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    QPainter p(this);
    p.setPen(QPen(palette().color(QPalette::Highlight), 1));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// The handler runs when the window is closed, not when an owner's teardown frees it.
TfrmShowMessage::~TfrmShowMessage() = default;

QString TfrmShowMessage::text() const { return QString(label_->text()).remove(QChar(0x200B)); }
QString TfrmShowMessage::buttonText() const { return btnOk_->text(); }

void TfrmShowMessage::tick() {
    if (remaining_ <= 0) return;
    --remaining_;
    btnOk_->setText(QStringLiteral("确认(%1)").arg(remaining_));
    if (remaining_ == 0) {
        timer_->stop();
        btnOk_->click();
    }
}

TfrmShowMessage* ShowMessageWindow(const QString& caption, const QString& text, std::function<void()> onClose,
                                   QWidget* parent) {
    auto* w = new TfrmShowMessage(caption, text, std::move(onClose), parent);
    if (parent) {
        const QRect r = parent->frameGeometry();
        w->move(r.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    w->show();
    return w;
}

void showBox(QWidget* parent, const QString& caption, const QString& text) {
    askBox(parent, caption, text, false, {});
}

void askBox(QWidget* parent, const QString& caption, const QString& text, bool yesNo,
            std::function<void(bool)> onDone) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(caption);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (onDone) {
        box->setIcon(QMessageBox::Question);
        if (yesNo) {
            box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            box->button(QMessageBox::Yes)->setText(QStringLiteral("是"));
            box->button(QMessageBox::No)->setText(QStringLiteral("否"));
        } else {
            box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
            box->button(QMessageBox::Cancel)->setText(QStringLiteral("取消"));
        }
        QObject::connect(box, &QMessageBox::finished, box, [box, onDone](int) {
            auto* b = box->clickedButton();
            onDone(b && (box->buttonRole(b) == QMessageBox::YesRole || box->buttonRole(b) == QMessageBox::AcceptRole));
        });
    } else {
        box->setIcon(QMessageBox::Information);
        box->setStandardButtons(QMessageBox::Ok);
        box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    }
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->show();
}

} // namespace vel::ui
