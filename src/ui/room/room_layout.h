#pragma once
// Geometry of the room window's children for both arrangements of the RoomLayout setting.
// Rectangles are in the window's client coordinates; a rectangle given as corners
// (x1, y1)-(x2, y2) is QRect(x1, y1, x2 - x1, y2 - y1).
#include <QRect>
#include <QSize>

#include <vector>

namespace vel {

// Heights (and the advertisement picture's size) of the panels the layout stacks.
struct RoomPanelSizes {
    int controlBar = 56;   // TFrameControl
    int siegeBanner = 24;  // TFrameAtfd
    int runway = 30;       // TFrameLuxury
    int gift = 200;        // TFrameGift, expanded
    int adHeight = 60;     // "Picture\Room\AD.png" (230 x 60)
};

struct RoomLayoutRects {
    QRect controlBar, siegeBanner, runway, chat, horn, gift, userTabs, ad, videoArea;
    std::vector<QRect> mics;     // the public microphone panels, in order
    bool adVisible = false;      // advertisement picture and video area: RoomLayout true only
    bool videoAreaVisible = false;
};

// A microphone panel's size for a requested height or width: the picture keeps 11:9, its
// width a multiple of 4, at most 640 x 480; the panel is 2 pixels wider and 21 higher.
QSize avPanelSizeForHeight(int height);
// Sizing a panel by hand toward a requested size: a = max((W - 2) / 11, (H - 21) / 9), and
// the picture is at least minPicture (the size the room window set last).
QSize avPanelSizeForRequest(QSize requested, QSize minPicture);
QSize avPanelSizeForWidth(int width);

// The arrangement for a client area of w x h with micCount public microphone panels.
// roomLayout false: microphone column at the left, lists at the right; true: runway across
// the top, lists at the left, microphones in a row above the chat.
RoomLayoutRects computeRoomLayout(bool roomLayout, int w, int h, int micCount, const RoomPanelSizes& sizes = {});

} // namespace vel
