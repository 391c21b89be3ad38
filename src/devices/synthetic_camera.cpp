/*
 * Makes camera pictures without hardware, and reads and writes Y4M clips. A start call settles the
 * picture size through the subclass's prepare, then a worker thread waits for each frame's due
 * time, has produce fill one reused buffer and hands it to the handler. The synthetic camera
 * computes each picture from the frame number alone; the file camera pulls planes from the Y4M
 * reader and converts them to RGB. The stop flag is shared between the controlling thread and the
 * worker, and is guarded by the lock.
 */
#include "devices/synthetic_camera.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vel {

// ---- PacedCamera ----

PacedCamera::~PacedCamera() { stop(); }

// The previous worker is joined first, because assigning to a std::thread that is still joinable
// ends the process. prepare may rewrite the local width and height, and the worker gets the
// rewritten values. When prepare refuses, the earlier stream has already been stopped.
bool PacedCamera::start(int width, int height, FrameHandler onFrame) {
    stop();
    if (!prepare(width, height)) return false;
    {
        // stop() above left the flag true; a new worker would see that and leave before frame 0.
        std::lock_guard l(lock_);
        stop_ = false;
    }
    worker_ = std::thread([this, onFrame = std::move(onFrame), width, height] { run(onFrame, width, height); });
    return true;
}

// Also called from the derived destructors, so that the worker has ended before the members used
// by produce are destroyed.
void PacedCamera::stop() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between the worker's test
        // and its sleep.
        std::lock_guard l(lock_);
        stop_ = true;
    }
    cv_.notify_all();
    // A frame handler may call stop() on the worker itself, which cannot join itself; the loop
    // then ends at its next check and a later stop() from another thread joins it.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void PacedCamera::run(FrameHandler onFrame, int width, int height) {
    // One buffer serves the whole stream, so a handler that keeps a picture must copy it before
    // returning.
    std::vector<uint8_t> picture(size_t(width) * height * 3);
    const auto [num, den] = rate();
    const auto t0 = std::chrono::steady_clock::now();
    for (uint64_t n = 0; timing_.maxFrames == 0 || n < timing_.maxFrames; ++n) {
        if (timing_.paced) {
            // Counted from t0 and not from the previous frame, so delays do not add up: at 30/1,
            // frame 45 is due after 1500000 microseconds. A late worker delivers without waiting
            // until it has caught up.
            const auto due = t0 + std::chrono::microseconds(int64_t(n) * 1000000 * den / num);
            std::unique_lock l(lock_);
            // True means stop was asked, false that the frame is due. The lock is released before
            // produce and the handler run, so the handler can call stop().
            if (cv_.wait_until(l, due, [this] { return stop_; })) return;
        } else {
            std::lock_guard l(lock_);
            if (stop_) return;
        }
        if (!produce(n, picture.data(), width, height)) return;
        if (onFrame) onFrame(picture.data(), width, height);
        // Counts on across restarts, since start() does not reset it.
        ++delivered_;
    }
}

// ---- SyntheticCamera ----

namespace {

constexpr int kCells = 20;

// 5 x 7 glyphs, one byte per row (bit 4 = leftmost column).
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

// A character without a glyph gives nullptr; drawText then leaves a gap of one character.
const Glyph* glyph(char c) {
    for (const auto& g : kFont)
        if (g.c == c) return &g;
    return nullptr;
}

// XOR of the four nibbles and 5: 0x1234 gives 1^2^3^4^5 = 1. The constant makes an all-black strip
// fail, as 0 needs check 5, and an all-white one too.
uint32_t check4(uint32_t n) { return (n ^ (n >> 4) ^ (n >> 8) ^ (n >> 12) ^ 0x5) & 0xF; }

// Pixel (x, y) counted from the top of the picture.
inline uint8_t* px(uint8_t* rgb, int w, int h, int x, int y) { return rgb + (size_t(h - 1 - y) * w + x) * 3; }

// The right and bottom edges are exclusive. Clipping here lets callers pass rectangles that reach
// outside the picture.
void fillRect(uint8_t* rgb, int w, int h, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, w), y1 = std::min(y1, h);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            uint8_t* p = px(rgb, w, h, x, y);
            p[0] = r, p[1] = g, p[2] = b;
        }
}

// Each character advances six columns, five of glyph and one of gap. Row 0x0E is binary 01110 and
// lights columns 1 to 3.
void drawText(uint8_t* rgb, int w, int h, int x, int y, int scale, const char* text) {
    for (; *text; ++text, x += 6 * scale) {
        const Glyph* g = glyph(*text);
        if (!g) continue;
        for (int row = 0; row < 7; ++row)
            for (int col = 0; col < 5; ++col)
                if (g->rows[row] & (0x10 >> col))
                    fillRect(rgb, w, h, x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale,
                             255, 255, 255);
    }
}

