#pragma once
// TfrmSelectEmotion: the emotion picker ("选择表情"). One tab per group of the requested set,
// a grid of 15 x 6 thumbnails per page with page buttons, an outlined cell and a preview of
// the chat picture under the mouse. A click on a cell closes the picker and raises OnSelect;
// "关闭" or a click elsewhere closes it without a choice. Created per use, freed on close.
#include <QWidget>

#include <functional>
#include <vector>

#include "chat/emotion.h"

class QLabel;
class QPushButton;
class QTabBar;

namespace vel {

class TfrmSelectEmotion : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCell = 30, kCols = 15, kRows = 6, kPerPage = kCols * kRows;

    TfrmSelectEmotion(QWidget* owner, bool funSet, const TEmotion& catalogue);

    // Top-left corner at a screen point, kept on the screen.
    void ShowAt(const QPoint& at);
    std::function<void(const TEmotionInfo&)> OnSelect;

    // For tests and the owner: the groups shown, the current page and the cell hovered.
    int groupCount() const { return int(groups_.size()); }
    int pageCount() const;
    int page() const { return page_; }
    QString pageText() const;
    // The grid widget (cells at kCell-pixel steps from its top-left corner).
    QWidget* grid() const;
    void selectGroup(int i);
    void nextPage();
    void previousPage();

private:
    class Grid;
    const TEmotionGroup* group() const;
    void updatePage();
    void hoverCell(int cell);
    void clickCell(int cell);

    const TEmotion& catalogue_;
    std::vector<const TEmotionGroup*> groups_;
    int current_ = 0;
    int page_ = 0;
    int hovered_ = -1;
    QTabBar* tabs_;
    Grid* grid_;
    QLabel* pageLabel_;
    QPushButton* prev_;
    QPushButton* next_;
    QLabel* preview_;
};

} // namespace vel
