#pragma once
// Shared pieces of the GUI tests: a private application folder laid from data/, the demo
// community server on the tests' own loopback address, and a clock the tests can move on.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/identity.h"

namespace vel::test {

inline constexpr const char* kServerAddress = "127.71.4.1";
inline uint32_t serverAddress() { return ipv4(127, 71, 4, 1); }

// The system clock plus an offset the test moves on (instead of waiting out a 2 s rule).
class ShiftClock final : public Clock {
public:
    uint32_t tickMs() const override { return (frozen_ ? *frozen_ : SystemClock::instance().tickMs()) + shift_; }
    void advance(uint32_t ms) { shift_ += ms; }
    // Stops the clock where it is: only advance() moves it then (for a rule that a loaded
    // machine would otherwise outrun).
    void freeze() { frozen_ = SystemClock::instance().tickMs(); }

private:
    uint32_t shift_ = 0;
    std::optional<uint32_t> frozen_;
};

inline void copyTree(const QString& from, const QString& to) {
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (file.endsWith(QLatin1String(".sql"))) continue;
        const QString target = to + QLatin1Char('/') + QDir(from).relativeFilePath(file);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        QFile::copy(file, target);
    }
}

// A fresh application folder: data/ as shipped plus the pictures the build drew.
class AppDir {
public:
    AppDir() {
        copyTree(QStringLiteral(ROOM_SOURCE_DIR "/data"), dir_.path());
        copyTree(QStringLiteral(ROOM_APP_DIR "/Picture"), dir_.path() + QStringLiteral("/Picture"));
    }
    std::string path() const { return dir_.path().toStdString() + "/"; }
    QString qpath() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
};

// communityd with the demo site and a temporary database; stopped with the object.
class DemoServer {
public:
    explicit DemoServer(const char* address = kServerAddress) : address_(address) {}
    // The server process (to stop and continue it).
    qint64 pid() const { return proc_.processId(); }
    bool start() {
        proc_.setProcessChannelMode(QProcess::SeparateChannels);
        proc_.start(QStringLiteral(ROOM_COMMUNITYD),
                    {QStringLiteral("--address"), QString::fromLatin1(address_), QStringLiteral("--db"),
                     db_.path() + QStringLiteral("/site.db"), QStringLiteral("--seed"),
                     QStringLiteral(ROOM_SOURCE_DIR "/data/demo-site.sql"), QStringLiteral("--http-port"),
                     QStringLiteral("8080")});
        if (!proc_.waitForStarted(5000)) return false;
        QByteArray err;
        for (int i = 0; i < 100 && !err.contains("communityd: serving"); ++i) {
            proc_.waitForReadyRead(100);
            err += proc_.readAllStandardError();
            if (proc_.state() != QProcess::Running) break;
        }
        if (!err.contains("communityd: serving")) qWarning("communityd: %s", err.constData());
        return err.contains("communityd: serving");
    }
    ~DemoServer() {
        if (proc_.state() == QProcess::Running) {
            proc_.terminate();
            if (!proc_.waitForFinished(5000)) proc_.kill();
            proc_.waitForFinished(2000);
        }
    }

private:
    const char* address_;
    QTemporaryDir db_;
    QProcess proc_;
};

} // namespace vel::test
