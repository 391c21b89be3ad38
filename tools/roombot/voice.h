#pragma once
// roombot's live voice: the member's own stream to the media relay (send-audio) and one
// member's stream from the relay into a WAV file (recv-audio), on the client's media
// channels and audio pipeline. Everything runs from the bot's main loop: step() drives the
// channels' timers (every 20 ms) and the jitter buffer's release (every 10 ms); what a
// person would notice becomes "[audio] ..." lines.
//
//   sender:   ToneSource | WavFileSource -> TvelAudioSend (IMC, 100 ms frames)
//             -> TvelSendUDP::Send(2, ...) once the relay accepted the registration
//   receiver: TvelRecvUDP (audio only) -> TvelAudioRecv (1000 ms playout) -> IMC decoder
//             -> FrameTimelineSink -> WavFileSink
//
// Loss injection (tests): with a MediaDropper a seeded share of the media packets this bot
// sends and receives is dropped. The channels then run detached, on one socket of ours that
// does the dropping; everything else (numbering, rings, repeat requests, jitter buffer) is
// the client's own code.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bot.h"
#include "devices/paced_source.h"
#include "devices/wav_file.h"
#include "media/audio_io.h"
#include "media/audio_recv.h"
#include "media/audio_send.h"
#include "media/imc_stream.h"
#include "net/udp_socket.h"
#include "net/vel_recv_udp.h"
#include "net/vel_send_udp.h"
#include "core/thread_safety.h"

namespace vel::bot {

inline constexpr uint16_t kDefaultRelayDirectoryPort = 8500;
inline constexpr uint16_t kDefaultMediaRelayPort = 8600;

// A seeded share of media datagrams to lose. The verdict on a packet depends only on the
// seed, the direction, its channel and sequence number and how often that packet has passed
// this way before (a repeat gets a fresh verdict), never on the order in which packets of
// different numbers meet the dropper: a run loses the same packets however the threads
// interleave. Any thread.
class MediaDropper {
public:
    enum Direction : uint8_t { kOutgoing = 0, kIncoming = 1 };

    MediaDropper(double percent, uint64_t seed);
    bool enabled() const { return share_ > 0; }
    double percent() const { return share_ * 100; }
    // Decides for one media packet; true: drop it.
    bool drop(Direction dir, uint8_t channel, uint32_t sequence);
    uint64_t seen() const { return seen_; }
    uint64_t dropped() const { return dropped_; }

private:
    // How often each recent packet has passed, by (direction, channel, sequence) hashed
    // into a fixed table; an entry taken over by another packet starts counting anew.
    struct Passes {
        uint64_t key = ~uint64_t(0);
        uint32_t count = 0;
    };
    static constexpr size_t kTable = 8192;

    vel::Mutex lock_;
    const uint64_t seed_;
    const double share_;
    std::vector<Passes> passes_ VEL_GUARDED_BY(lock_);
    std::atomic<uint64_t> seen_{0}, dropped_{0};
};

// One UDP socket that carries a detached media channel's datagrams and loses media packets
// (0xF1234567) both ways through the dropper. Registrations, subscriptions and repeat
// requests pass untouched.
class LossyMediaSocket {
public:
    using Route = std::function<void(uint32_t addr, uint16_t port, const uint8_t* data, size_t len)>;

    explicit LossyMediaSocket(MediaDropper& dropper) : dropper_(dropper) {}
    ~LossyMediaSocket() { close(); }
    LossyMediaSocket(const LossyMediaSocket&) = delete;
    LossyMediaSocket& operator=(const LossyMediaSocket&) = delete;

    // Opens on an ephemeral port; received datagrams that survive go to `route` on the
    // socket's thread. False when the socket cannot be opened.
    bool open(Route route);
    // Joins the receive thread: never from inside the route.
    void close();
    // The channel's send function.
    TBufferUDP::SendFunction sender();

private:
    bool lose(MediaDropper::Direction dir, const uint8_t* data, size_t len);

