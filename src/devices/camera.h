#pragma once
// The cameras of this machine in the order the system gives them (V4L2 video capture
// devices /dev/video0, 1, ... through libv4l2, which converts any camera format to RGB24),
// followed by the synthetic camera, always last. VideoDrvIndex selects one by position.
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "media/video_send.h"

namespace vel {

struct CameraInfo {
    std::string name;
    std::string path; // empty for the synthetic camera
};

std::vector<CameraInfo> listCameras();
// The camera at this position of listCameras(); null out of range.
std::unique_ptr<VideoCamera> openCamera(int index);
// A provider over openCamera for TvelVideoSend.
VideoCameraProvider systemCameras();

// The room window's camera sender: the cameras above, libx264, 320 x 240 (the size members
// send), capture and compress rates 10; the device index comes from VideoDrvIndex.
std::unique_ptr<VideoSendPort> createRoomVideoSend(const Clock& clock = SystemClock::instance());

// A V4L2 capture device.
class V4l2Camera final : public VideoCamera {
public:
    explicit V4l2Camera(CameraInfo info) : info_(std::move(info)) {}
    ~V4l2Camera() override { stop(); }
    std::string name() const override { return info_.name; }
    // Asks for RGB24 at the size; a device that answers with a size outside the table or
    // another format is refused.
    bool start(int width, int height, FrameHandler onFrame) override;
    void stop() override;

private:
    void run(FrameHandler onFrame);

    CameraInfo info_;
    int fd_ = -1;
    int width_ = 0, height_ = 0, stride_ = 0;
    size_t imageBytes_ = 0;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

} // namespace vel
