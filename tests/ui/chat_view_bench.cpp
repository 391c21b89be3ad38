// Appending 2000 chat lines to a chat view: lines per second until the document holds them
// all, laid out, and the longest stall of the UI thread (largest gap of a 1 ms heartbeat timer).
//
// Runs, all in one process and on the same lines:
//   batched   TvelWebChat as the room uses it (lines queued, cleaned in C++ in time slices that
//             yield to the event loop, one page call per slice, where one walk checks the
//             client-built lines against the allow-list), all 2000 lines added at once;
//   streamed  the same view with one line per event-loop pass (as lines arrive from the room);
//   batched-purified, streamed-purified
//             the same with every line cleaned by DOMPurify in the page (the design before the
//             page's walk over client-built lines);
//   per-line  the naive form: the same cleaning, one page call per line (the peer);
//   textedit  QTextBrowser::append of the same HTML (the peer outside WebEngine).
//
//   xvfb-run -a build/…/tests/ui/bench_ui_chat_view [lines]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>

#include <cstdio>
#include <functional>

#include "chat/emotion.h"
#include "chat/markup_clean.h"
#include "ui/chat/web_view.h"

using namespace vel;

namespace {

struct Heartbeat {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0, worst = 0;
    Heartbeat() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
    }
    void start() {
        clock.start();
        last = 0;
        worst = 0;
        timer.start();
    }
    double stop() {
        timer.stop();
        worst = std::max(worst, clock.nsecsElapsed() - last);
        return double(worst) / 1e6;
    }
};

void pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs a script in the page and waits for its result (invalid when none came).
QVariant evalNow(TvelWebChat& v, const QString& js) {
    QVariant result;
    bool done = false;
    v.runScript(js, [&](const QVariant& r) {
        result = r;
        done = true;
    });
    pumpUntil([&] { return done; });
    return result;
}

ChatLineView makeLine(int i, const std::string& emotionId) {
    ChatLineView l;
    l.senderId = 10000 + i % 7;
    l.senderName = "成员" + std::to_string(i % 7);
    l.receiverName = "大家";
    l.time = "21:05:07";
    l.html = "第" + std::to_string(i) + "行 今天的歌真好听 <b>加油</b> {" + emotionId + "}";
    l.font = FontSpec{"宋体", 10, 0x0000CC, uint8_t(i % 4)};
    return l;
}

int bodyCount(TvelWebChat& v) {
    // Read after a layout, so the lines count once they are laid out, not only inserted.
    const QVariant n = evalNow(v, "document.body.offsetHeight, document.body.childElementCount");
    return n.isValid() ? n.toInt() : -1;
}

// What the page did: lines walked and lines cleaned by DOMPurify, calls and time inside them.
QString pageCounts(TvelWebChat& v) { return evalNow(v, "JSON.stringify(window.__velCounts)").toString(); }

struct Result {
    double seconds;
    double worstMs;
};

