#pragma once
// TAVWizard: the audio and video setup window started by the control bar's 视频 button (as
// its own program, tools/avwizard). It lists the sound server's inputs and outputs and the
// cameras, shows what AVSet.ini holds, and on 确定 writes the choice there: [AVSet]
// VideoDrvIndex (the camera's position in the list), AudioInput and AudioOutput (the
// devices' names on the sound server).
#include <QDialog>
#include <QString>

#include <string>

class QComboBox;

namespace vel {

class TAVWizard : public QDialog {
    Q_OBJECT
public:
    explicit TAVWizard(const std::string& appDir, QWidget* parent = nullptr);

    QComboBox* inputs() const { return inputs_; }
    QComboBox* outputs() const { return outputs_; }
    QComboBox* cameras() const { return cameras_; }
    // Writes the current choice to AVSet.ini; false when the file could not be written.
    bool save();

private:
    std::string ini_;
    QComboBox* inputs_ = nullptr;
    QComboBox* outputs_ = nullptr;
    QComboBox* cameras_ = nullptr;
};

} // namespace vel