    MediaDropper& dropper_;
    TUDP udp_;
    Route route_;
};

// A playback device laid over another that places each played frame on the sender's frame
// timeline: the owner names the frame (its Seq) after each release, a frame missing from
// the sequence becomes silence of the length it would have had, and a frame played after a
// later one (a late repair) is counted and left out. So the file lines up sample for sample
// with a loss-free decode of the same stream.
class FrameTimelineSink final : public AudioPlaybackDevice {
public:
    enum class Placed { First, InOrder, AfterGap, Late, Empty };
    // 100 ms chunks of 16 kHz PCM encoded in 256-sample blocks: frame k carries the blocks
    // that complete in its chunk, so its decoded PCM starts at this sample of the stream.
    static uint64_t frameStart(int64_t seq);
    // Gaps longer than this are not filled (a restarted or foreign stream).
    static constexpr int64_t kMaxGapFrames = 3000;

    explicit FrameTimelineSink(AudioPlaybackDevice& out) : out_(out) {}

    bool open(const WAVEFORMATEX& format) override { return out_.open(format); }
    void close() override { out_.close(); }
    void writePcm(std::span<const int16_t> samples) override;

    // The PCM written since the last call belongs to frame `seq`.
    Placed commit(int32_t seq);
    std::optional<int32_t> firstSeq() const { return first_; }
    uint64_t silenceSamples() const { return silence_; }
    uint64_t gapFrames() const { return gapFrames_; }

private:
    AudioPlaybackDevice& out_;
    std::vector<int16_t> pending_;
    std::optional<int32_t> first_;
    int32_t next_ = 0;
    uint64_t silence_ = 0;
    uint64_t gapFrames_ = 0;
};

// send-audio: the signed-in member's own stream.
class VoiceSender {
public:
    struct Setup {
        std::string source;      // "tone:HZ" or a WAV file
        uint32_t relayAddr = 0;  // network order
        uint16_t relayPort = kDefaultMediaRelayPort;
        int32_t session = 0;     // the member's media session number
        std::string registrationKey;
        MediaDropper* dropper = nullptr;
    };

    VoiceSender(Setup setup, LineSink& out);
    ~VoiceSender();
    VoiceSender(const VoiceSender&) = delete;
    VoiceSender& operator=(const VoiceSender&) = delete;

    // Opens the source and registers with the relay; capture starts once registered.
    // False (with an "[error]" line) when the source is unusable.
    bool start();
    void step(uint32_t now);
    void stop();

private:
    class RelayOutput;

    Setup setup_;
    LineSink& out_;
    std::unique_ptr<PacedCaptureDevice> source_;
    ImcVoiceBlockEncoder encoder_;
    std::unique_ptr<RelayOutput> output_;
    std::unique_ptr<TvelAudioSend> audio_;
    std::unique_ptr<LossyMediaSocket> socket_;
    std::unique_ptr<TvelSendUDP> channel_;
    vel::Mutex feedLock_; // the socket thread's way into the channel's client
    int lastState_ = -1;
    bool capturing_ = false;
    bool firstReported_ = false;
    bool endReported_ = false;
    uint32_t nextTimer_ = 0;
};

// recv-audio: one member's stream into a WAV file.
class VoiceReceiver {
public:
    struct Setup {
        int32_t userId = 0;       // whose stream
        std::string outPath;
        uint32_t directoryAddr = 0; // network order
        uint16_t directoryPort = kDefaultRelayDirectoryPort;
        int32_t session = 0;      // the viewer's own media session number
        std::string registrationKey;
        uint32_t seconds = 0;     // >0: stop this long after the first frame (or the start)
        int64_t frames = -1;      // >=0: the sender's count of frames (Seq 0 .. frames-1), known to a test
        int64_t dropFrom = -1;    // >=0: every copy of the frames from this Seq on is lost on the way (a test's loss at the end)
        MediaDropper* dropper = nullptr;
    };