// The strip of cells: rows [0, stripHeight) from the top.
int stripHeight(int h) { return std::max(8, h / 10); }

} // namespace

// Painting order matters: the strip and the text band come last, so the ramps and the square
// cannot disturb the cells.
void SyntheticCamera::render(uint8_t* rgb, int w, int h, uint32_t frameNo, uint32_t ms) {
    // Moving diagonal colour ramps.
    const int shift = int(frameNo * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = px(rgb, w, h, x, y);
            p[0] = uint8_t(((x + y) * 2 - shift) & 0xFF);
            p[1] = uint8_t((y * 2 + shift / 2) & 0xFF);
            p[2] = uint8_t((x + shift) * 255 / std::max(1, w));
        }
    // A bouncing square.
    const int side = std::max(4, h / 6);
    const int span = std::max(1, w - side), period = 2 * span;
    // A triangle wave: with w = 320 and h = 240 the span is 280 and the period 560, so frame 100
    // gives 400, folded back to 160.
    int bx = int((frameNo * 4) % uint32_t(period));
    if (bx > span) bx = period - bx;
    const int by = h / 2 + int((h / 4) * ((frameNo / 10) % 2 ? 1 : -1)) / 2;
    fillRect(rgb, w, h, bx, by, bx + side, by + side, 250, 220, 40);
    // The cell strip: 16 bits of frame number (most significant first), then the check.
    const int sh = stripHeight(h), cw = w / kCells;
    const uint32_t n = frameNo & 0xFFFF;
    // Twenty bits, number above check: frame 0x1234 becomes 0x12341, and cell 0 shows bit 19.
    const uint32_t code = (n << 4) | check4(n);
    // Columns left over when w is not a multiple of 20 stay grey.
    fillRect(rgb, w, h, 0, 0, w, sh, 128, 128, 128);
    for (int i = 0; i < kCells; ++i) {
        const bool one = (code >> (kCells - 1 - i)) & 1;
        // Both levels lie far from the threshold of 128 used by readFrameNumber.
        const uint8_t v = one ? 235 : 16;
        fillRect(rgb, w, h, i * cw, 0, (i + 1) * cw, sh, v, v, v);
    }
    // Frame number and time as text on a dark band.
    const int scale = std::max(1, w / 160);
    const int ty = sh + 2 * scale;
    fillRect(rgb, w, h, 0, sh, w, ty + 9 * scale, 30, 30, 30);
    char text[48];
    std::snprintf(text, sizeof text, "#%06u %02u:%02u.%03u", frameNo % 1000000u, (ms / 60000) % 100,
                  (ms / 1000) % 60, ms % 1000);
    drawText(rgb, w, h, 2 * scale, ty, scale, text);
}

std::optional<uint32_t> SyntheticCamera::readFrameNumber(const uint8_t* rgb, int w, int h) {
    // These minimums give every cell at least one pixel and keep the strip, at least 8 rows high,
    // inside the picture.
    if (!rgb || w < kCells || h < 8) return std::nullopt;
    const int sh = stripHeight(h), cw = w / kCells;
    uint32_t code = 0;
    for (int i = 0; i < kCells; ++i) {
        // The middle of the cell, away from its edges (where the codec blurs).
        uint32_t sum = 0, count = 0;
        // At 640 x 480 a cell is 32 x 48 pixels, and columns 8 to 23 of rows 12 to 35 are
        // averaged.
        for (int y = sh / 4; y < sh - sh / 4; ++y)
            for (int x = i * cw + cw / 4; x < (i + 1) * cw - cw / 4; ++x) {
                const uint8_t* p = px(const_cast<uint8_t*>(rgb), w, h, x, y);
                sum += (uint32_t(p[0]) + p[1] + p[2]) / 3;
                ++count;
            }
        code = (code << 1) | ((count && sum / count >= 128) ? 1u : 0u);
    }
    const uint32_t n = code >> 4;
    // One misread cell is always caught; two errors at the same bit of different nibbles cancel
    // out.
    if ((code & 0xF) != check4(n)) return std::nullopt;
    return n;
}

bool SyntheticCamera::prepare(int& width, int& height) { return videoModeOf(width, height) >= 0; }

// The time shown comes from the frame number, not a clock, so unpaced runs give the same pictures:
// frame 45 shows 1500 ms.
bool SyntheticCamera::produce(uint64_t frameNo, uint8_t* rgb, int width, int height) {
    render(rgb, width, height, uint32_t(frameNo), uint32_t(frameNo * 1000 / kFps));
    return true;
}

// ---- Y4M ----

