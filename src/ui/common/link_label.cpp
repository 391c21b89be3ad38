/*
 * A label that shows its text literally, never as markup, and emits clicked() on the left press
 * itself, before QLabel handles the event.
 */
#include "ui/common/link_label.h"

#include <QMouseEvent>

namespace vel::ui {

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setProperty("link", true);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
}

void LinkLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) Q_EMIT clicked();
    QLabel::mousePressEvent(e);
}

} // namespace vel::ui
