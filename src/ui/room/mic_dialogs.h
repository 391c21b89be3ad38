#pragma once
// The two small windows of private microphones: TfrmReqVideo asks the owner of a private
// microphone that needs confirmation whether a member may watch it; TfrmPriMicMng lists who
// watches one's own private microphone and forbids a chosen viewer. Both are created per use,
// are not modal and free themselves when closed.
#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace vel {

class TfrmReqVideo : public QDialog {
    Q_OBJECT
public:
    // onDone(true) for 确认, onDone(false) for 取消 or closing; called once.
    TfrmReqVideo(const QString& text, int32_t userId, std::function<void(bool accepted)> onDone,
                 QWidget* parent = nullptr);
    // "<nick>(<id>)请求连接你的视频"
    static QString requestText(const QString& nick, int32_t userId);
    int32_t requesterId() const { return userId_; }
    QString text() const;

protected:
    void done(int r) override;

private:
    int32_t userId_;
    std::function<void(bool)> onDone_;
    bool reported_ = false;
    QLabel* label_ = nullptr;
};

class TfrmPriMicMng : public QDialog {
    Q_OBJECT
public:
    using Viewer = std::pair<int32_t, QString>; // user ID, nickname
    // onForbid gets the user ID of the line removed by 删除.
    TfrmPriMicMng(const std::vector<Viewer>& viewers, std::function<void(int32_t userId)> onForbid,
                  QWidget* parent = nullptr);
    QListWidget* list() const { return list_; }
    // 删除: removes the last selected line and forbids its viewer.
    void removeSelected();

private:
    QListWidget* list_ = nullptr;
    std::function<void(int32_t)> onForbid_;
};

} // namespace vel
