/*
 * Takes camera pictures through thinning, encoding and splitting into numbered, ticked fragments
 * for the network. Each stage writes header plus data into its own reused buffer and passes on a
 * span, so a result must be consumed before that stage runs again. All of it runs inside the
 * camera's callback, under a lock shared with starting and stopping. Pictures may change size
 * midway: the encoder is then rebuilt and frame numbers begin again at zero.
 */
#include "media/video_send.h"

#include <cstring>

#include "core/bytes.h"
#include "media/audio_io.h"

namespace vel {

// ---- TVideoCapture ----

bool TVideoCapture::start(VideoCamera* camera, int mode, int frameRate, CaptureHandler onCapture) {
    stop();
    const auto size = videoModeSize(mode);
    if (!camera || !size || frameRate <= 0) return false;
    if (buffer_.empty()) buffer_.resize(kVideoHeaderSize + kVideoMaxPixelBytes);
    onCapture_ = std::move(onCapture);
    intervalMs_ = uint32_t(1000 / frameRate);
    // Counting starts now, so the first picture is also held back until a full interval has
    // passed.
    lastTick_ = clock_.tickMs();
    // Set before the camera starts, since its first callback may come before start returns; a
    // failed start undoes it.
    capturing_ = true;
    camera_ = camera;
    if (!camera->start(size->width, size->height,
                       [this](const uint8_t* rgb, int w, int h) { deliver(rgb, w, h); })) {
        capturing_ = false;
        camera_ = nullptr;
        return false;
    }
    return true;
}

void TVideoCapture::stop() {
    capturing_ = false;
    if (camera_) camera_->stop();
    camera_ = nullptr;
}

void TVideoCapture::deliver(const uint8_t* rgb, int width, int height) {
    if (!capturing_ || !rgb) return;
    const uint32_t now = clock_.tickMs();
    // At 10 per second the interval is 100 ms: a 30 per second camera's pictures at 33, 67 and 100
    // ms are dropped and the one at 133 is taken.
    if (tickDiff(now, lastTick_) <= intervalMs_) return; // thinning: strictly more than the interval
    lastTick_ = now;
    const int mode = videoModeOf(width, height);
    if (mode < 0 || !onCapture_) return; // only table sizes travel
    VideoHeader h;
    h.sizeIndex = mode;
    h.width = width;
    h.height = height;
    h.tick = now;
    h.dataLength = int32_t(size_t(width) * height * 3);
    h.write(buffer_.data());
    std::memcpy(buffer_.data() + kVideoHeaderSize, rgb, size_t(h.dataLength));
    onCapture_(std::span<const uint8_t>(buffer_.data(), kVideoHeaderSize + size_t(h.dataLength)));
}

// ---- TVideoCompress ----

TVideoCompress::TVideoCompress(const Clock& clock, VideoEncoderFactory factory)
    : clock_(clock), factory_(std::move(factory)), out_(kVideoHeaderSize + kVideoMaxPixelBytes) {}

void TVideoCompress::start(int mode, int fps) {
    if (const auto s = videoModeSize(mode)) {
        mode_ = mode;
        size_ = *s;
    }
    // A positive rate is required here because compress divides 1000 by it.
    fps_ = fps > 0 ? fps : 10;
    restart();
}

void TVideoCompress::restart() {
    encoder_.reset();
    // Numbering restarts with the encoder; the receiver normally sees the jump as a gap and waits
    // for a key frame.
    counter_ = 0;
    if (factory_) encoder_ = factory_(fps_, size_.width, size_.height);
}

void TVideoCompress::stop() { encoder_.reset(); }

std::span<const uint8_t> TVideoCompress::compress(std::span<const uint8_t> raw) {
    const uint32_t now = clock_.tickMs();
    // encodedOnce_ is needed because lastEncoded_ means nothing before the first success. A failed
    // encode leaves both alone, so the next picture is tried without waiting.
    if (encodedOnce_ && tickDiff(now, lastEncoded_) < uint32_t(1000 / fps_)) return {};
    const auto h = VideoHeader::read(raw);
    if (!h || !h->wellFormed() || h->dataLength != int32_t(VideoSize{h->width, h->height}.pixelBytes()) ||
        raw.size() < kVideoHeaderSize + size_t(h->dataLength))
        return {};
    if (h->width != size_.width || h->height != size_.height) {
        mode_ = h->sizeIndex;
        size_ = {h->width, h->height};
        ++restarts_;
        restart();
    }
    if (!encoder_) return {};
    int bytes = int(out_.size() - kVideoHeaderSize);
    bool key = false;
    if (encoder_->encode(raw.data() + kVideoHeaderSize, size_t(h->dataLength), out_.data() + kVideoHeaderSize, bytes,
                         key) != 0 ||
        bytes <= 0 || size_t(bytes) > out_.size() - kVideoHeaderSize)
        return {};
    VideoHeader e;
    // The number is taken only after a successful encode, so failures leave no gap for the
    // receiver to mistake for loss. Tick and fragment length stay zero until the splitter fills
    // them in.
    e.frameNo = counter_++;
    e.sizeIndex = mode_;
    e.width = size_.width;
    e.height = size_.height;
    e.flags = key ? (kVideoFlagEncoded | kVideoFlagKey) : kVideoFlagEncoded;
    e.dataLength = bytes;
    e.write(out_.data());
    encodedOnce_ = true;
    lastEncoded_ = now;
    return {out_.data(), kVideoHeaderSize + size_t(bytes)};
}

// ---- TVideoSplitPackage ----

std::span<const uint8_t> TVideoSplitPackage::fragment(std::span<const uint8_t> encoded, int k, uint32_t tick) {
    auto h = VideoHeader::read(encoded);
    // A successful read proves at least 37 bytes, so the subtraction cannot wrap.
    if (!h || k < 0 || h->dataLength < 0 || size_t(h->dataLength) > encoded.size() - kVideoHeaderSize) return {};
    const size_t n = size_t(h->dataLength);
    const size_t from = size_t(k) * kVideoFragmentMax;
    // Equality is let through on purpose: a 2000-byte frame gives two full fragments and then, at
    // k = 2, a header with no data. Only k = 3 returns an empty span.
    if (from > n) return {};
    const size_t len = std::min(n - from, kVideoFragmentMax);
    h->tick = tick;
    h->fragmentLength = int32_t(len);
    h->write(buffer_.data());
    std::memcpy(buffer_.data() + kVideoHeaderSize, encoded.data() + kVideoHeaderSize + from, len);
    return {buffer_.data(), kVideoHeaderSize + len};
}

int TVideoSplitPackage::split(std::span<const uint8_t> encoded, MediaTickSource& ticks,
                              const std::function<void(std::span<const uint8_t>)>& send) {
    int k = 0;
    for (;;) {
        const auto f = fragment(encoded, k, 0);
        if (f.empty()) break;
        // f points into buffer_, so this patches the tick of the fragment about to be sent.
        // Drawing it only now spends no tick on a fragment that does not exist, and the receiver
        // refuses repeated ticks.
        storeLE<uint32_t>(buffer_.data() + 24, ticks.next());
        if (send) send(f);
        ++k;
        if (f.size() - kVideoHeaderSize < kVideoFragmentMax) break; // the last one was not full
    }
    return k;
}

// ---- TvelVideoSend ----

TvelVideoSend::TvelVideoSend(const Clock& clock, VideoCameraProvider cameras, VideoEncoderFactory encoders)
    : clock_(clock), cameras_(std::move(cameras)), encoders_(std::move(encoders)) {}

void TvelVideoSend::start(int deviceIndex) {
    stop();
    std::unique_ptr<VideoCamera> camera = cameras_ ? cameras_(deviceIndex) : nullptr;
    {
        vel::MutexLock l(lock_);
        camera_ = std::move(camera);
        capture_ = std::make_unique<TVideoCapture>(clock_);
        compress_ = std::make_unique<TVideoCompress>(clock_, encoders_);
        compress_->start(mode_, compressRate_);
        split_ = std::make_unique<TVideoSplitPackage>();
        tick_ = std::make_unique<ClockTickSource>(clock_);
        active_ = true;
    }
    // Outside the lock: the camera's first frame may already be on its way in.
    capture_->start(camera_.get(), mode_, captureRate_,
                    [this](std::span<const uint8_t> raw) { onCapture(raw); });
}

void TvelVideoSend::stop() {
    active_ = false;
    // Must run without lock_: the camera thread may be waiting for it in onCapture, and joining
    // that thread while holding the lock would never end.
    if (capture_) capture_->stop(); // joins the camera thread: no frame after this
    vel::MutexLock l(lock_);
    split_.reset();
    tick_.reset();
    if (compress_) compress_->stop();
    compress_.reset();
    capture_.reset();
    camera_.reset();
}

void TvelVideoSend::onCapture(std::span<const uint8_t> raw) {
    if (!active_) return;
    vel::MutexLock l(lock_);
    // Checked again because stop may have run while this thread waited for the lock.
    if (!active_ || !compress_) return;
    // The raw picture goes out before compression, so it is delivered even when the encoder skips
    // or fails. Both callbacks run with lock_ held and must not call start or stop.
    if (onRawFrame) {
        if (const auto h = VideoHeader::read(raw)) onRawFrame(raw.data() + kVideoHeaderSize, h->width, h->height);
    }
    const auto encoded = compress_->compress(raw);
    if (encoded.empty()) return;
    ++encoded_;
    // Byte 28 is the header's flags field.
    if (encoded[28] & kVideoFlagKey) ++keys_;
    fragments_ += uint64_t(split_->split(encoded, *tick_, [this](std::span<const uint8_t> f) {
        if (onFragment) onFragment(f);
    }));
}

} // namespace vel
