#pragma once
// A text that acts as a link: underlined, hand cursor, clicked() on a left press.
#include <QLabel>

namespace vel::ui {

class LinkLabel : public QLabel {
    Q_OBJECT
public:
    LinkLabel(const QString& text, QWidget* parent);

signals:
    void clicked();

protected:
    void mousePressEvent(class QMouseEvent* e) override;
};

} // namespace vel::ui
