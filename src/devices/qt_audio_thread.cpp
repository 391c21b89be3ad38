#include "devices/qt_audio_thread.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>
#include <mutex>

namespace vel {

void ensureQtCoreApplication() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "room";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the process on purpose (see the header).
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

struct QtAudioThread::Impl {
    QThread thread;
    QObject* context = nullptr; // lives on the thread; target of the queued calls
};

QtAudioThread::QtAudioThread() : impl_(new Impl) {
    ensureQtCoreApplication();
    impl_->thread.setObjectName(QStringLiteral("room-audio"));
    impl_->context = new QObject;
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
}

QtAudioThread::~QtAudioThread() {
    impl_->thread.quit();
    impl_->thread.wait();
    delete impl_->context; // its thread has finished, so it may go from here
    delete impl_;
}

QtAudioThread& QtAudioThread::instance() {
    static QtAudioThread audioThread;
    return audioThread;
}

bool QtAudioThread::isCurrent() const { return QThread::currentThread() == &impl_->thread; }

QThread* QtAudioThread::thread() const { return &impl_->thread; }

void QtAudioThread::run(const std::function<void()>& fn) {
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(impl_->context, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

void QtAudioThread::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(impl_->context, std::move(fn), Qt::QueuedConnection);
}

} // namespace vel
