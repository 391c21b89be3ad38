/*
 * Streams voice to and from a media relay and keeps count of what was lost. On the sending side a
 * tone or WAV source feeds an encoder whose frames go into the relay channel once it has
 * registered; on the receiving side packets enter a jitter buffer from the channel's callback, and
 * the main loop releases them onto a timeline that fills gaps with silence. The owner calls
 * start(), then step() repeatedly, then stop(), which prints the totals. Socket threads share the
 * channel through feedLock_ and the receiver's counts through lock_. An optional dropper loses
 * packets repeatably, and the codec round trip runs the same framing without a network.
 */
#include "voice.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/bytes.h"
#include "core/identity.h"
#include "media/stream_end.h"
#include "media/audio_format.h"
#include "media/audio_frame.h"
#include "net/relay_wire.h"
#include "devices/tone_source.h"

namespace vel::bot {

namespace {

// Both channels' timers want a step at least every 100 ms; the jitter buffer every 10 ms.
constexpr uint32_t kChannelStepMs = 20;
constexpr uint32_t kReleaseStepMs = 10;
constexpr uint32_t kChunkSamples = 1600; // 100 ms at 16 kHz

// A difference in the upper half of the 32-bit range means that due still lies ahead, so the test
// keeps working when the tick counter wraps, as long as the two times are less than 2^31 ms apart.
bool reached(uint32_t now, uint32_t due) { return tickDiff(now, due) < 0x80000000u; }

uint32_t realMs() { return SystemClock::instance().tickMs(); }

std::string endpoint(uint32_t addr, uint16_t port) { return addressText(addr) + ":" + std::to_string(port); }

// Sender and receiver print their states through this one table, so both clients must number their
// states alike.
const char* stateName(int state) {
    switch (state) {
    case 0: return "idle";
    case 1: return "registering";
    case 2: return "registered";
    case 3: return "refused";
    case 4: return "no answer";
    default: return "?";
    }
}

// Gives an empty string without a dropper or with a share of 0, so lines of a run without loss
// stay as they are. The percentage is the configured share, not the measured ratio of the two
// counts.
std::string dropText(const MediaDropper* d) {
    if (!d || !d->enabled()) return {};
    char buf[96];
    std::snprintf(buf, sizeof buf, ", dropped %llu of %llu media datagrams (%.0f%%)",
                  static_cast<unsigned long long>(d->dropped()), static_cast<unsigned long long>(d->seen()),
                  d->percent());
    return buf;
}

} // namespace

// ---- MediaDropper ----

namespace {
// Each step can be undone, so different inputs give different results; two keys can meet only
// later, when the result is reduced to a table index. The unsigned arithmetic is meant to wrap.
uint64_t mix64(uint64_t x) { // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
} // namespace

// The share is held within 0..1: at 0 the dropper counts as disabled, and at 1 each packet is
// lost, because the draw in drop() stays below 1.
MediaDropper::MediaDropper(double percent, uint64_t seed)
    : seed_(seed), share_(percent <= 0 ? 0.0 : percent >= 100 ? 1.0 : percent / 100.0), passes_(kTable) {}

// Draws a number from 0 up to but not including 1 out of the seed, the packet's key and its pass
// number, and drops the packet when the draw is below the share. With a share of 0.05 a draw of
// 0.03 loses the packet, and its repeat, as pass 1, gets a new draw.
bool MediaDropper::drop(Direction dir, uint8_t channel, uint32_t sequence) {
    ++seen_;
    // The sequence fills bits 0 to 31, the channel bits 32 to 39 and the direction the bits from
    // 40 up, so no two packets share a key by overlap. A key never has all bits set, which is what
    // marks an unused table entry.
    const uint64_t key = (uint64_t(dir) << 40) | (uint64_t(channel) << 32) | sequence;
    uint32_t pass;
    {
        // The lock covers only the table; the draw works on the copied pass number.
        vel::MutexLock l(lock_);
        Passes& p = passes_[mix64(key) % kTable];
        // A packet that takes over another's entry starts at pass 0. If the first one then
        // returns, it starts at 0 too and gets the verdict of its first pass again.
        if (p.key != key) p = Passes{key, 0};
        pass = p.count++;
    }
    const uint64_t h = mix64(mix64(seed_) ^ mix64(key) ^ (uint64_t(pass) * 0xD6E8FEB86659FD93ull));
    // The top 53 bits are what a double holds exactly, so scaling by 2^-53 cannot round up to 1.
    const bool d = double(h >> 11) * 0x1.0p-53 < share_;
    if (d) ++dropped_;
    return d;
}

// ---- LossyMediaSocket ----

bool LossyMediaSocket::lose(MediaDropper::Direction dir, const uint8_t* data, size_t len) {
    // The length is tested first, so that a short datagram is not read past its end. What is not a
    // media packet returns here without reaching the dropper, so it is not in the dropper's counts
    // either.
    if (len < relay::kMediaHeaderSize || loadLE<uint32_t>(data) != relay::kMediaMagic) return false;
    return dropper_.drop(dir, data[10], loadLE<uint32_t>(data + 4));
}

bool LossyMediaSocket::open(Route route) {
    // The route and the handler must be in place before the socket goes active, because datagrams
    // may arrive on its thread from then on.
    route_ = std::move(route);
    udp_.OnReceive = [this](uint32_t addr, uint16_t port, size_t len, const uint8_t* data) {
        if (!lose(MediaDropper::kIncoming, data, len) && route_) route_(addr, port, data, len);
    };
    udp_.setPort(0);
    try {
        udp_.setActive(true);
    } catch (const TUDPException&) {
        return false;
    }
    return true;
}

void LossyMediaSocket::close() {
    // The destructor calls this, and an exception leaving a destructor would end the program.
    try {
        udp_.setActive(false);
    } catch (...) {
    }
}

// The function keeps a pointer to this socket, so the socket must outlive the channel that sends
// through it. A dropped packet is not reported back: to the channel it looks sent.
TBufferUDP::SendFunction LossyMediaSocket::sender() {
    return [this](uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
        if (!lose(MediaDropper::kOutgoing, data, len)) udp_.SendBuf(addr, port, len, data);
    };
}

// ---- FrameTimelineSink ----

uint64_t FrameTimelineSink::frameStart(int64_t seq) {
    if (seq <= 0) return 0;
    // Multiplies before dividing, to round down to whole blocks only once. With 256-sample blocks,
    // frames 0 to 4 start at 0, 1536, 3072, 4608 and 6400: three frames of 6 blocks, then one of
    // 7.
    return static_cast<uint64_t>(seq) * kChunkSamples / kVoiceBlockSamples * kVoiceBlockSamples;
}

// Only collects: the samples come without a frame number, so they wait here until commit() names
// their frame.
void FrameTimelineSink::writePcm(std::span<const int16_t> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
}

FrameTimelineSink::Placed FrameTimelineSink::commit(int32_t seq) {
    std::vector<int16_t> pcm;
    // Emptied on every path, so that the samples of a late frame are thrown away and not added to
    // the next frame.
    pcm.swap(pending_);
    Placed placed = Placed::InOrder;
    // The first frame sets the origin: the file begins with it, and no silence is written for
    // frames numbered before it.
    if (!first_) {
        first_ = seq;
        placed = Placed::First;
    } else if (static_cast<int32_t>(seq - next_) < 0) {
        return Placed::Late; // its place has gone by in silence
    } else if (seq != next_) {
        const int64_t gap = int64_t(seq) - next_;
        if (gap <= kMaxGapFrames) {
            // The length comes from the two start positions, not from a fixed size per frame,
            // since frames hold 6 or 7 blocks. With next_ at 5 and seq 7 it is 11008 - 7936 = 3072
            // samples.
            const std::vector<int16_t> silence(frameStart(seq) - frameStart(next_), 0);
            out_.writePcm(silence);
            silence_ += silence.size();
        }
        // Counted even when the gap was too long to fill.
        gapFrames_ += uint64_t(gap);
        placed = Placed::AfterGap;
    }
    // Moves on even when the frame brought no samples, so the next one is not taken for a gap.
    next_ = seq + 1;
    if (pcm.empty()) return Placed::Empty;
    out_.writePcm(pcm);
    return placed;
}

// ---- VoiceSender ----

// Frames from the capture thread to the relay channel.
class VoiceSender::RelayOutput final : public MediaPayloadSender {
public:
    explicit RelayOutput(TvelSendUDP& channel) : channel_(channel) {}
    void sendPayload(uint8_t streamKind, std::span<const uint8_t> payload) override {
        if (channel_.Send(streamKind, payload.data(), payload.size())) {
            // The number and stamp are stored before sent_ rises, because the main loop reads them
            // as soon as it sees sent_ above 0.
            if (sent_ == 0) {
                if (auto f = parseAudioFrame(payload)) {
                    firstSeq_ = f->seq;
                    firstTick_ = f->tick;
                }
            }
            ++sent_;
        } else {
            ++refused_;
        }
    }
    std::atomic<uint64_t> sent_{0}, refused_{0};
    std::atomic<int32_t> firstSeq_{0};
    std::atomic<uint32_t> firstTick_{0};

private:
    TvelSendUDP& channel_;
};

VoiceSender::VoiceSender(Setup setup, LineSink& out) : setup_(std::move(setup)), out_(out) {}

VoiceSender::~VoiceSender() { stop(); }

bool VoiceSender::start() {
    const PacedCaptureDevice::Timing paced{true, 100};
    if (setup_.source.rfind("tone:", 0) == 0) {
        const double hz = std::atof(setup_.source.c_str() + 5);
        // atof gives 0 for text that is no number, which fails here; the negated form also turns
        // away NaN. The upper limit is half the 16 kHz sample rate, the highest tone it can carry.
        if (!(hz > 0 && hz < 8000)) {
            out_.line("[error] send-audio: bad tone " + setup_.source);
            return false;
        }
        ToneSource::Options o;
        o.frequencyHz = hz;
        o.timing = paced;
        source_ = std::make_unique<ToneSource>(o);
    } else {
        WavFileSource::Options o;
        o.timing = paced;
        auto wav = std::make_unique<WavFileSource>(setup_.source, o);
        if (!wav->present()) {
            out_.line("[error] send-audio: " + setup_.source + ": " + wav->error());
            return false;
        }
        source_ = std::move(wav);
    }

    if (setup_.dropper && setup_.dropper->enabled()) {
        socket_ = std::make_unique<LossyMediaSocket>(*setup_.dropper);
        channel_ = std::make_unique<TvelSendUDP>(SystemClock::instance(), setup_.registrationKey, socket_->sender());
        // The channel exists before the socket opens, because the handler reaches through it. The
        // client is tested for null, since a datagram can come in before there is one.
        const bool ok = socket_->open([this](uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
            vel::MutexLock l(feedLock_);
            if (TSendClient* c = channel_->client()) c->buffer().handleDatagram(addr, port, data, len);
        });
        if (!ok) {
            out_.line("[error] send-audio: no media socket");
            // Without a channel, step() and stop() return at once, so a failed start leaves them
            // harmless to call.
            channel_.reset();
            socket_.reset();
            return false;
        }
    } else {
        channel_ = std::make_unique<TvelSendUDP>(SystemClock::instance(), setup_.registrationKey);
    }
    // The output refers to the channel, and the audio sender to the source and the output; stop()
    // takes them down in the opposite order.
    output_ = std::make_unique<RelayOutput>(*channel_);
    audio_ = std::make_unique<TvelAudioSend>(SystemClock::instance(), *source_, encoder_, output_.get());
    out_.line("[audio] send registering with relay " + endpoint(setup_.relayAddr, setup_.relayPort) + " session " +
              std::to_string(setup_.session));
    {
        // With a dropper the socket thread may already be delivering datagrams to the client.
        vel::MutexLock l(feedLock_);
        channel_->Start(0, setup_.relayAddr, setup_.session, setup_.relayPort);
    }
    // Taken as the starting point, so that step() reports only changes from here on.
    lastState_ = channel_->state();
    nextTimer_ = realMs();
    return true;
}

void VoiceSender::step(uint32_t now) {
    if (!channel_) return;
    if (reached(now, nextTimer_)) {
        nextTimer_ = now + kChannelStepMs;
        channel_->onTimer();
    }
    const int state = channel_->state();
    if (state != lastState_) {
        lastState_ = state;
        out_.line(std::string("[audio] send ") + stateName(state));
        // capturing_ stays set, so a later return to the registered state does not start the
        // source a second time.
        if (state == TSendClient::kRegistered && !capturing_) {
            capturing_ = true;
            if (audio_->start() != 0) out_.line("[error] send-audio: the source does not open");
        }
    }
    if (!firstReported_ && output_->sent_ > 0) {
        firstReported_ = true;
        out_.line("[audio] first frame sent seq " + std::to_string(output_->firstSeq_) + " tick " +
                  std::to_string(output_->firstTick_));
    }
    if (!endReported_ && capturing_ && source_->finished()) {
        endReported_ = true;
        audio_->sender().finishInput(); // the file's last partial frame goes out too
        out_.line("[audio] send finished: frames " + std::to_string(output_->sent_) + dropText(setup_.dropper));
    }
}

// A second call finds no channel and returns, so the destructor after an explicit stop prints
// nothing more.
void VoiceSender::stop() {
    if (!channel_) return;
    if (audio_) audio_->stop(); // joins the capture thread: no frame after this
    // Read after the capture thread has ended, so the count is final, and before output_ is
    // destroyed.
    const uint64_t sent = output_ ? output_->sent_.load() : 0;
    {
        vel::MutexLock l(feedLock_);
        channel_->Stop();
    }
    // Outside feedLock_, because closing joins the receive thread, which may be waiting for that
    // lock in the handler. The channel is destroyed only afterwards, when the handler can no
    // longer reach it.
    if (socket_) socket_->close();
    out_.line("[audio] send stopped: frames " + std::to_string(sent) + dropText(setup_.dropper));
    audio_.reset();
    output_.reset();
    channel_.reset();
    socket_.reset();
    source_.reset();
}

// ---- VoiceReceiver ----

VoiceReceiver::VoiceReceiver(Setup setup, LineSink& out)
    : setup_(std::move(setup)), out_(out), file_(setup_.outPath), timeline_(file_),
      audio_(SystemClock::instance(), decoder_, &timeline_) {}

VoiceReceiver::~VoiceReceiver() { stop(); }

bool VoiceReceiver::start() {
    if (setup_.dropper && setup_.dropper->enabled()) {
        socket_ = std::make_unique<LossyMediaSocket>(*setup_.dropper);
        channel_ = std::make_unique<TvelRecvUDP>(SystemClock::instance(), setup_.registrationKey, socket_->sender());
        if (!socket_->open([this](uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
                feed(addr, port, data, len);
            })) {
            out_.line("[error] recv-audio: no media socket");
            // Marks the receiver as over, so that the owner sees stopped() and a later stop()
            // prints no summary.
            stopped_ = true;
            return false;
        }
    } else {
        channel_ = std::make_unique<TvelRecvUDP>(SystemClock::instance(), setup_.registrationKey);
    }
    audio_.start(false);
    if (!audio_.receive().audioActive()) {
        out_.line("[error] recv-audio: cannot write " + setup_.outPath);
        audio_.stop();
        stopped_ = true;
        return false;
    }
    // Set before the channel starts, so that the first packet already finds its handler.
    channel_->OnAVPack = [this](TvelRecvUDP&, uint8_t channel, const uint8_t* pack, size_t size) {
        onPack(channel, pack, size);
    };
    out_.line("[audio] recv registering with directory " + endpoint(setup_.directoryAddr, setup_.directoryPort) +
              " for user " + std::to_string(setup_.userId));
    {
        vel::MutexLock l(feedLock_);
        channel_->Start(setup_.userId, false, setup_.session, true, false, setup_.directoryPort,
                        setup_.directoryAddr);
    }
    // Both steps are due at once, so the first step() call runs the channel timer and the release.
    started_ = nextTimer_ = nextTick_ = lastTickAt_ = realMs();
    return true;
}

// Runs on the lossy socket's thread and sorts datagrams by sender: the exact directory address and
// port go to the directory part, the rest to the media part. The port is compared too, so a relay
// on the directory's own machine is told apart.
void VoiceReceiver::feed(uint32_t addr, uint16_t port, const uint8_t* data, size_t len) {
    vel::MutexLock l(feedLock_);
    TRecvClient* c = channel_ ? channel_->client() : nullptr;
    if (!c) return;
    if (addr == setup_.directoryAddr && port == setup_.directoryPort)
        c->directory().handleDatagram(addr, port, data, len);
    else
        c->media().handleDatagram(addr, port, data, len);
}

void VoiceReceiver::onPack(uint8_t channel, const uint8_t* pack, size_t size) {
    if (channel != kAudioStreamKind) return;
    const std::span<const uint8_t> frame(pack, size);
    const auto f = parseAudioFrame(frame);
    // Returns before anything is counted, so these frames leave no trace in the packet count and
    // show up only as lost.
    if (f && setup_.dropFrom >= 0 && f->seq >= setup_.dropFrom) return; // never reached us
    // Held across the cache calls as well, because the size comparison below would be wrong if
    // release() took a frame out in between.
    vel::MutexLock l(lock_);
    ++packets_;
    if (!f) {
        ++refused_;
        return;
    }
    const uint32_t now = realMs();
    const size_t before = audio_.cache().size();
    audio_.addFrame(frame);
    const bool queued = audio_.cache().size() > before;
    // Only a frame the cache accepted can become the origin for ticks, arrival times and sequence
    // numbers; until then packets are merely counted.
    if (!anchored_ && queued) {
        anchored_ = true;
        firstTick_ = f->tick;
        firstArrival_ = now;
        firstSeq_ = highestSeq_ = f->seq;
        highestTick_ = f->tick;
    }
    if (!anchored_) return;
    // Whatever the cache took is released in tick order, so it is on our list too, even a
    // frame from before the first one.
    if (queued) queued_[static_cast<int32_t>(f->tick - firstTick_)] = Queued{f->seq, f->tick, now};
    const int64_t index = int64_t(f->seq) - firstSeq_;
    // With firstSeq_ 5, frame 4 goes to early_[0] and frame 3 to early_[1]. These frames stay out
    // of unique_; stop() adds them if the stream turns out to have begun before them.
    if (index < 0 && f->seq >= 0 && -index <= FrameTimelineSink::kMaxGapFrames) {
        // From before the first frame: a repeat too late to play. It did arrive.
        const size_t back = size_t(-index - 1);
        if (back >= early_.size()) early_.resize(back + 1, false);
        if (early_[back]) ++duplicates_;
        else early_[back] = true, ++repaired_;
        return;
    }
    // Also bounds the memory: one foreign number cannot make seen_ grow past about a million bits,
    // which is over 27 hours at 10 frames a second.
    if (index < 0 || index > 1000000) {
        ++refused_; // a different stream
        return;
    }
    // Arrivals 10, 12, 11, 11 give three unique frames, one repaired and one duplicate.
    if (size_t(index) >= seen_.size()) seen_.resize(size_t(index) + 1, false);
    if (seen_[size_t(index)]) {
        ++duplicates_;
    } else {
        seen_[size_t(index)] = true;
        ++unique_;
        if (f->seq < highestSeq_) ++repaired_; // filled a gap after later frames came
        if (f->seq > highestSeq_) highestSeq_ = f->seq, highestTick_ = f->tick;
    }
}

// Lets the cache play at most what is due, then books the released frame: it names the frame to
// the timeline and compares its time with the schedule.
void VoiceReceiver::release(uint32_t now) {
    vel::MutexLock l(lock_);
    // A release is noticed by the cache getting smaller. One entry of queued_ is taken for it, so
    // the two stay in step only while a tick releases no more than one frame.
    const size_t before = audio_.cache().size();
    audio_.onTick();
    if (audio_.cache().size() >= before || queued_.empty()) return;
    // The cache releases its head: the earliest tick queued.
    const Queued q = queued_.begin()->second;
    queued_.erase(queued_.begin());
    const FrameTimelineSink::Placed placed = timeline_.commit(q.seq);
    if (placed == FrameTimelineSink::Placed::Late) ++late_;
    else ++played_;
    // First arrival 5000, first tick 200, this tick 500 and a delay of 1000 make it due at 6300;
    // released at 6308 it is 8 ms behind.
    const int32_t due = static_cast<int32_t>(firstArrival_ + (q.tick - firstTick_) + uint32_t(audio_.maxCacheTick()));
    const int32_t lateness = static_cast<int32_t>(now - uint32_t(due));
    // A frame that came in after its time is counted apart, so that maxLateness_ shows the delay
    // of this loop and not that of the network.
    if (static_cast<int32_t>(q.arrival - uint32_t(due)) > 0) {
        ++arrivedLate_;
    } else {
        ++onSchedule_;
        if (lateness > maxLateness_) maxLateness_ = lateness;
    }
    if (!firstPlayed_) {
        firstPlayed_ = true;
        // Measured from the arrival of the frame that played, not of the first one received.
        out_.line("[audio] first frame played " + std::to_string(tickDiff(now, q.arrival)) +
                  " ms after its arrival (playout delay " + std::to_string(audio_.maxCacheTick()) +
                  " ms; previous release step at " + std::to_string(int32_t(lastTickAt_ - q.arrival)) +
                  " ms)");
        // Sender and receiver on one machine share the steady clock: the frame's stamp (the
        // end of its 100 ms of capture) to the start of its playing.
        out_.line("[audio] first frame played " + std::to_string(int32_t(now - q.tick)) +
                  " ms after its sender stamped it");
        // A frame with an earlier stamp can arrive during the playout delay and is then released
        // ahead of the first one received.
        if (q.seq != firstSeq_)
            out_.line("[audio] first frame played is seq " + std::to_string(q.seq) + ", not the first received seq " +
                      std::to_string(firstSeq_));
    }
}

void VoiceReceiver::step(uint32_t now) {
    if (stopped_ || !channel_) return;
    if (reached(now, nextTimer_)) {
        nextTimer_ = now + kChannelStepMs;
        channel_->onTimer();
    }
    if (TRecvClient* c = channel_->client()) {
        const int state = c->state();
        if (state != lastState_) {
            lastState_ = state;
            std::string text = std::string("[audio] recv ") + stateName(state);
            if (state == TRecvClient::kRegistered) {
                text += " at relay " + endpoint(c->relayAddress(), c->relayPort());
                vel::MutexLock l(lock_);
                // Only the first registration counts: streamStart() needs the time from which
                // frames could reach us, and a later one must not move it.
                if (!registeredSeen_) registeredSeen_ = true, registeredAt_ = now;
            }
            out_.line(text);
        }
    }
    if (reached(now, nextTick_)) {
        // A late loop catches up by whole steps, at most a second of them.
        if (tickDiff(now, nextTick_) > 1000) nextTick_ = now;
        // Advances from the planned time and not from now, so after a short stall the following
        // calls each find a release due until the plan has caught up. One call makes one release
        // at most.
        nextTick_ += kReleaseStepMs;
        release(now);
        lastTickAt_ = now;
    }
    uint32_t firstArrival = 0;
    bool anchored;
    int32_t firstSeq;
    {
        // Copied out under the lock, since the socket thread writes these.
        vel::MutexLock l(lock_);
        anchored = anchored_;
        firstArrival = firstArrival_;
        firstSeq = firstSeq_;
    }
    if (anchored && !firstReported_) {
        firstReported_ = true;
        out_.line("[audio] first frame received seq " + std::to_string(firstSeq) + " (stream sample offset " +
                  std::to_string(FrameTimelineSink::frameStart(firstSeq)) + ")");
    }
    if (setup_.seconds) {
        // With seconds at 10, a start at 0 and a first frame at 4000, the stop comes at 14000.
        // Without any frame it comes at 10000, so a silent stream ends too.
        const uint32_t from = anchored ? firstArrival : started_;
        if (tickDiff(now, from) >= setup_.seconds * 1000u) stop();
    }
}

void VoiceReceiver::stop() {
    if (stopped_ || !channel_) return;
    stopped_ = true;
    // Taken before the teardown, so that the time it needs is not counted as more stream.
    const uint32_t end = realMs(); // the end of the stream for us
    {
        // The unsubscription still leaves through the socket; nothing is fed afterwards.
        vel::MutexLock l(feedLock_);
        channel_->Stop();
    }
    // After feedLock_ is released: closing joins the socket thread, which may be waiting for that
    // lock in feed().
    if (socket_) socket_->close();
    // Comes before the summary, which reports the file's final sample count.
    audio_.stop(); // frees what is still queued; completes the file
    uint64_t lost = 0, expected = 0, lostAtStart = 0, lostAtEnd = 0, unique = 0;
    std::string text, endText;
    {
        vel::MutexLock l(lock_);
        const int32_t start = anchored_ ? streamStart() : 0;
        unique = unique_;
        // Adds early frames only from the stream's start on. With firstSeq_ 3, start 0 and frames
        // 2 and 0 in early_, two are added and frame 1 remains as the one lost at the start.
        for (size_t back = 0; back < early_.size() && int64_t(firstSeq_) - 1 - int64_t(back) >= start; ++back)
            unique += early_[back];
        if (setup_.frames >= 0) {
            lostAtEnd = uint64_t(StreamEnd::framesAfter(anchored_ ? highestSeq_ : -1, setup_.frames));
        } else if (anchored_) {
            // The last frame received was due where its stamp puts it on the first frame's timeline.
            lostAtEnd = uint64_t(StreamEnd::framesDueBefore(firstArrival_ + (highestTick_ - firstTick_), end));
        }
        // From frame 0 to 99 with 4 more lost at the end, 104 are expected; with 98 received, 6
        // are lost. The frames counted in unique all lie between start and highestSeq_, so the
        // subtraction does not go below zero.
        expected = (anchored_ ? uint64_t(int64_t(highestSeq_) - start + 1) : 0) + lostAtEnd;
        lost = expected - unique;
        lostAtStart = anchored_ ? uint64_t(firstSeq_ - start) - (unique - unique_) : 0;
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "[audio] recv stopped: packets %llu, frames %llu of %llu (seq %d..%d), repaired %llu, "
                      "duplicates %llu, lost %llu (%llu before the first frame received), played %llu, late %llu, "
                      "unplayed %zu; on schedule %llu "
                      "(max %d ms behind), arrived after their time %llu; wav %llu samples (%llu of silence)",
                      (unsigned long long)packets_, (unsigned long long)unique, (unsigned long long)expected,
                      anchored_ ? streamStart() : 0, highestSeq_, (unsigned long long)repaired_,
                      (unsigned long long)duplicates_, (unsigned long long)lost, (unsigned long long)lostAtStart,
                      (unsigned long long)played_, (unsigned long long)late_,
                      queued_.size(), (unsigned long long)onSchedule_, maxLateness_,
                      (unsigned long long)arrivedLate_, (unsigned long long)file_.samplesWritten(),
                      (unsigned long long)timeline_.silenceSamples());
        // New fields go after everything else on the line, so that readers of the old ones keep working.
        endText = "; lost at the end " + std::to_string(lostAtEnd) +
                  (setup_.frames >= 0 ? " (by the sender's count)" : " (by the timeline)");
        text = buf;
        // The numbers that never came, so that a run can be compared with another.
        std::string missing;
        // The next three loops share this limit of ten and go in sequence order: before the first
        // frame, between the first and the highest, and after the highest.
        int listed = 0;
        for (int32_t seq = anchored_ ? streamStart() : 0; seq < firstSeq_ && listed < 10; ++seq) {
            const size_t back = size_t(firstSeq_ - 1 - seq);
            if (back < early_.size() && early_[back]) continue;
            if (listed++) missing += ',';
            missing += std::to_string(seq);
        }
        for (size_t i = 0; i < seen_.size() && listed < 10; ++i) {
            if (seen_[i]) continue;
            if (listed++) missing += ',';
            missing += std::to_string(int64_t(firstSeq_) + int64_t(i));
        }
        for (uint64_t i = 0; i < lostAtEnd && listed < 10; ++i) {
            if (listed++) missing += ',';
            missing += std::to_string(int64_t(highestSeq_) + 1 + int64_t(i));
        }
        // The dots show that more were lost than the ten listed.
        if (listed) text += "; missing seq " + missing + (lost > uint64_t(listed) ? ",..." : "");
        // Cleared only now, because its size went into the line above as the unplayed count.
        queued_.clear();
    }
    out_.line(text + dropText(setup_.dropper) + endText);
    if (file_.failed()) out_.line("[error] recv-audio: writing " + setup_.outPath + " failed");
}

int32_t VoiceReceiver::streamStart() const {
    // Without a registration time there is nothing to reckon from. The upper limit also keeps a
    // stream joined late from being charged with thousands of lost frames.
    if (!registeredSeen_ || firstSeq_ <= 0 || firstSeq_ > FrameTimelineSink::kMaxGapFrames) return firstSeq_;
    constexpr int64_t kFrameMs = 100, kSlackMs = 200;
    const int64_t subscribedFor = int32_t(firstArrival_ - registeredAt_);
    // First frame 12 stands for 1200 ms: subscribed for 1100 ms, with 200 of slack, the stream
    // counts from 0; subscribed for only 500 ms, it counts from 12.
    return int64_t(firstSeq_) * kFrameMs <= subscribedFor + kSlackMs ? 0 : firstSeq_;
}

// ---- codec round trip ----

int codecRoundtrip(const std::string& inPath, const std::string& outPath) {
    WavFileSource::Options o;
    // Without pacing the clip need not take its playing time to encode.
    o.timing.paced = false;
    WavFileSource source(inPath, o);
    if (!source.present()) {
        std::fprintf(stderr, "roombot: %s: %s\n", inPath.c_str(), source.error().c_str());
        return 1;
    }
    struct Collector final : MediaPayloadSender {
        // Frames are added from the source's side while this thread waits, hence the lock.
        vel::Mutex lock;
        std::vector<std::vector<uint8_t>> frames VEL_GUARDED_BY(lock);
        void sendPayload(uint8_t, std::span<const uint8_t> payload) override {
            vel::MutexLock l(lock);
            frames.emplace_back(payload.begin(), payload.end());
        }
    } collector;
    ImcVoiceBlockEncoder encoder;
    {
        TvelAudioSend send(SystemClock::instance(), source, encoder, &collector);
        // Waits for the whole clip to be read, for at most five minutes, before the last partial
        // frame is flushed.
        if (send.start() != 0 || !source.waitFinished(std::chrono::minutes(5))) {
            std::fprintf(stderr, "roombot: %s: encoding failed\n", inPath.c_str());
            return 1;
        }
        send.sender().finishInput(); // the last partial 100 ms, padded with silence
        send.stop();
    }
    WavFileSink file(outPath);
    FrameTimelineSink timeline(file);
    ImcVoiceBlockDecoder decoder;
    TAudioReceive receive(decoder, &timeline, nullptr);
    receive.setFormat(kLiveCodecFormatText);
    receive.setPlayEnabled(true);
    if (receive.open() != 0) {
        std::fprintf(stderr, "roombot: cannot write %s\n", outPath.c_str());
        return 1;
    }
    std::vector<std::vector<uint8_t>> frames; // the sender has stopped: nothing is added now
    {
        vel::MutexLock l(collector.lock);
        frames = std::move(collector.frames);
    }
    for (const auto& frame : frames) {
        receive.play(frame);
        // Must follow play(), which hands the frame's samples to the timeline; commit() then gives
        // them their number and writes them out.
        if (auto f = parseAudioFrame(frame)) timeline.commit(f->seq);
    }
    // Closed before the sample count and the failure state are read, so both describe the finished
    // file.
    receive.close();
    std::printf("[audio] roundtrip: frames %zu, wav %llu samples\n", frames.size(),
                static_cast<unsigned long long>(file.samplesWritten()));
    return file.failed() ? 1 : 0;
}

} // namespace vel::bot
