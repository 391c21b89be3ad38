/*
 * Lists cameras, opens one by position and captures V4L2 frames on a worker thread. openCamera
 * builds the list anew on each call, so a position holds only while the set of devices stays the
 * same. start settles format and sizes before the worker exists; run then reads, flips and hands
 * over frames with those values until stop ends it.
 */
#include "devices/camera.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <libv4l2.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "devices/synthetic_camera.h"

namespace vel {

namespace {

// Repeats a request that a signal interrupted; other errors return -1 with errno set.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = v4l2_ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// /dev/videoN in the order of N.
std::vector<CameraInfo> v4l2Devices() {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
        const std::string digits = name.substr(5);
        // At most four digits keep std::stoi within int; the bare name "video" was dropped above.
        if (!std::all_of(digits.begin(), digits.end(), ::isdigit) || digits.size() > 4) continue;
        nodes.emplace_back(std::stoi(digits), e.path().string());
    }
    // Sorting by number puts video2 before video10, which sorting by name would not.
    std::sort(nodes.begin(), nodes.end());
    std::vector<CameraInfo> out;
    for (const auto& [n, path] : nodes) {
        const int fd = v4l2_open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // device_caps describes this node, while capabilities covers the whole physical
            // device. A camera's metadata node would otherwise pass as a capture device.
            const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if (caps & V4L2_CAP_VIDEO_CAPTURE)
                out.push_back({std::string(reinterpret_cast<const char*>(cap.card),
                                           strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card)),
                               path});
        }
        v4l2_close(fd);
    }
    return out;
}

} // namespace

std::vector<CameraInfo> listCameras() {
    auto list = v4l2Devices();
    list.push_back({SyntheticCamera::kName, ""});
    return list;
}

std::unique_ptr<VideoCamera> openCamera(int index) {
    if (index < 0) return nullptr;
    auto list = listCameras();
    if (size_t(index) >= list.size()) return nullptr;
    // An empty path marks the synthetic entry that listCameras appends.
    if (list[size_t(index)].path.empty()) return std::make_unique<SyntheticCamera>();
    return std::make_unique<V4l2Camera>(list[size_t(index)]);
}

VideoCameraProvider systemCameras() {
    return [](int index) { return openCamera(index); };
}

std::unique_ptr<VideoSendPort> createRoomVideoSend(const Clock& clock) {
    auto send = std::make_unique<TvelVideoSend>(clock, systemCameras());
    send->setVideoMode(vm320);
    return send;
}

// ---- V4l2Camera ----

bool V4l2Camera::start(int width, int height, FrameHandler onFrame) {
    // The earlier worker must be joined first: assigning to a joinable std::thread ends the
    // program.
    stop();
    fd_ = v4l2_open(info_.path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) return false;
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = uint32_t(width);
    fmt.fmt.pix.height = uint32_t(height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_RGB24; // libv4l2 converts whatever the camera gives
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    // The driver may succeed yet choose other values, which it writes back into fmt, so the checks
    // and the sizes below read fmt and not the arguments.
    const bool ok = xioctl(fd_, VIDIOC_S_FMT, &fmt) == 0 && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_RGB24 &&
                    videoModeOf(int(fmt.fmt.pix.width), int(fmt.fmt.pix.height)) >= 0;
    if (!ok) {
        v4l2_close(fd_);
        fd_ = -1;
        return false;
    }
    width_ = int(fmt.fmt.pix.width);
    height_ = int(fmt.fmt.pix.height);
    // Rows may be padded: 320 pixels need 960 bytes, but the driver may report 1024.
    stride_ = std::max(int(fmt.fmt.pix.bytesperline), width_ * 3);
    imageBytes_ = std::max<size_t>(fmt.fmt.pix.sizeimage, size_t(stride_) * height_);
    stop_ = false;
    // The worker reads the sizes and fd_ without a lock, so they are set before it starts.
    worker_ = std::thread([this, onFrame = std::move(onFrame)] { run(onFrame); });
    return true;
}

// The descriptor is closed only after the join, as run uses it until then. The frame handler must
// not call this, since the worker cannot join itself.
void V4l2Camera::stop() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) v4l2_close(fd_);
    fd_ = -1;
}

void V4l2Camera::run(FrameHandler onFrame) {
    std::vector<uint8_t> raw(imageBytes_), picture(size_t(width_) * height_ * 3);
    while (!stop_) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd_, &fds);
        // The timeout lets the loop notice stop_ within about 100 ms when no frame comes. select
        // changes both the set and, on Linux, the time, so they are rebuilt each round.
        timeval tv{0, 100000};
        const int r = select(fd_ + 1, &fds, nullptr, nullptr, &tv);
        if (r <= 0) continue;
        const ssize_t n = v4l2_read(fd_, raw.data(), raw.size());
        // The last row may come without padding: 320 x 240 with stride 1024 needs 1024 * 239 + 960
        // = 245696 bytes. Shorter reads and errors are dropped.
        if (n < ssize_t(size_t(stride_) * (height_ - 1) + size_t(width_) * 3)) continue;
        // The device gives rows top-down; the pipeline wants them bottom-up.
        for (int y = 0; y < height_; ++y)
            std::memcpy(picture.data() + size_t(height_ - 1 - y) * width_ * 3, raw.data() + size_t(y) * stride_,
                        size_t(width_) * 3);
        // The same buffer serves the next frame, so its contents hold only during the call.
        if (onFrame) onFrame(picture.data(), width_, height_);
    }
}

} // namespace vel
