/*
 * Turns received video fragments into pictures. Fragments are checked, placed on a timeline
 * anchored at the first one's tick and queued in tick order; the tick handler releases one at a
 * time after a fixed delay, joins them into frames and decodes those that need no missing
 * predecessor. A lock guards the queue and timeline, while reassembly, sequence and decoder state
 * belong to the ticking thread. Returned spans point into reused buffers, so they must be consumed
 * before the next call. Scaling and the one-picture handover slot stand apart from this path.
 */
#include "media/video_recv.h"

#include <algorithm>
#include <cstring>

namespace vel {

namespace {
constexpr size_t kMaxDataLength = TVideoCombinPackage::kBufferBytes - kVideoHeaderSize;

// The checks every fragment passes before it is queued.
bool acceptable(const VideoHeader& h, size_t size) {
    // The sign is tested before the casts, because a negative length turned into size_t would
    // become a huge number.
    return h.fragmentLength >= 0 && size_t(h.fragmentLength) <= kVideoFragmentMax &&
           size == kVideoHeaderSize + size_t(h.fragmentLength) && h.wellFormed() && h.dataLength > 0 &&
           size_t(h.dataLength) <= kMaxDataLength;
}
} // namespace

// ---- TVideoCombinPackage ----

void TVideoCombinPackage::reset() {
    have_ = false;
    discard_ = false;
    frameNo_ = -1;
    collected_ = 0;
}

// The header carries no fragment position, so data is simply appended in call order and the caller
// must feed fragments by tick. A 2500-byte frame completes after 1000 + 1000 + 500; if the first
// piece is lost, only 1500 collect and nothing is returned.
std::span<const uint8_t> TVideoCombinPackage::add(std::span<const uint8_t> fragment) {
    const auto h = VideoHeader::read(fragment);
    if (!h || h->fragmentLength < 0 || fragment.size() != kVideoHeaderSize + size_t(h->fragmentLength)) return {};
    const size_t len = size_t(h->fragmentLength);
    if (have_ && h->frameNo == frameNo_) {
        if (discard_) return {};
        if (h->dataLength != dataLength_ || collected_ + len > size_t(dataLength_)) {
            discard_ = true; // the fragments disagree: the frame cannot be trusted
            return {};
        }
        std::memcpy(buffer_.data() + kVideoHeaderSize + collected_, fragment.data() + kVideoHeaderSize, len);
        collected_ += len;
    } else {
        // A new FrameNo silently abandons an unfinished frame; the gap shows up later, when
        // handleFrame compares frame numbers.
        have_ = true;
        frameNo_ = h->frameNo;
        dataLength_ = h->dataLength;
        collected_ = 0;
        // A refused frame still keeps its FrameNo with discard_ set, so its remaining fragments
        // are dropped above instead of starting the frame afresh.
        discard_ = h->dataLength <= 0 || size_t(h->dataLength) > kMaxDataLength || len > size_t(h->dataLength);
        if (discard_) return {};
        std::memcpy(buffer_.data(), fragment.data(), kVideoHeaderSize + len);
        collected_ = len;
    }
    if (collected_ != size_t(dataLength_)) return {};
    discard_ = true; // complete: later fragments with this FrameNo must not complete it again
    return {buffer_.data(), kVideoHeaderSize + collected_};
}

// ---- TVideoDecompress ----

TVideoDecompress::TVideoDecompress(VideoDecoderFactory factory)
    : factory_(std::move(factory)), out_(kVideoHeaderSize + kVideoMaxPixelBytes) {}

void TVideoDecompress::restart() {
    // The old decoder is destroyed before its successor is made. If the factory yields none,
    // running_ is still true but decompress returns empty.
    decoder_.reset();
    if (factory_) decoder_ = factory_(size_.width, size_.height);
    running_ = true;
}

void TVideoDecompress::start() { restart(); }

void TVideoDecompress::stop() {
    decoder_.reset();
    running_ = false;
}

std::span<const uint8_t> TVideoDecompress::decompress(std::span<const uint8_t> frame) {
    if (!running_) return {};
    const auto h = VideoHeader::read(frame);
    if (!h || !h->wellFormed() || h->dataLength <= 0 || frame.size() < kVideoHeaderSize + size_t(h->dataLength))
        return {};
    // size_ must be updated before restart, which passes it to the factory. The size is already
    // known to be a table row, so out_ is large enough for its picture.
    if (h->width != size_.width || h->height != size_.height) {
        mode_ = h->sizeIndex;
        size_ = {h->width, h->height};
        ++restarts_;
        restart();
    }
    if (!decoder_) return {};
    int bytes = int(out_.size() - kVideoHeaderSize);
    int result = -1;
    try {
        result = decoder_->decode(frame.data() + kVideoHeaderSize, size_t(h->dataLength),
                                  out_.data() + kVideoHeaderSize, bytes);
    } catch (...) {
        // After an exception the decoder's state is unknown, so it is replaced; the empty result
        // makes handleFrame wait for a key frame, which a fresh decoder needs anyway.
        restart();
        return {};
    }
    // Only a picture of exactly the announced size passes, for example 160 * 120 * 3 = 57600
    // bytes. The output header then keeps the frame's number, tick and flags and changes just the
    // lengths.
    if (result != 0 || bytes != int(size_.pixelBytes())) return {};
    VideoHeader o = *h;
    o.dataLength = bytes;
    o.fragmentLength = 0;
    o.write(out_.data());
    return {out_.data(), kVideoHeaderSize + size_t(bytes)};
}

// ---- TVideoCache ----

TVideoCache::TVideoCache(const Clock& clock, VideoDecoderFactory decoders)
    : clock_(clock), decompress_(std::move(decoders)) {}

void TVideoCache::start() {
    {
        vel::MutexLock l(lock_);
        queue_.clear();
        anchored_ = false;
        released_ = false;
    }
    decompress_.start();
    combine_.reset();
    expected_ = -1;
    waitKey_ = true;
    // Set last, so add refuses fragments until the queue, decoder and sequence state have been
    // reset.
    started_ = true;
}

void TVideoCache::stop() {
    started_ = false;
    decompress_.stop();
    combine_.reset();
    vel::MutexLock l(lock_);
    queue_.clear();
    anchored_ = false;
}

size_t TVideoCache::size() const {
    vel::MutexLock l(lock_);
    return queue_.size();
}

int TVideoCache::add(std::span<const uint8_t> fragment) {
    if (!started_) return -1;
    const auto h = VideoHeader::read(fragment);
    if (!h || !acceptable(*h, fragment.size())) return -1;
    const uint32_t now = clock_.tickMs();
    vel::MutexLock l(lock_);
    if (anchored_) {
        // A sender whose clock jumped (or began again) far from our timeline starts a new one.
        const int64_t drift = int64_t(int32_t(h->tick - firstRemote_)) - int64_t(int32_t(now - firstLocal_));
        // Drift is how far the sender's clock has moved beyond ours since the anchor. With anchors
        // 5000 remote and 100000 local, tick 70000 arriving at 101000 gives 65000 - 1000 = 64000,
        // above 60000, so the queue is emptied and this fragment becomes the new anchor.
        if (drift > int64_t(kNewTimelineMs) || drift < -int64_t(kNewTimelineMs)) {
            queue_.clear();
            anchored_ = false;
            released_ = false;
            // Reassembly and sequence state belong to the owner's thread, so add only leaves a
            // request here and onTick carries out the reset.
            newTimeline_ = true;
        }
    }
    if (!anchored_) {
        anchored_ = true;
        firstRemote_ = h->tick;
        firstLocal_ = now;
    }
    // Before the first fragment: the stream as it was before we joined (repeats of what the
    // channel saw missing when it began); showing it would replay the past at speed.
    if (int32_t(h->tick - firstRemote_) < 0) return -1;
    // The signed difference keeps the comparison right when the 32-bit tick wraps; zero is refused
    // too, as a repeat of the fragment just released.
    if (released_ && int32_t(h->tick - lastReleased_) <= 0) return -1; // its place has gone by
    if (queue_.size() >= kMaxFragments) return -1;
    const int32_t offset = int32_t(h->tick - firstRemote_);
    // Finds the first entry with a larger offset, so an equal one can only sit directly before it.
    // With 0, 10, 20 queued, 15 goes in before 20, while a second 10 finds the first one just
    // behind and is refused.
    auto it = std::upper_bound(queue_.begin(), queue_.end(), offset,
                               [](int32_t o, const Entry& e) { return o < e.offset; });
    if (it != queue_.begin() && std::prev(it)->offset == offset) return -1; // duplicate
    queue_.insert(it, Entry{offset, h->tick, std::vector<uint8_t>(fragment.begin(), fragment.end())});
    return 0;
}

bool TVideoCache::onTick() {
    if (!started_ || !onFrame_) return false;
    if (newTimeline_.exchange(false)) {
        combine_.reset();
        expected_ = -1;
        waitKey_ = true;
    }
    Entry e;
    {
        vel::MutexLock l(lock_);
        if (queue_.empty()) return false;
        const int32_t elapsed = int32_t(clock_.tickMs() - firstLocal_);
        // The queue is sorted, so checking the front is enough. A fragment with offset 40 on a
        // timeline anchored at local time 50000 is released once the clock reaches 51040.
        if (int64_t(elapsed) < int64_t(queue_.front().offset) + kDelayMs) return false;
        // The entry is moved out so that joining and decoding run after the lock is dropped, and
        // the receive thread can keep queueing meanwhile.
        e = std::move(queue_.front());
        queue_.pop_front();
        released_ = true;
        lastReleased_ = e.tick;
    }
    const auto frame = combine_.add(e.data);
    if (!frame.empty()) handleFrame(frame);
    return true;
}

void TVideoCache::handleFrame(std::span<const uint8_t> frame) {
    const auto h = VideoHeader::read(frame);
    if (!h) return;
    ++completed_;
    // A FrameNo other than the next one means frames were lost, or the sender's encoder
    // began again: either way only a key frame gives a clean picture.
    if (expected_ < 0) {
        expected_ = h->frameNo;
    } else {
        ++expected_;
        // After frame 7, frame 9 meets an expected 8: the wait for a key frame begins and counting
        // goes on from 9.
        if (expected_ != h->frameNo) {
            waitKey_ = true;
            expected_ = h->frameNo;
        }
    }
    // Tested after the gap check, so a key frame that itself follows a gap ends the wait and is
    // shown at once.
    if (waitKey_ && h->key()) waitKey_ = false;
    if (waitKey_) {
        ++skipped_;
        return;
    }
    const auto decoded = decompress_.decompress(frame);
    if (decoded.empty()) {
        // Later frames may build on the one that failed, so they are skipped until a key frame
        // arrives.
        waitKey_ = true;
        ++skipped_;
        return;
    }
    ++shown_;
    onFrame_(decoded);
}

void TVideoReceivePipe::onTick(VideoFrameSink& sink) {
    // The handler holds the sink by reference, so it is set anew on each tick, just before the
    // call that uses it.
    cache_.setOnFrame([&sink](std::span<const uint8_t> frame) {
        const auto h = VideoHeader::read(frame);
        if (h) sink.showFrame(frame.data() + kVideoHeaderSize, h->width, h->height);
    });
    cache_.onTick();
}

std::unique_ptr<VideoReceivePipe> createVideoReceivePipe(const Clock& clock) {
    return std::make_unique<TVideoReceivePipe>(clock);
}

// ---- scaling ----

void scaleBilinear(const uint8_t* src, int w, int h, uint8_t* dst, int W, int H) {
    scaleBilinear(src, w, h, ptrdiff_t(w) * 3, dst, W, H, ptrdiff_t(W) * 3);
}

void scaleBilinear(const uint8_t* src, int w, int h, ptrdiff_t srcRow, uint8_t* dst, int W, int H,
                   ptrdiff_t dstStride) {
    if (!src || !dst || w <= 0 || h <= 0 || W <= 0 || H <= 0) return;
    // Using w - 1 and rounding down keeps the source position inside the picture. For 320 to 640
    // the step is 16332, and the last column lands at 639 * 16332 >> 15 = 318, with 319 as its
    // neighbour. A one-pixel side gives step 0.
    const uint32_t xStep = uint32_t((int64_t(w - 1) * 32768) / W);
    const uint32_t yStep = uint32_t((int64_t(h - 1) * 32768) / H);
    // Per destination column: byte offsets of the two source columns and the fraction.
    thread_local std::vector<uint32_t> cols;
    // Column positions are the same for each row, so they are worked out once; the per-thread
    // table keeps its memory between calls.
    cols.resize(size_t(W) * 3);
    uint32_t x = 0;
    for (int j = 0; j < W; ++j, x += xStep) {
        const uint32_t c0 = x >> 15;
        const uint32_t c1 = c0 + 1 < uint32_t(w) ? c0 + 1 : c0;
        cols[size_t(j) * 3] = c0 * 3;
        cols[size_t(j) * 3 + 1] = c1 * 3;
        cols[size_t(j) * 3 + 2] = x & 32767;
    }
    uint32_t y = 0;
    for (int i = 0; i < H; ++i, y += yStep) {
        const uint32_t r0 = y >> 15;
        const uint32_t r1 = r0 + 1 < uint32_t(h) ? r0 + 1 : r0;
        const uint32_t fy = y & 32767, gy = 32768 - fy;
        const uint8_t* row0 = src + ptrdiff_t(r0) * srcRow;
        const uint8_t* row1 = src + ptrdiff_t(r1) * srcRow;
        uint8_t* out = dst + ptrdiff_t(i) * dstStride;
        const uint32_t* c = cols.data();
        for (int j = 0; j < W; ++j, c += 3, out += 3) {
            const uint32_t fx = c[2];
            // Taking a and cc as remainders makes the four weights add up to exactly 32768, so
            // flat areas keep their value and no channel exceeds 255. With fx = fy = 16384 each
            // weight is 8192.
            const uint32_t b = (gy * fx) >> 15, a = gy - b;
            const uint32_t d = (fy * fx) >> 15, cc = fy - d;
            const uint8_t* p00 = row0 + c[0];
            const uint8_t* p01 = row0 + c[1];
            const uint8_t* p10 = row1 + c[0];
            const uint8_t* p11 = row1 + c[1];
            out[0] = uint8_t((a * p00[0] + b * p01[0] + cc * p10[0] + d * p11[0]) >> 15);
            out[1] = uint8_t((a * p00[1] + b * p01[1] + cc * p10[1] + d * p11[1]) >> 15);
            out[2] = uint8_t((a * p00[2] + b * p01[2] + cc * p10[2] + d * p11[2]) >> 15);
        }
    }
}

// ---- LatestFrameSlot ----

void LatestFrameSlot::put(const uint8_t* rgb, int width, int height) {
    if (!rgb || width <= 0 || height <= 0 || width > kVideoMaxWidth || height > kVideoMaxHeight) return;
    const size_t n = size_t(width) * height * 3;
    vel::MutexLock l(lock_);
    if (waiting_) ++replaced_;
    pixels_.assign(rgb, rgb + n); // reuses the capacity once it has grown
    width_ = width;
    height_ = height;
    waiting_ = true;
}

bool LatestFrameSlot::take(std::vector<uint8_t>& out, int& width, int& height) {
    vel::MutexLock l(lock_);
    if (!waiting_) return false;
    // Swapping avoids copying pixels under the lock, and the caller's old buffer comes back as
    // storage for the next put.
    out.swap(pixels_);
    width = width_;
    height = height_;
    waiting_ = false;
    return true;
}

} // namespace vel
