#pragma once
// TvelAVRecv: the picture area of one microphone panel. While active it subscribes through
// the media receive channel to the member's audio and video, plays the audio through its
// TvelAudioRecv, hands video fragments to the video pipe and paints the pictures it gets,
// with the spectrum of what it plays drawn over them. For the member's own microphone it
// opens no subscription: the send side feeds it the camera frames and the capture spectrum.
//
// Threads: fragments and audio frames arrive on the channel's socket thread; showFrame may
// be called from any thread (the camera's capture thread for the own panel) and keeps only
// the latest frame not yet drawn; everything else runs on the widget's thread.
#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "media/audio_io.h"
#include "media/release_thread.h"
#include "media/video_port.h"

namespace vel {

class AudioSpectrum;
class TvelAudioRecv;
class TvelRecvUDP;
class ImcVoiceBlockDecoder;

class TvelAVRecv : public QWidget, public VideoFrameSink {
    Q_OBJECT
public:
    // The playback device plays what the view receives; null plays nothing (the spectrum
    // is still drawn). The default opens the system's default output when there is one.
    struct Devices {
        Clock* clock = nullptr;                          // null: the system clock
        std::unique_ptr<AudioPlaybackDevice> playback;   // see useSystemPlayback
        bool useSystemPlayback = true;                   // playback null: open the default output
        std::string registrationKey;                     // empty: the built-in media key
    };

    explicit TvelAVRecv(QWidget* parent = nullptr);
    TvelAVRecv(Devices devices, QWidget* parent);
    ~TvelAVRecv() override;

    // Subscribes to the owner's stream (unless it is one's own microphone) and becomes active.
    void Start(int32_t ownerId, bool ownMicrophone, int32_t session, uint16_t relayPort, uint32_t relayAddress);
    // Forgets the stream, clears the picture, stops receiving and playing.
    void Stop();
    // Video off stops the subscription and the picture and pauses the sound; on restarts them.
    void VideoOff();
    void VideoOn();
    void AudioOff();
    void AudioOn();

    bool Active() const { return active_; }
    bool videoOn() const { return videoOn_; }
    bool audioOn() const;
    int32_t ownerId() const { return ownerId_; }
    bool ownMicrophone() const { return own_; }

    // The picture shown while there is no video: stored; loaded now when inactive.
    void setDefaultImage(const QString& path);
    QString DefaultImage() const { return defaultImagePath_; }

    // The video pipeline plugged in by the video side (cache, combiner, decoder). Without
    // one, fragments are dropped and the view keeps its default picture and spectrum.
    void setVideoPipe(std::unique_ptr<VideoReceivePipe> pipe);

    // Any thread: one bottom-up RGB24 frame (rows of width * 3 bytes). A frame that arrives
    // while the previous one still waits to be drawn replaces it.
    void showFrame(const uint8_t* rgb24BottomUp, int width, int height) override;

    // The spectrum of what the view plays; the send side feeds the own panel's through it.
    AudioSpectrum& spectrumPipe();
    TvelAudioRecv& audio();
    // The receive channel (tests and the room window's checks); null-safe accessors.
    bool receiving() const;
    TvelRecvUDP& channel();

    // What is on screen: the last frame scaled to the view, or the default picture.
    const QImage& viewImage() const { return view_; }
    // Frames drawn and frames replaced before they were drawn, since construction.
    uint64_t framesShown() const { return framesShown_; }
    uint64_t framesReplaced() const;

    // Bars of the spectrum as last drawn (empty when none was drawn).
    int spectrumBarsDrawn() const { return barsDrawn_; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void init(Devices devices);
    void onAVPack(uint8_t channel, const uint8_t* pack, size_t size);
    void startChannel();
    void clearPicture();
    void drawPending();
    void rescale();
    void onAudioTimer();
    void onVideoTimer();
    void updateVideoTimer();

    Clock* clock_ = nullptr;
    std::unique_ptr<AudioPlaybackDevice> playback_;
    std::unique_ptr<ImcVoiceBlockDecoder> decoder_;
    std::unique_ptr<TvelAudioRecv> audio_;
    std::unique_ptr<TvelRecvUDP> channel_;

    // The stream of the current subscription.
    int32_t ownerId_ = 0;
    bool own_ = false;
    int32_t session_ = 0;
    uint16_t relayPort_ = 0;
    uint32_t relayAddress_ = 0;
    bool active_ = false;
    bool videoOn_ = true;

    QString defaultImagePath_;
    QImage source_;    // the last frame, top-down
    QImage view_;      // what is painted, the view's size (or the default picture)
    bool showingDefault_ = true;

    // The latest frame not yet drawn (any thread -> widget thread).
    mutable std::mutex frameLock_;
    std::vector<uint8_t> pending_;
    int pendingW_ = 0, pendingH_ = 0;
    bool pendingSet_ = false;
    bool drawQueued_ = false;
    uint64_t replaced_ = 0;
    uint64_t framesShown_ = 0;

    // The video pipe, read on the socket thread.
    std::mutex pipeLock_;
    std::unique_ptr<VideoReceivePipe> pipe_;

    QTimer audioTimer_;   // 10 ms: spectrum, channel step, audio release without releaser_
    StepThread releaser_; // 10 ms on the system clock: audio release off the GUI thread
    QTimer videoTimer_;   // 3 ms: the pipe's release step
    int channelStep_ = 0;
    uint32_t lastSpectrumPaint_ = 0;
    int barsDrawn_ = 0;
};

} // namespace vel
