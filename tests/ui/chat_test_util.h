#pragma once
// Helpers of the chat GUI tests: waiting for a web view's document and reading it back.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QVariant>
#include <QWidget>

#include <functional>

#include "ui/chat/web_view.h"

namespace vel::test {

// Pumps the event loop until done() or the time limit; true when done.
inline bool waitFor(const std::function<bool()>& done, int limitMs = 15000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Runs a script in the view's world (after everything queued) and waits for its result.
inline QVariant eval(TqlmWebBrowser& view, const QString& js, bool* ok = nullptr) {
    bool got = false;
    QVariant result;
    view.runScript(js, [&](const QVariant& v) {
        result = v;
        got = true;
    });
    const bool done = waitFor([&] { return got; });
    if (ok) *ok = done;
    return result;
}

inline bool waitReady(TqlmWebBrowser& view) {
    return waitFor([&] { return view.isDocumentReady(); });
}

// The text of the body (innerText).
inline QString bodyText(TqlmWebBrowser& view) { return eval(view, "document.body.innerText").toString(); }

// Waits until the body's text contains `needle`.
inline bool waitText(TqlmWebBrowser& view, const QString& needle, int limitMs = 15000) {
    return waitFor([&] { return bodyText(view).contains(needle); }, limitMs);
}

} // namespace vel::test
