#pragma once
// The thread that owns every Qt audio object of the process. Qt Multimedia objects must live
// on a thread that runs a Qt event loop; the client's logic and roombot never run one for
// audio, so the devices create, drive and delete their Qt objects here and talk to the rest
// of the program only through plain calls and locks.
#include <functional>

class QThread;

namespace vel {

// Makes sure a QCoreApplication exists: Qt's event loops (and so the audio thread) refuse to
// run without one. When the program already has one (roomclient's QApplication) nothing
// happens. Otherwise a QCoreApplication is created and kept for the rest of the process (it is
// never destroyed, so no static destructor races Qt's own shutdown). Call it early on the
// main thread of a headless program (roombot); the audio devices call it themselves when
// first used, which works too but makes the calling thread Qt's main thread.
void ensureQtCoreApplication();

// The process-wide audio thread, started on first use and stopped at process exit.
class QtAudioThread {
public:
    static QtAudioThread& instance();

    // Runs fn on the audio thread and waits for it; runs it at once when already there.
    void run(const std::function<void()>& fn);
    // Queues fn to run later on the audio thread and returns at once.
    void post(std::function<void()> fn);
    bool isCurrent() const;
    QThread* thread() const;

    ~QtAudioThread();
    QtAudioThread(const QtAudioThread&) = delete;
    QtAudioThread& operator=(const QtAudioThread&) = delete;

private:
    QtAudioThread();
    struct Impl;
    Impl* impl_;
};

} // namespace vel
