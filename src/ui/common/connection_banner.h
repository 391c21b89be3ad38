#pragma once
// The bar that the hall and every room show while their server does not answer: hidden until
// the session reports a lost connection, hidden again when answers come back.
#include <QLabel>

namespace vel::ui {

// A hidden bar (object name "lblConnectionLost") with the lost-connection text.
QLabel* connectionBannerLabel(QWidget* parent);

} // namespace vel::ui
