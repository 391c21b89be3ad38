#include "ui/common/connection_banner.h"

namespace vel::ui {

QLabel* connectionBannerLabel(QWidget* parent) {
    auto* l = new QLabel(QStringLiteral("⚠ 与服务器的连接中断，正在等待恢复……此时发出的消息可能无法送达。"), parent);
    l->setObjectName(QStringLiteral("lblConnectionLost"));
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true); // a narrow room panel (or a scaled screen) gets two lines
    l->setMinimumHeight(26);
    // Fixed colours rather than the skin's: the warning must read the same in every skin
    // (white on dark red, 7.4:1).
    l->setStyleSheet(QStringLiteral("#lblConnectionLost { background: #B00020; color: #FFFFFF; font-weight: bold;"
                                    " padding: 3px 6px; }"));
    l->hide();
    return l;
}

} // namespace vel::ui
