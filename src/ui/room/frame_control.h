#pragma once
// TFrameControl: the room's control bar. The microphone switch and the mute switch, the
// speaker and microphone volume sliders (on the sound server's default output and input),
// the 视频 button (starts the outside audio-video setup program), the 音频 button (the
// recording lines of the default input), the 管理 menu (my private microphone, room
// settings, recording policy) and the microphone menu whose items the member's rights show.
#include <QFrame>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QSlider;
class QToolButton;
class QPushButton;

namespace vel {

class TAudioSet;
class TAudioInputSet;

class TFrameControl : public QFrame {
    Q_OBJECT
public:
    // mixer null: the process-wide one.
    TFrameControl(const std::string& appDir, TAudioSet* mixer = nullptr, QWidget* parent = nullptr);
    ~TFrameControl() override;

    // The menu item that releases one's microphone.
    static constexpr int kRelease = 0;

    // The member's rights byte (bit k shows the item of kind k) and the room-settings right.
    void SetRights(uint8_t micRights, bool roomSettings);

    bool micOpen() const { return micOpen_; }
    bool muted() const { return muted_; }
    // Whether other members may record one's picture (the 录像设置 radio items).
    bool recordingAllowed() const;

    // ---- events ----
    std::function<void(bool closed)> OnMicSwitch;
    std::function<void(bool muted)> OnMuteSwitch;
    std::function<void(int kind)> OnMicMenu;
    std::function<void()> OnMyPrivateMic, OnRoomSettings;
    // The 视频 button; the default starts the program named in Config.ini [Programs] AVWizard.
    std::function<void()> OnVideoSetup;

    // Parts, for the room window and tests.
    QMenu* micMenu() const { return pmnMic_; }
    QMenu* manageMenu() const { return pmnManage_; }
    QMenu* audioMenu() const { return audioMenu_; }
    QAction* micAction(int kind) const;
    QSlider* volumeSlider() const { return sldVol_; }
    QSlider* micSlider() const { return sldMic_; }
    QToolButton* micSwitch() const { return imgMic_; }
    QToolButton* muteSwitch() const { return imgVol_; }

    // Fills the 音频 menu from the default input's lines (done once at creation).
    void rebuildAudioMenu();
    // The setup program's path in the application folder (empty when not configured).
    QString setupProgram() const;

public slots:
    void clickMicSwitch();
    void clickMuteSwitch();

protected:
    void resizeEvent(class QResizeEvent* e) override;

private:
    void buildButtons();
    void fillAudioMenu();
    void buildMenus();
    void arrange();
    void showMicSwitch();
    void showMuteSwitch();
    QIcon picture(const QString& relative) const;
    void startSetupProgram();

    QString app_;
    TAudioSet& mixer_;
    std::unique_ptr<TAudioInputSet> inputs_;
    bool micOpen_ = false;
    bool muted_ = false;

    QToolButton* imgMic_ = nullptr;
    QToolButton* imgVol_ = nullptr;
    QSlider* sldVol_ = nullptr;
    QSlider* sldMic_ = nullptr;
    QPushButton* btnMic_ = nullptr;
    QPushButton* btnVideo_ = nullptr;
    QPushButton* btnAudio_ = nullptr;
    QPushButton* btnManage_ = nullptr;
    QMenu* pmnMic_ = nullptr;
    QMenu* pmnManage_ = nullptr;
    QMenu* audioMenu_ = nullptr;
    QAction* roomSettings_ = nullptr;
    QAction* allowRecording_ = nullptr;
    QAction* forbidRecording_ = nullptr;
};

} // namespace vel
