/*
 * Lays out a bar of two icon switches, two volume sliders and four push buttons by fixed pixel
 * positions, and builds the menus the buttons open. The sliders write straight to the mixer, while
 * the switches and the microphone and manage menus report through On* callbacks, each of which may
 * be left unset. The microphone menu is built once with every kind hidden, and SetRights then
 * shows the permitted ones. The audio menu is emptied and refilled from the default input whenever
 * its state may have changed.
 */
#include "ui/room/frame_control.h"

#include <QAction>
#include <QActionGroup>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include <algorithm>

#include "core/ini_file.h"
#include "devices/pulse_mixer.h"
#include "ui/common/app_services.h"
#include "ui/common/ui_text.h"

namespace vel {

namespace {

// Row tops in pixels. Sliders are 16 high, so the rows cover 2 to 18 and 19 to 35, and the 18
// pixel buttons run from 36 to 54. Changing one height means moving the rows below it.
constexpr int kRowMic = 2;
constexpr int kRowVol = 19;
constexpr int kRowButtons = 36;
constexpr int kSwitchSize = 16;
constexpr int kButtonWidth = 36;
constexpr int kButtonHeight = 18;
constexpr int kMicIconSize = 16;

// The kind is used three ways: as the action's data, as the bit number in the rights byte, and,
// plus one, as the index into the icon strip.
struct MicItem {
    int kind;
    const char* text;
};
// The array order is the menu order, which is why kind 6 stands first. Kinds must stay unique and
// between 1 and 7, since 0 is the release item and the rights are a single byte.
constexpr MicItem kMicItems[] = {{6, "排麦"},
                                 {1, "公麦"},
                                 {2, "私麦(所有人可连接)"},
                                 {3, "私麦(仅好友可连接)"},
                                 {4, "私麦(需确认可连接)"},
                                 {5, "私麦(收费私麦)"}};

} // namespace

// The mixer is held by reference, so one passed in must outlive this bar. Picture paths are made
// by appending to appDir directly, so it has to end with a separator.
TFrameControl::TFrameControl(const std::string& appDir, TAudioSet* mixer, QWidget* parent)
    : QFrame(parent), app_(QString::fromStdString(appDir)), mixer_(mixer ? *mixer : TAudioSet::instance()),
      inputs_(std::make_unique<TAudioInputSet>()) {
    setObjectName("FrameControl");
    setFrameShape(QFrame::StyledPanel);
    // The widgets and menus must exist before the calls below, which set icons on the switches,
    // fill the audio menu and move the buttons without null checks.
    buildButtons();
    buildMenus();
    showMicSwitch();
    showMuteSwitch();
    rebuildAudioMenu();
    arrange();
}

// Defined here, where the mixer header is included, because the class header only forward-declares
// the type that the unique_ptr has to delete.
TFrameControl::~TFrameControl() = default;

// A file that does not exist gives an empty icon, so the control still works, only without its
// picture.
QIcon TFrameControl::picture(const QString& relative) const {
    const QString path = app_ + relative;
    return QFileInfo::exists(path) ? QIcon(QPixmap(path)) : QIcon();
}

void TFrameControl::buildButtons() {
    auto toggle = [this](const char* name) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setAutoRaise(true);
        b->setFixedSize(kSwitchSize + 2, kSwitchSize + 2);
        b->setIconSize(QSize(kSwitchSize, kSwitchSize));
        return b;
    };
    imgMic_ = toggle("imgMic");
    imgVol_ = toggle("imgVol");
    connect(imgMic_, &QToolButton::clicked, this, &TFrameControl::clickMicSwitch);
    connect(imgVol_, &QToolButton::clicked, this, &TFrameControl::clickMuteSwitch);

    auto slider = [this](const char* name, int kind) {
        auto* s = new QSlider(Qt::Horizontal, this);
        s->setObjectName(name);
        s->setRange(0, int(kVolumeMax));
        // The value is set before the signal is connected, so showing the current volume does not
        // write it back to the mixer.
        s->setValue(int(mixer_.GetVolume(kind)));
        s->setToolTip(kind == kVolumeSpeaker ? "音量" : "麦克风音量");
        connect(s, &QSlider::valueChanged, this, [this, kind](int v) { mixer_.SetVolume(kind, uint32_t(v)); });
        return s;
    };
    sldMic_ = slider("sldMic", kVolumeMicrophone);
    sldVol_ = slider("sldVol", kVolumeSpeaker);

