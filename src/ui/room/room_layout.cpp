/*
 * Computes rectangles from plain numbers and touches no widget. The panel size functions all end
 * in avPanelSizeForRequest; computeRoomLayout takes a panel size from them and then places blocks
 * against the edges of blocks already placed, so the order of its assignments matters. Its two
 * branches serve the two arrangements.
 */
#include "ui/room/room_layout.h"

#include <algorithm>

namespace vel {

namespace {

constexpr int kMaxPictureWidth = 640;
constexpr int kMaxPictureHeight = 480;
constexpr int kPanelExtraWidth = 2;
constexpr int kPanelExtraHeight = 21;
constexpr int kListWidth = 230;       // user tabs, gift, horn and advertisement at the right
constexpr int kHornHeight = 138;
constexpr int kLeftListRight = 223;   // RoomLayout true: user tabs and control bar end here
constexpr int kVideoLeft = 225;
constexpr int kMicGap = 5;

// A window too small for its blocks gives crossed corners; these become an empty size instead of a
// negative one.
QRect corners(int x1, int y1, int x2, int y2) { return QRect(x1, y1, std::max(0, x2 - x1), std::max(0, y2 - y1)); }

// QRect::bottom() and right() give the last pixel inside, one less than the edge needed here.
int bottomOf(const QRect& r) { return r.y() + r.height(); }
int rightOf(const QRect& r) { return r.x() + r.width(); }

} // namespace

QSize avPanelSizeForRequest(QSize requested, QSize minPicture) {
    const int a = std::max({(requested.width() - kPanelExtraWidth) / 11, (requested.height() - kPanelExtraHeight) / 9, 0});
    // Adding 3 before cutting to a multiple of 4 rounds 11 * a up. A requested height of 194 gives
    // a = 19, width 209 + 3 = 212, height 171, and so a panel of 214 x 192.
    const int pw = std::min(std::max(11 * a + 3, minPicture.width()), kMaxPictureWidth) / 4 * 4;
    const int ph = std::min(std::max(9 * a, minPicture.height()), kMaxPictureHeight);
    return {pw + kPanelExtraWidth, ph + kPanelExtraHeight};
}

QSize avPanelSizeForHeight(int height) { return avPanelSizeForRequest(QSize(0, height), QSize(0, 0)); }
QSize avPanelSizeForWidth(int width) { return avPanelSizeForRequest(QSize(width, 0), QSize(0, 0)); }

RoomLayoutRects computeRoomLayout(bool roomLayout, int W, int H, int n, const RoomPanelSizes& s) {
    RoomLayoutRects L;
    const int A = H - s.controlBar - 2;
    if (!roomLayout) {
        // The column is always cut in three, whatever n is, so the panel size does not depend on
        // the number of microphones. With H = 640 and the default control bar, A is 582, the panel
        // 192 high and the gap 2.
        const QSize panel = avPanelSizeForHeight(A / 3);
        const int gap = (A - 3 * panel.height()) / 3;
        for (int i = 0; i < n; ++i) L.mics.push_back(QRect(QPoint(1, 1 + i * (panel.height() + gap)), panel));
        const int p = panel.width();
        L.controlBar = corners(1, H - s.controlBar - 1, p + 1, H - 1);
        L.siegeBanner = corners(p + 3, 1, W - 233, s.siegeBanner + 1);
        L.runway = QRect(L.siegeBanner.x(), bottomOf(L.siegeBanner) + 2, L.siegeBanner.width(), s.runway);
        L.chat = corners(L.runway.x(), bottomOf(L.runway) + 2, rightOf(L.runway), H - 1);
        L.horn = corners(W - 231, H - 139, W - 1, H - 1);
        L.gift = QRect(W - 231, L.horn.y() - 2 - s.gift, kListWidth, s.gift);
        L.userTabs = corners(W - 231, 1, W - 1, L.gift.y() - 2);
        return L;
    }
    L.adVisible = L.videoAreaVisible = true;
    L.runway = corners(1, 1, W - 1, s.runway + 1);
    const int runwayBottom = bottomOf(L.runway);
    L.controlBar = corners(1, H - s.controlBar - 1, kLeftListRight, H - 1);
    L.userTabs = corners(1, runwayBottom + 1, kLeftListRight, L.controlBar.y() - 1);

    QSize panel = avPanelSizeForHeight(A / 3);
    int d = (W + kMicGap - n * (panel.width() + kMicGap) - kVideoLeft) / 2;
    // Too little room beside the row, so the panels are sized by width instead. H = 640, W = 800
    // and n = 3 give d = -38, then panels 178 wide and d = 15.
    if (d < 5) {
        panel = avPanelSizeForWidth((W - (n - 1) * kMicGap - kVideoLeft) / 3);
        d = (W + kMicGap - n * (panel.width() + kMicGap) - kVideoLeft) / 2;
    }
    const int micTop = s.runway + 2;
    for (int i = 0; i < n; ++i)
        L.mics.push_back(QRect(QPoint(kVideoLeft + d + i * (panel.width() + kMicGap), micTop), panel));
    const int firstHeight = n > 0 ? panel.height() : 0;
    L.videoArea = corners(kVideoLeft, runwayBottom + 1, W - 1, firstHeight + runwayBottom + 2);
    L.siegeBanner = QRect(kVideoLeft, bottomOf(L.videoArea) + 2, L.videoArea.width(), s.siegeBanner);
    const int bannerBottom = bottomOf(L.siegeBanner);
    L.chat = corners(kVideoLeft, bannerBottom + 2, W - 233, H - 1);
    L.gift = QRect(W - 231, bannerBottom + 2, kListWidth, s.gift);
    L.ad = QRect(W - 231, bottomOf(L.gift) + 2, kListWidth, s.adHeight);
    L.horn = corners(W - 231, bottomOf(L.ad) + 2, W - 1, H - 1);
    return L;
}

} // namespace vel
