#pragma once
// Controls of the room window whose features are not built yet (gifts, the exchange of
// points): shown, but disabled, with a tooltip that says so, instead of doing nothing.
class QWidget;

namespace vel::ui {

inline constexpr const char* kNotYetOpen = "（暂未开放）";

// Disables the gift and exchange buttons and menu items below `root`.
void disablePendingFeatures(QWidget* root);

} // namespace vel::ui