    auto button = [this](const char* name, const QString& text, const QString& pic) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setIcon(picture(pic));
        b->setIconSize(QSize(12, 12));
        b->setFixedSize(kButtonWidth, kButtonHeight);
        b->setStyleSheet("padding: 0px; font-size: 11px;");
        return b;
    };
    btnMic_ = button("btnMic", "上麦", "");
    btnVideo_ = button("btnVideo", "视频", "Picture/Room/Video.png");
    btnAudio_ = button("btnAudio", "音频", "Picture/Room/Audio.png");
    btnManage_ = button("btnManage", "管理", "Picture/Room/Manage.png");
    // These three carry an icon beside the caption and become 48 wide, while the microphone button
    // stays at 36. arrange() reads the real widths.
    for (auto* b : {btnVideo_, btnAudio_, btnManage_}) b->setFixedWidth(kButtonWidth + 12);
    connect(btnVideo_, &QPushButton::clicked, this, [this] {
        if (OnVideoSetup) OnVideoSetup();
        else startSetupProgram();
    });
    // The menus are created after the buttons. That works because the handlers read the member
    // pointers at the click, not when they are connected.
    connect(btnAudio_, &QPushButton::clicked, this, [this] { audioMenu_->popup(QCursor::pos()); });
    connect(btnManage_, &QPushButton::clicked, this, [this] { pmnManage_->popup(QCursor::pos()); });
    connect(btnMic_, &QPushButton::clicked, this, [this] { pmnMic_->popup(QCursor::pos()); });
}

void TFrameControl::buildMenus() {
    // The microphone kinds with their icons from the microphone-type strip (icon = kind + 1,
    // 0 for the release item); magenta is transparent.
    QPixmap strip(app_ + "Picture/User/MicType.bmp");
    if (!strip.isNull()) strip.setMask(strip.createMaskFromColor(QColor(255, 0, 255)));
    // Cuts one 16 pixel square. Kind 6 has index 7, taken from x = 112, so the strip must be at
    // least 128 wide. A missing or shorter strip yields an empty icon, not a failure.
    auto icon = [&strip](int index) {
        if (strip.isNull() || (index + 1) * kMicIconSize > strip.width()) return QIcon();
        return QIcon(strip.copy(index * kMicIconSize, 0, kMicIconSize, kMicIconSize));
    };
    pmnMic_ = new QMenu(this);
    pmnMic_->setObjectName("pmnMic");
    for (const auto& item : kMicItems) {
        QAction* a = pmnMic_->addAction(icon(item.kind + 1), QString::fromUtf8(item.text));
        a->setData(item.kind);
        a->setVisible(false); // until the rights say otherwise
    }
    pmnMic_->addSeparator();
    QAction* release = pmnMic_->addAction(icon(0), "放麦");
    release->setData(kRelease);
    // One handler serves the whole menu, and the action's data tells the items apart. A new item
    // therefore needs its own data value.
    connect(pmnMic_, &QMenu::triggered, this, [this](QAction* a) {
        if (OnMicMenu) OnMicMenu(a->data().toInt());
    });

    pmnManage_ = new QMenu(this);
    pmnManage_->setObjectName("pmnManage");
    connect(pmnManage_->addAction("我的私麦"), &QAction::triggered, this, [this] {
        if (OnMyPrivateMic) OnMyPrivateMic();
    });
    roomSettings_ = pmnManage_->addAction("房间配置");
    roomSettings_->setEnabled(false);
    connect(roomSettings_, &QAction::triggered, this, [this] {
        if (OnRoomSettings) OnRoomSettings();
    });
    QMenu* recording = pmnManage_->addMenu("录像设置");
    // The group makes the two items exclusive, so recordingAllowed() needs to look at only one of
    // them.
    auto* group = new QActionGroup(recording);
    allowRecording_ = recording->addAction("允许录像");
    forbidRecording_ = recording->addAction("禁止录像");
    for (QAction* a : {allowRecording_, forbidRecording_}) {
        a->setCheckable(true);
        group->addAction(a);
    }
    forbidRecording_->setChecked(true);

    audioMenu_ = new QMenu(this);
    audioMenu_->setObjectName("pmnAudioInput");
}

QAction* TFrameControl::micAction(int kind) const {
    // The separator has to be skipped: its unset data converts to 0, which equals kRelease, and it
    // stands before the release item.
    for (QAction* a : pmnMic_->actions())
        if (!a->isSeparator() && a->data().toInt() == kind) return a;
    return nullptr;
}

// For example, micRights 0x42 has bits 1 and 6 set, so only kinds 1 and 6 are shown. The release
// item is not in kMicItems and stays visible whatever the rights are.
void TFrameControl::SetRights(uint8_t micRights, bool roomSettings) {
    for (const auto& item : kMicItems)
        if (QAction* a = micAction(item.kind)) a->setVisible((micRights >> item.kind) & 1);
    roomSettings_->setEnabled(roomSettings);
}