void report(const char* name, int lines, const Result& r, const Result& peer, const char* peerName) {
    std::printf("%-17s %6d lines  %8.0f lines/s  longest UI stall %6.1f ms   (x%.2f the rate of %s)\n", name, lines,
                lines / r.seconds, r.worstMs, peer.seconds / r.seconds, peerName);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const std::string appDir = std::string(ROOM_APP_DIR) + "/";
    const TEmotion& emotions = sharedEmotions(appDir);
    const std::string emotionId = emotions.Groups().empty() ? "" : emotions.Groups()[0].entries[0].id;
    Heartbeat beat;

    auto makeView = [&] {
        auto* v = new TvelWebChat(appDir, &emotions, nullptr);
        v->setCssFile(QString::fromStdString(appDir) + "CSS/Style.css");
        v->setMaxRow(0);
        v->resize(600, 400);
        v->show();
        pumpUntil([&] { return v->isDocumentReady(); });
        bodyCount(*v);
        return v;
    };

    // Warm-up: the first view of the process pays for starting the page's engine (fonts,
    // pictures, compiled scripts); no run below should carry that.
    {
        TvelWebChat* v = makeView();
        for (int i = 0; i < 300; ++i) v->AddChatMsg(makeLine(i, emotionId));
        bodyCount(*v);
        delete v;
    }
    // purified: the page cleans every line with DOMPurify, as before the walk (the page's
    // check of client-built lines swapped for DOMPurify in that view).
    auto purifyAll = [](TvelWebChat* v) { v->runScript("window.__velCheck = window.__velSanitize;"); };
    // batched: all lines at once through the view's queue.
    auto runBatched = [&](const char* name, bool purified) {
        TvelWebChat* v = makeView();
        if (purified) purifyAll(v);
        QElapsedTimer t;
        beat.start();
        t.start();
        for (int i = 0; i < lines; ++i) v->AddChatMsg(makeLine(i, emotionId));
        const int n = bodyCount(*v);
        const Result r{t.nsecsElapsed() / 1e9, beat.stop()};
        if (n != lines) std::fprintf(stderr, "%s: %d lines in the document\n", name, n);
        std::printf("%s: %s\n", name, qPrintable(pageCounts(*v)));
        delete v;
        return r;
    };
    // streamed: one line per pass of the event loop.
    auto runStreamed = [&](const char* name, bool purified) {
        TvelWebChat* v = makeView();
        if (purified) purifyAll(v);
        int i = 0;
        QElapsedTimer t;
        beat.start();
        t.start();
        std::function<void()> next = [&] {
            v->AddChatMsg(makeLine(i, emotionId));
            if (++i < lines) QTimer::singleShot(0, next);
        };
        QTimer::singleShot(0, next);
        pumpUntil([&] { return i >= lines; });
        const int n = bodyCount(*v);
        const Result r{t.nsecsElapsed() / 1e9, beat.stop()};
        if (n != lines) std::fprintf(stderr, "%s: %d lines in the document\n", name, n);
        std::printf("%s: %s\n", name, qPrintable(pageCounts(*v)));
        delete v;
        return r;
    };
    const Result batched = runBatched("batched", false);
    const Result streamed = runStreamed("streamed", false);
    const Result batchedPurified = runBatched("batched-purified", true);
    const Result streamedPurified = runStreamed("streamed-purified", true);
    // Where the page spends its time.
    {
        TvelWebChat* v = makeView();
        // Where the page spends its time: cleaning alone, per line.
        const QString sample = QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromStdString(
            v->builder().BuildChatMsg(makeLine(1, emotionId)))}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        const double perLineMs =
            evalNow(*v, "(function(){var t=performance.now();for(var i=0;i<500;++i)window.__velSanitize(" + sample +
                            ");return (performance.now()-t)/500;})()")
                .toDouble();
        // And in one call for a slice of 400 lines, as the view sends them.
        const double sliceLineMs =
            evalNow(*v, "(function(){var s='';for(var i=0;i<400;++i)s+=" + sample +
                            ";var t=performance.now();for(var k=0;k<5;++k)window.__velSanitize(s);"
                            "return (performance.now()-t)/2000;})()")
                .toDouble();
        // The page's walk over a slice of 400 client-built lines: parse only, parse and walk.
        const QString walk =
            evalNow(*v, "(function(){var s='';for(var i=0;i<400;++i)s+=" + sample +
                            ";var t0=performance.now();for(var k=0;k<5;++k){var t=document.createElement('template');t.innerHTML=s;}"
                            "var t1=performance.now();for(var k=0;k<5;++k)window.__velCheck(s);var t2=performance.now();"
                            "var d=document.createElement('div');document.body.appendChild(d);"
                            "var t3=performance.now();d.appendChild(window.__velCheck(s));d.offsetHeight;var t4=performance.now();"
                            "d.remove();"
                            "return 'parse '+((t1-t0)/2000).toFixed(3)+' ms, parse+walk '+((t2-t1)/2000).toFixed(3)+"
                            "' ms, +insert+layout '+((t4-t3)/400).toFixed(3)+' ms per line';})()")
                .toString();
        std::printf("page walk: %s\n", qPrintable(walk));
        // The client's cleaning of the same line (member text and the line), per line.
        const ChatLineView one = makeLine(1, emotionId);
        MarkupPolicy client;
        client.source = MarkupPolicy::Source::Client;
        QElapsedTimer c;
        c.start();
        size_t sink = 0;
        for (int k = 0; k < 500; ++k) sink += cleanMarkup(v->builder().BuildChatMsg(one), client).html.size();
        const double cleanMs = c.nsecsElapsed() / 1e6 / 500;
        std::printf("page: DOMPurify %.3f ms per line alone, %.3f ms per line in a slice of 400; "
                    "client: line built and cleaned in %.3f ms (%zu)\n",
                    perLineMs, sliceLineMs, cleanMs, sink % 10);
        delete v;
    }
    // per-line: one page call per line, the naive form.
    Result perLine{};
    {
        TvelWebChat* v = makeView();
        MarkupPolicy linePolicy;
        linePolicy.source = MarkupPolicy::Source::Client;
        std::vector<QString> calls;
        for (int i = 0; i < lines; ++i) {
            const QString html = QString::fromStdString(
                cleanMarkup(v->builder().BuildChatMsg(makeLine(i, emotionId)), linePolicy).html);
            calls.push_back("window.__velAppend(false," +
                            QString::fromUtf8(QJsonDocument(QJsonArray{html}).toJson(QJsonDocument::Compact)).mid(1).chopped(1) +
                            ",true);");
        }
        QElapsedTimer t;
        beat.start();
        t.start();
        for (const auto& c : calls) v->runScript(c);
        const int n = bodyCount(*v);
        perLine = {t.nsecsElapsed() / 1e9, beat.stop()};
        if (n != lines) std::fprintf(stderr, "per-line: %d lines in the document\n", n);
        delete v;
    }
    // textedit: QTextBrowser::append (Qt's own rich text).
    Result text{};
    {
        QTextBrowser b;
        b.resize(600, 400);
        b.show();
        ChatLineBuilder builder;
        builder.emotions = &emotions;
        std::vector<QString> html;
        for (int i = 0; i < lines; ++i) html.push_back(QString::fromStdString(builder.BuildChatMsg(makeLine(i, emotionId))));
        QCoreApplication::processEvents();
        QElapsedTimer t;
        beat.start();
        t.start();
        for (const auto& h : html) b.append(h);
        QCoreApplication::processEvents();
        text = {t.nsecsElapsed() / 1e9, beat.stop()};
    }

    std::printf("chat view, %d chat lines with an emotion and a font each\n", lines);
    report("batched", lines, batched, perLine, "per-line");
    report("streamed", lines, streamed, perLine, "per-line");
    report("batched-purified", lines, batchedPurified, perLine, "per-line");
    report("streamed-purified", lines, streamedPurified, perLine, "per-line");
    report("per-line", lines, perLine, perLine, "per-line");
    report("textedit", lines, text, perLine, "per-line");
    std::printf("batched vs QTextBrowser: x%.2f the rate, stall %.1f ms vs %.1f ms\n", text.seconds / batched.seconds,
                batched.worstMs, text.worstMs);
    return 0;
}