    VoiceReceiver(Setup setup, LineSink& out);
    ~VoiceReceiver();
    VoiceReceiver(const VoiceReceiver&) = delete;
    VoiceReceiver& operator=(const VoiceReceiver&) = delete;

    bool start();
    void step(uint32_t now);
    // Stops and prints the summary; the WAV file is complete afterwards. The stop is the end of
    // the stream for this listener (the sender's microphone went down, or we stop hearing):
    // frames due before it and after the last one received count as lost.
    void stop();
    bool stopped() const { return stopped_; }

private:
    struct Queued {
        int32_t seq;
        uint32_t tick;
        uint32_t arrival;
    };
    void onPack(uint8_t channel, const uint8_t* pack, size_t size); // media socket thread
    void feed(uint32_t addr, uint16_t port, const uint8_t* data, size_t len);
    void release(uint32_t now);
    // Under lock_: the Seq the stream began with as far as we can tell. A sender's first
    // frame is Seq 0; when frames 0 .. first-1 were all due after we subscribed (at 10 frames
    // a second, with a little slack), they were sent to us and lost, so the stream counts
    // from 0. Otherwise (we joined later) it counts from the first frame received.
    int32_t streamStart() const VEL_REQUIRES(lock_);

    Setup setup_;
    LineSink& out_;
    WavFileSink file_;
    FrameTimelineSink timeline_;
    ImcVoiceBlockDecoder decoder_;
    TvelAudioRecv audio_;
    std::unique_ptr<LossyMediaSocket> socket_;
    std::unique_ptr<TvelRecvUDP> channel_;
    vel::Mutex feedLock_;

    // Under lock_: the jitter buffer's contents as we saw them go in (by tick offset from
    // the first frame), and the counts.
    vel::Mutex lock_;
    std::map<int32_t, Queued> queued_ VEL_GUARDED_BY(lock_);
    bool anchored_ VEL_GUARDED_BY(lock_) = false;
    uint32_t firstTick_ VEL_GUARDED_BY(lock_) = 0, firstArrival_ VEL_GUARDED_BY(lock_) = 0;
    int32_t firstSeq_ VEL_GUARDED_BY(lock_) = 0, highestSeq_ VEL_GUARDED_BY(lock_) = 0;
    uint32_t highestTick_ VEL_GUARDED_BY(lock_) = 0; // the sender's stamp of highestSeq_
    std::vector<bool> seen_ VEL_GUARDED_BY(lock_); // by Seq - firstSeq_
    std::vector<bool> early_ VEL_GUARDED_BY(lock_); // by firstSeq_ - 1 - Seq: frames before the first that came later
    uint64_t packets_ VEL_GUARDED_BY(lock_) = 0, unique_ VEL_GUARDED_BY(lock_) = 0, repaired_ VEL_GUARDED_BY(lock_) = 0, duplicates_ VEL_GUARDED_BY(lock_) = 0,
             refused_ VEL_GUARDED_BY(lock_) = 0;
    bool registeredSeen_ VEL_GUARDED_BY(lock_) = false;
    uint32_t registeredAt_ VEL_GUARDED_BY(lock_) = 0; // when the relay took our subscription

    // Owner's thread.
    uint32_t started_ = 0, nextTimer_ = 0, nextTick_ = 0, lastTickAt_ = 0;
    int lastState_ = -1;
    bool firstReported_ = false, firstPlayed_ = false, stopped_ = false;
    uint64_t played_ = 0, late_ = 0, onSchedule_ = 0, arrivedLate_ = 0;
    int32_t maxLateness_ = 0;
};

// roombot --codec-roundtrip: the same clip through the sender's framing and encoder and the
// receiver's decoder, without a network; the loss-free reference of a received recording.
// Returns 0, or 1 with a message on stderr.
int codecRoundtrip(const std::string& inPath, const std::string& outPath);

} // namespace vel::bot
