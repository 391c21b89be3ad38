/*
 * Lets a member pick microphone, speaker and camera and stores the choice in the AVSet section of
 * AVSet.ini. The constructor fills three combo boxes from the sound server and Qt's camera list
 * and preselects what the file holds. The OK button runs save() and closes the dialog only when
 * the writes succeed. A box with no device is disabled, and save() takes that state as the sign to
 * leave its stored value alone.
 */
#include "ui/av/av_wizard.h"

#include <QCameraDevice>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QMediaDevices>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/gbk.h"
#include "core/ini_file.h"
#include "devices/pulse_mixer.h"

namespace vel {

namespace {

constexpr const char* kSection = "AVSet";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Fills a list from the sound server; the saved name is chosen, else the server's default.
void fillSound(QComboBox* box, bool inputs, const std::string& saved, const char* none) {
    // Each entry shows the description but carries the device name as its data, and save() writes
    // that name. With no saved name the first default device is chosen; a saved name no longer
    // listed leaves chosen at -1, so entry 0 is shown.
    const auto devices = listSoundDevices(inputs);
    int chosen = -1;
    for (const auto& d : devices) {
        box->addItem(qs(d.description), qs(d.name));
        if (d.name == saved || (chosen < 0 && saved.empty() && d.isDefault)) chosen = box->count() - 1;
    }
    if (devices.empty()) {
        box->addItem(QString::fromUtf8(none));
        box->setEnabled(false);
    }
    box->setCurrentIndex(std::max(chosen, 0));
}

} // namespace

TAVWizard::TAVWizard(const std::string& appDir, QWidget* parent)
    : QDialog(parent), ini_(AppFolder(appDir).appPath("AVSet.ini")) {
    setObjectName("frmAVWizard");
    setWindowTitle("音视频设置");
    IniFile ini(ini_);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    inputs_ = new QComboBox(this);
    inputs_->setObjectName("cbbAudioInput");
    outputs_ = new QComboBox(this);
    outputs_->setObjectName("cbbAudioOutput");
    cameras_ = new QComboBox(this);
    cameras_->setObjectName("cbbVideo");
    fillSound(inputs_, true, gbkToUtf8(ini.readString(kSection, "AudioInput", "")), "没有声卡");
    fillSound(outputs_, false, gbkToUtf8(ini.readString(kSection, "AudioOutput", "")), "没有声卡");
    const auto cams = QMediaDevices::videoInputs();
    for (const auto& c : cams) cameras_->addItem(c.description());
    if (cams.isEmpty()) {
        cameras_->addItem("没有视频设备");
        cameras_->setEnabled(false);
    } else {
        // The saved position may come from a time with more cameras: 3 saved with two cameras
        // present falls back to 0.
        const int saved = ini.readInteger(kSection, "VideoDrvIndex", 0);
        cameras_->setCurrentIndex(saved >= 0 && saved < cams.size() ? saved : 0);
    }
    form->addRow("麦克风:", inputs_);
    form->addRow("扬声器:", outputs_);
    form->addRow("摄像头:", cameras_);
    layout->addLayout(form);
    auto* note = new QLabel("视频使用所选摄像头；房间语音使用系统默认的声音设备，此处的声音设备选择记录在 AVSet.ini 中。音量和录音线路在控制栏的“音频”中调整。", this);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton("确定", QDialogButtonBox::AcceptRole)->setObjectName("btnOK");
    buttons->addButton("取消", QDialogButtonBox::RejectRole)->setObjectName("btnCancel");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (save()) accept();
        else QMessageBox::warning(this, windowTitle(), "设置无法保存！");
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(380, 170);
}

bool TAVWizard::save() {
    IniFile ini(ini_);
    bool ok = true;
    // The write stands before "&& ok", so a failed write does not keep the later ones from being
    // tried. Sound device names go back to GBK, matching the conversion done on reading.
    if (cameras_->isEnabled()) ok = ini.writeInteger(kSection, "VideoDrvIndex", cameras_->currentIndex()) && ok;
    if (inputs_->isEnabled())
        ok = ini.writeString(kSection, "AudioInput", utf8ToGbk(inputs_->currentData().toString().toStdString())) && ok;
    if (outputs_->isEnabled())
        ok = ini.writeString(kSection, "AudioOutput", utf8ToGbk(outputs_->currentData().toString().toStdString())) && ok;
    return ok;
}

} // namespace vel
