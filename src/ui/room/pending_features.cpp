/*
 * Greys out controls whose features are not open yet. It searches the widget tree below the given
 * root for tool buttons by object name and for menu entries by their shown text, and marks each
 * match, so it has to run after those widgets exist.
 */
#include "ui/room/pending_features.h"

#include <QAction>
#include <QMenu>
#include <QToolButton>
#include <QWidget>

namespace vel::ui {

namespace {
// Buttons by object name, with what they will do.
constexpr struct {
    const char* name;
    const char* what;
} kPendingButtons[] = {
    {"btnGiveList", "礼物详情"},  // chat toolbar
    {"btnExchange", "积分兑换"},  // chat toolbar
    {"btnShortGift", "礼物"},     // microphone panel caption
    {"btnGive", "赠送礼物"},      // microphone panel caption
};
constexpr const char* kPendingMenuItems[] = {"赠送礼物"};
} // namespace

void disablePendingFeatures(QWidget* root) {
    for (const auto& b : kPendingButtons)
        for (QToolButton* button : root->findChildren<QToolButton*>(QString::fromLatin1(b.name))) {
            button->setEnabled(false);
            button->setToolTip(QString::fromUtf8(b.what) + QString::fromUtf8(kNotYetOpen));
        }
    for (QMenu* menu : root->findChildren<QMenu*>())
        for (QAction* a : menu->actions())
            for (const char* text : kPendingMenuItems)
                if (a->text() == QString::fromUtf8(text)) {
                    a->setEnabled(false);
                    // The new text no longer equals the table entry, so a second run leaves this
                    // item alone.
                    a->setText(QString::fromUtf8(text) + QString::fromUtf8(kNotYetOpen));
                }
}

} // namespace vel::ui