bool TFrameControl::recordingAllowed() const { return allowRecording_->isChecked(); }

void TFrameControl::rebuildAudioMenu() {
    inputs_->rebuild();
    fillAudioMenu();
}

void TFrameControl::fillAudioMenu() {
    // Clearing deletes the menu's own actions, so this must not run from inside the triggered
    // signal of one of them.
    audioMenu_->clear();
    if (!inputs_->hasInput()) {
        audioMenu_->addAction("没有声卡");
        return;
    }
    const auto& lines = inputs_->lines();
    if (lines.empty()) {
        // An input without separate lines: it is its own single, active line.
        QAction* a = audioMenu_->addAction(ui::qs(inputs_->inputDescription()));
        a->setCheckable(true);
        a->setChecked(true);
        return;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        QAction* a = audioMenu_->addAction(ui::qs(lines[i].description));
        a->setCheckable(true);
        a->setChecked(lines[i].active);
        // The active line stays enabled even when reported unavailable, so the current choice is
        // not greyed out.
        a->setEnabled(lines[i].available || lines[i].active);
        // The index refers to lines() as it was when the menu was filled. Qt has already toggled
        // the check mark by the time this runs, so the refill also puts the marks back in step
        // with the real state.
        connect(a, &QAction::triggered, this, [this, i] {
            inputs_->click(i);
            // Show what the server now reports; rebuilt after the menu has closed.
            QMetaObject::invokeMethod(this, [this] { fillAudioMenu(); }, Qt::QueuedConnection);
        });
    }
}

// The state and icon change before the callback, so a handler that asks micOpen() sees the new
// value. The argument is the inverse, "closed": the first click opens the microphone and passes
// false.
void TFrameControl::clickMicSwitch() {
    micOpen_ = !micOpen_;
    showMicSwitch();
    if (OnMicSwitch) OnMicSwitch(!micOpen_);
}

void TFrameControl::clickMuteSwitch() {
    muted_ = !muted_;
    showMuteSwitch();
    if (OnMuteSwitch) OnMuteSwitch(muted_);
}

// The icon shows the present state, while the tip names what the next click will do. The mute
// switch follows the same rule.
void TFrameControl::showMicSwitch() {
    imgMic_->setIcon(picture(micOpen_ ? "Picture/Room/Mic_Open.png" : "Picture/Room/Mic_Close.png"));
    imgMic_->setToolTip(micOpen_ ? "关闭麦克风" : "打开麦克风");
}

void TFrameControl::showMuteSwitch() {
    imgVol_->setIcon(picture(muted_ ? "Picture/Room/Vol_Close.png" : "Picture/Room/Vol_Open.png"));
    imgVol_->setToolTip(muted_ ? "取消静音" : "设置静音");
}

QString TFrameControl::setupProgram() const {
    IniFile ini(AppFolder(ui::u8(app_)).appPath("Config.ini"));
    const QString name = ui::fromGbk(ini.readString("Programs", "AVWizard", "AVWizard.exe"));
    return name.isEmpty() ? QString() : app_ + name;
}

void TFrameControl::startSetupProgram() {
    const QString path = setupProgram();
    // setupProgram() returns the folder plus the name. The folder prefix is cut off again because
    // the starter takes the two separately.
    if (!path.isEmpty()) ui::startSideProgram(ui::u8(app_), path.mid(app_.size()), {});
}

// At width 200 the sliders start at 26 and are 169 wide. The buttons start at 3, 41, 91 and 144:
// centring would put the audio button at 76, so it is pushed right to clear the video button,
// which ends at 89. At width 300 centring wins, at 126.
void TFrameControl::arrange() {
    const int w = width();
    const int sliderLeft = 4 + kSwitchSize + 6;
    const int sliderWidth = std::max(10, w - 5 - sliderLeft);
    // The switches are 18 pixels high against 16 for the sliders, so one pixel up centres them on
    // the row.
    imgMic_->move(4, kRowMic - 1);
    sldMic_->setGeometry(sliderLeft, kRowMic, sliderWidth, kSwitchSize);
    imgVol_->move(4, kRowVol - 1);
    sldVol_->setGeometry(sliderLeft, kRowVol, sliderWidth, kSwitchSize);
    btnMic_->move(3, kRowButtons);
    btnVideo_->move(btnMic_->x() + btnMic_->width() + 2, kRowButtons);
    btnManage_->move(w - 8 - btnManage_->width(), kRowButtons);
    btnAudio_->move(std::max(btnVideo_->x() + btnVideo_->width() + 2, (w - btnAudio_->width()) / 2),
                    kRowButtons);
}

void TFrameControl::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    arrange();
}

} // namespace vel
