#pragma once
// Cameras that need no hardware. The synthetic camera draws a moving test pattern with the
// frame number and the time in it (as digits, and as a strip of 20 black or white cells
// that a receiver reads back: 16 bits of frame number and a 4-bit check). The file camera
// plays a Y4M clip (4:2:0) in a loop at its own frame rate.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/video_send.h"

namespace vel {

// A worker thread that produces pictures on a frame clock (real time, or back to back).
class PacedCamera : public VideoCamera {
public:
    struct Timing {
        bool paced = true;
        uint64_t maxFrames = 0; // 0: endless
    };
    explicit PacedCamera(Timing timing) : timing_(timing) {}
    ~PacedCamera() override;
    bool start(int width, int height, FrameHandler onFrame) override;
    void stop() override;
    uint64_t framesDelivered() const { return delivered_; }

protected:
    // Caller's thread: chooses the size delivered (may differ from the one asked); false refuses.
    virtual bool prepare(int& width, int& height) = 0;
    // Worker thread: fills one bottom-up RGB picture; false ends the stream.
    virtual bool produce(uint64_t frameNo, uint8_t* rgb, int width, int height) = 0;
    // Frames per second as a fraction.
    virtual std::pair<int, int> rate() const = 0;

private:
    void run(FrameHandler onFrame, int width, int height);

    Timing timing_;
    std::thread worker_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<uint64_t> delivered_{0};
};

class SyntheticCamera final : public PacedCamera {
public:
    static constexpr int kFps = 30;
    static constexpr const char* kName = "Synthetic camera";

    explicit SyntheticCamera(Timing timing = {}) : PacedCamera(timing) {}
    ~SyntheticCamera() override { stop(); }
    std::string name() const override { return kName; }

    // Frame frameNo at ms milliseconds, bottom-up RGB.
    static void render(uint8_t* rgb, int width, int height, uint32_t frameNo, uint32_t ms);
    // The frame number (modulo 65536) read back from the cell strip; nullopt when the check
    // fails.
    static std::optional<uint32_t> readFrameNumber(const uint8_t* rgb, int width, int height);

protected:
    bool prepare(int& width, int& height) override;
    bool produce(uint64_t frameNo, uint8_t* rgb, int width, int height) override;
    std::pair<int, int> rate() const override { return {kFps, 1}; }
};

// Y4M (YUV4MPEG2, 4:2:0 only) reading and writing.
class Y4mReader {
public:
    // False with error() set when the file is missing or not a 4:2:0 Y4M of sane size.
    bool open(const std::string& path);
    // The next frame's planes (I420, back to back); false at the end or on a short frame.
    bool next(std::vector<uint8_t>& i420);
    bool rewind();
    int width() const { return width_; }
    int height() const { return height_; }
    int fpsNum() const { return fpsNum_; }
    int fpsDen() const { return fpsDen_; }
    const std::string& error() const { return error_; }

private:
    std::ifstream in_;
    std::streampos dataStart_{};
    int width_ = 0, height_ = 0, fpsNum_ = 25, fpsDen_ = 1;
    std::string error_;
};

class Y4mWriter {
public:
    ~Y4mWriter() { close(); }
    bool open(const std::string& path, int width, int height, int fpsNum, int fpsDen);
    // One bottom-up RGB picture of the file's size; false when the size differs or writing fails.
    bool write(const uint8_t* rgb, int width, int height);
    void close();
    uint64_t frames() const { return frames_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    std::ofstream out_;
    std::unique_ptr<PixelConverter> conv_;
    std::vector<uint8_t> planes_;
    int width_ = 0, height_ = 0;
    uint64_t frames_ = 0;
};

class FileCamera final : public PacedCamera {
public:
    explicit FileCamera(std::string path, Timing timing = {}) : PacedCamera(timing), path_(std::move(path)) {}
    ~FileCamera() override { stop(); }
    std::string name() const override { return "File " + path_; }
    // Opens the file now (to report problems before starting); false with error().
    bool probe();
    const std::string& error() const { return reader_.error(); }

protected:
    bool prepare(int& width, int& height) override;
    bool produce(uint64_t frameNo, uint8_t* rgb, int width, int height) override;
    std::pair<int, int> rate() const override { return {reader_.fpsNum(), reader_.fpsDen()}; }

private:
    std::string path_;
    Y4mReader reader_;
    std::unique_ptr<PixelConverter> conv_;
    std::vector<uint8_t> i420_;
};

} // namespace vel
