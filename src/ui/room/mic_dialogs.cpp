/*
 * Two dialogs that report through a callback given at construction. The first asks about a
 * connection request and reports a single yes or no; the second lists viewers and reports the id
 * of each one removed.
 */
#include "ui/room/mic_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace vel {

// ---- TfrmReqVideo ----

QString TfrmReqVideo::requestText(const QString& nick, int32_t userId) {
    return QString("%1(%2)请求连接你的视频").arg(nick).arg(userId);
}

TfrmReqVideo::TfrmReqVideo(const QString& text, int32_t userId, std::function<void(bool)> onDone, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), userId_(userId), onDone_(std::move(onDone)) {
    setObjectName("frmReqVideo");
    // The dialog deletes itself once closed, so it has to be created with new and its pointer must
    // not be used afterwards. The same holds for the list dialog below.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("提示");
    auto* layout = new QVBoxLayout(this);
    label_ = new QLabel(text, this);
    label_->setObjectName("lblText");
    label_->setTextFormat(Qt::PlainText); // the nick is the member's own text
    label_->setWordWrap(true);
    layout->addWidget(label_);
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton("确认", this);
    ok->setObjectName("btnOK");
    auto* cancel = new QPushButton("取消", this);
    cancel->setObjectName("btnCancel");
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(280, 110);
}

QString TfrmReqVideo::text() const { return label_->text(); }

// Both buttons, Escape and the window's close box end up here, so anything but the confirm button
// counts as a refusal. The flag is set before the callback, so a handler that closes the dialog
// again does not cause a second report.
void TfrmReqVideo::done(int r) {
    if (!reported_) {
        reported_ = true;
        if (onDone_) onDone_(r == QDialog::Accepted);
    }
    QDialog::done(r);
}

// ---- TfrmPriMicMng ----

TfrmPriMicMng::TfrmPriMicMng(const std::vector<Viewer>& viewers, std::function<void(int32_t)> onForbid,
                             QWidget* parent)
    : QDialog(parent), onForbid_(std::move(onForbid)) {
    setObjectName("frmPriMicMng");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("私麦管理");
    auto* layout = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setObjectName("lbViewers");
    // removeSelected() reads the id back from the start of this text, so the number and the space
    // after it must stay first.
    for (const auto& [id, nick] : viewers) list_->addItem(QString::number(id) + " " + nick);
    layout->addWidget(list_);
    auto* buttons = new QHBoxLayout;
    auto* del = new QPushButton("删除", this);
    del->setObjectName("btnDelete");
    auto* close = new QPushButton("关闭", this);
    close->setObjectName("btnClose");
    buttons->addStretch(1);
    buttons->addWidget(del);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(del, &QPushButton::clicked, this, &TfrmPriMicMng::removeSelected);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    resize(260, 300);
}

void TfrmPriMicMng::removeSelected() {
    QListWidgetItem* item = list_->currentItem();
    // A list can have a current item that is not selected, and that one must not be removed.
    if (!item || !item->isSelected()) return;
    const QString line = item->text();
    bool ok = false;
    // Only the part before the first space is parsed: "1024 Tom Lee" gives 1024, whatever spaces
    // the nick holds.
    const int32_t id = line.section(' ', 0, 0).toInt(&ok);
    // takeItem() hands the item over to the caller, so it must be deleted here. The text was
    // copied earlier because the item is gone after this.
    delete list_->takeItem(list_->row(item));
    if (ok && onForbid_) onForbid_(id);
}

} // namespace vel