bool Y4mReader::open(const std::string& path) {
    in_ = std::ifstream(path, std::ios::binary);
    if (!in_) {
        error_ = "cannot open";
        return false;
    }
    std::string header;
    if (!std::getline(in_, header) || header.rfind("YUV4MPEG2", 0) != 0 || header.size() > 1024) {
        error_ = "not a Y4M file";
        return false;
    }
    std::istringstream tokens(header.substr(9));
    std::string t;
    width_ = height_ = 0;
    while (tokens >> t) {
        if (t[0] == 'W') width_ = std::atoi(t.c_str() + 1);
        else if (t[0] == 'H') height_ = std::atoi(t.c_str() + 1);
        else if (t[0] == 'F') {
            int n = 0, d = 0;
            // An unusable rate is ignored and the current one stays. Zero must not get through,
            // since the frame clock divides by the numerator.
            if (std::sscanf(t.c_str() + 1, "%d:%d", &n, &d) == 2 && n > 0 && d > 0 && n / d <= 240) fpsNum_ = n, fpsDen_ = d;
        } else if (t[0] == 'C' && t.rfind("C420", 0) != 0) {
            error_ = "only 4:2:0 Y4M files are supported";
            return false;
        }
    }
    if (width_ <= 0 || height_ <= 0 || width_ > kVideoMaxWidth || height_ > kVideoMaxHeight) {
        error_ = "picture size missing or above 640 x 480";
        return false;
    }
    dataStart_ = in_.tellg();
    return true;
}

bool Y4mReader::next(std::vector<uint8_t>& i420) {
    std::string marker;
    if (!std::getline(in_, marker) || marker.rfind("FRAME", 0) != 0) return false;
    i420.resize(PixelConverter::i420Bytes(width_, height_));
    return bool(in_.read(reinterpret_cast<char*>(i420.data()), std::streamsize(i420.size())));
}

bool Y4mReader::rewind() {
    // Reaching the end leaves the stream failed, and a seek on a failed stream does nothing.
    in_.clear();
    in_.seekg(dataStart_);
    return bool(in_);
}

bool Y4mWriter::open(const std::string& path, int width, int height, int fpsNum, int fpsDen) {
    close();
    // Checked before the file is opened, so a refused size does not truncate an existing file.
    conv_ = std::make_unique<PixelConverter>(PixelConverter::Direction::RgbToI420, width, height);
    if (!conv_->ok()) return false;
    out_ = std::ofstream(path, std::ios::binary | std::ios::trunc);
    if (!out_) return false;
    width_ = width, height_ = height;
    frames_ = 0;
    planes_.resize(PixelConverter::i420Bytes(width, height));
    out_ << "YUV4MPEG2 W" << width << " H" << height << " F" << fpsNum << ":" << fpsDen << " Ip A1:1 C420jpeg\n";
    return bool(out_);
}

bool Y4mWriter::write(const uint8_t* rgb, int width, int height) {
    if (!out_.is_open() || width != width_ || height != height_) return false;
    // Chroma sizes round up for odd pictures: 5 x 3 luma has 3 x 2 samples in each chroma plane.
    const size_t ySize = size_t(width) * height, cSize = size_t((width + 1) / 2) * ((height + 1) / 2);
    uint8_t* planes[3] = {planes_.data(), planes_.data() + ySize, planes_.data() + ySize + cSize};
    const int strides[3] = {width, (width + 1) / 2, (width + 1) / 2};
    conv_->rgbToI420(rgb, planes, strides);
    out_ << "FRAME\n";
    out_.write(reinterpret_cast<const char*>(planes_.data()), std::streamsize(planes_.size()));
    if (!out_) return false;
    ++frames_;
    return true;
}

void Y4mWriter::close() {
    if (out_.is_open()) out_.close();
}

// ---- FileCamera ----

bool FileCamera::probe() { return reader_.open(path_); }

// The size asked for is replaced by the clip's own. Opening again makes each start play from the
// first frame, and sets the rate before the worker reads it.
bool FileCamera::prepare(int& width, int& height) {
    if (!reader_.open(path_)) return false;
    width = reader_.width();
    height = reader_.height();
    conv_ = std::make_unique<PixelConverter>(PixelConverter::Direction::I420ToRgb, width, height);
    return conv_->ok();
}

bool FileCamera::produce(uint64_t, uint8_t* rgb, int width, int height) {
    // A cut-off last frame counts as the end and is dropped from the loop.
    if (!reader_.next(i420_)) {
        if (!reader_.rewind() || !reader_.next(i420_)) return false; // looped; an empty file ends
    }
    const size_t ySize = size_t(width) * height, cSize = size_t((width + 1) / 2) * ((height + 1) / 2);
    const uint8_t* planes[3] = {i420_.data(), i420_.data() + ySize, i420_.data() + ySize + cSize};
    const int strides[3] = {width, (width + 1) / 2, (width + 1) / 2};
    conv_->i420ToRgb(planes, strides, rgb);
    return true;
}

} // namespace vel
