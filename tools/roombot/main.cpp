// roombot: a headless client on the desktop client's session code.
//
//   roombot --server 127.0.0.1 --user 10003 --password pass123 --room 1001 --say hello --wait-ms 2000
//   roombot --server 127.0.0.1 --tourist --room 1005 --script -      (then commands on stdin)
//   roombot --server 127.0.0.1 --script FILE
//
// Options: --server ADDR (repeatable; hall port 23456), --user ID --password PW | --tourist,
// --room ID [--room-password PW], --say TEXT (repeatable), --wait-ms N (after the lines,
// default 1000), --script FILE|-, --fast-clock N (session timers N times faster; pair with
// communityd --clock-scale N), --app-dir DIR (default: a fresh temporary folder, removed at
// exit), --verbose (hall status texts too), --hall-keepalive-ms N (period of the hall's
// keep-alive timer, default 30000), --drop-media PCT (lose that share of the media packets
// sent and received; tests) with --drop-seed N (default 1).
//   roombot --codec-roundtrip IN.wav OUT.wav   the clip through the voice encoder and decoder
//                                              without a network (the loss-free reference)
//
// Script commands, one per line ('#' starts a comment):
//   login ID PW | tourist | register NICK PW        wait for the outcome
//   enter ROOM [PW]                                 waits for the join (paced 2 s apart)
//   say TEXT | whisper ID TEXT | funword ID N | dice | notice TEXT
//   wait MS                                         session milliseconds
//   expect REGEX [TIMEOUT_MS]                       a printed line matches (real ms, default
//                                                   10000); exit 1 on time-out
//   absent REGEX [MS]                               after MS real ms (default 1000) no printed
//                                                   line matches; exit 1 otherwise
//   echo TEXT | leave | quit
//   send-audio (FILE.wav|tone:HZ) [--relay ADDR:PORT]  the member's own voice stream (relay
//                                                   default: the hall server, port 8600)
//   recv-audio USERID OUT.wav [--dir ADDR:PORT] [--seconds N] [--frames N (the sender's count: exact loss at the end)]
//       [--drop-from SEQ (test aid: every frame from SEQ on is lost on the way)]
//                                                   a member's stream into a WAV file
//                                                   (directory default: hall server, 8500);
//                                                   --seconds: stop N s after the first frame
//   stop-audio                                      stops both; the receiver prints its counts
//   send-video (synthetic|FILE.y4m) [--audio tone:HZ] [--relay ADDR:PORT]
//                                                   the member's own camera stream, 320 x 240,
//                                                   with audio on the same channel when given
//   recv-video USERID OUT.y4m|- [--dir ADDR:PORT] [--seconds N] [--quiet]
//                                                   a member's video as shown, into a Y4M file;
//                                                   for the synthetic camera one line per shown
//                                                   frame (number, PSNR; --quiet: summary only)
//   stop-video                                      stops both; the receiver prints its counts
//   mic KIND [FILE.wav|tone:HZ|synthetic|FILE.y4m]  take a microphone (0 release, 1 public,
//                                                   2-5 private, 6 queue); the source is sent
//                                                   once the server grants it (default tone:440;
//                                                   a video source goes with a 440 Hz tone)
//   mic-release | pull ID | add-time ID | queue-move ID MOVE(0 top,1 up,2 down,3 bottom)
//   connect-private ID | close-private ID | accept-private ID | refuse-private ID
//   hear MIC OUT.wav | stop-hear                    write what public microphone MIC (1-3)
//                                                   plays (OUT-2.wav ... for later speakers)
// Exit codes: 0 done, 1 an expectation failed, 2 usage, 3 a command-line step failed.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "bot.h"
#include "mic.h"
#include "voice.h"
#include "core/log.h"

using namespace vel;
using namespace vel::bot;

namespace {

std::atomic<bool> g_stop{false};
void onSignal(int) { g_stop = true; }

// Prints every line at once and keeps them for `expect`.
class Printer final : public LineSink {
public:
    void line(const std::string& text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        lines_.push_back({text, false});
        if (lines_.size() > kKeep) lines_.pop_front();
    }
    // Marks and returns true for the first unused line that matches.
    bool take(const std::regex& re) {
        for (auto& l : lines_)
            if (!l.used && std::regex_search(l.text, re)) return l.used = true;
        return false;
    }
    bool any(const std::regex& re) const {
        for (const auto& l : lines_)
            if (std::regex_search(l.text, re)) return true;
        return false;
    }

private:
    static constexpr size_t kKeep = 200000;
    struct Line {
        std::string text;
        bool used;
    };
    std::deque<Line> lines_;
};

// Lines of a script from a file or stdin, read on their own thread.
class ScriptSource {
public:
    void addLine(std::string line) {
        {
            vel::MutexLock l(lock_);
            lines_.push_back(std::move(line));
        }
        CommandLink::wakeWaiters(); // the main loop may be waiting for input
    }
    void readAll(std::istream& in) {
        std::string line;
        while (std::getline(in, line)) addLine(line);
        finish();
    }
    void readStdinAsync() {
        std::thread([this] {
            std::string line;
            while (std::getline(std::cin, line)) addLine(line);
            finish();
        }).detach();
    }
    void finish() {
        done_ = true;
        CommandLink::wakeWaiters();
    }
    std::optional<std::string> next() {
        vel::MutexLock l(lock_);
        if (lines_.empty()) return std::nullopt;
        std::string s = std::move(lines_.front());
        lines_.pop_front();
        return s;
    }
    bool exhausted() {
        vel::MutexLock l(lock_);
        return done_ && lines_.empty();
    }

private:
    vel::Mutex lock_;
    std::deque<std::string> lines_ VEL_GUARDED_BY(lock_);
    std::atomic<bool> done_{false};
};

uint32_t realMs() { return SystemClock::instance().tickMs(); }

std::string firstWord(std::string& rest) {
    size_t b = rest.find_first_not_of(" \t");
    if (b == std::string::npos) {
        rest.clear();
        return {};
    }
    size_t e = rest.find_first_of(" \t", b);
    std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
    rest = e == std::string::npos ? std::string() : rest.substr(e);
    size_t t = rest.find_first_not_of(" \t");
    rest = t == std::string::npos ? std::string() : rest.substr(t);
    return w;
}

bool toInt(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end) return false;
    out = v;
    return true;
}

// "ADDR:PORT" into a media endpoint.
bool parseEndpoint(const std::string& text, MediaEndpoint& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr a{};
    int64_t port = 0;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
    if (!toInt(text.substr(colon + 1), port) || port <= 0 || port > 65535) return false;
    out.addr = a.s_addr;
    out.port = uint16_t(port);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: roombot --server ADDR [--server ADDR ...] [--user ID --password PW | --tourist]\n"
                 "               [--room ID [--room-password PW]] [--say TEXT ...] [--wait-ms N]\n"
                 "               [--script FILE|-] [--fast-clock N] [--app-dir DIR] [--phrases FILE] [--verbose]\n"
                 "               [--hall-keepalive-ms N] [--drop-media PCT [--drop-seed N]]\n"
                 "       roombot --codec-roundtrip IN.wav OUT.wav\n");
    return 2;
}

class Runner {
public:
    Runner(Bot& bot, Clock& clock, Printer& out) : bot_(bot), clock_(clock), out_(out) {}

    // One command; false for a line that is not a command.
    bool run(std::string line, bool strict) {
        strict_ = strict;
        if (size_t h = line.find('#'); h == 0) return true;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::string rest = line;
        const std::string cmd = firstWord(rest);
        int64_t a = 0, b = 0;
        if (cmd.empty()) return true;
        if (cmd == "login") {
            std::string id = firstWord(rest);
            if (!toInt(id, a)) return bad(line);
            bot_.login(int32_t(a), rest);
            waitSignIn();
        } else if (cmd == "tourist") {
            bot_.tourist();
            waitSignIn();
        } else if (cmd == "register") {
            std::string nick = firstWord(rest);
            if (nick.empty() || rest.empty()) return bad(line);
            bot_.registerUser(nick, rest);
            const uint32_t deadline = realMs() + 60000;
            wait_ = [this, deadline] {
                if (bot_.registrationRunning()) return timedOut(deadline, "register");
                if (!bot_.registeredId()) {
                    registrationFailed_ = true;
                    fail("registration failed");
                }
                return true;
            };
        } else if (cmd == "enter") {
            std::string room = firstWord(rest);
            if (!toInt(room, a)) return bad(line);
            const int32_t roomId = int32_t(a);
            const std::string pw = rest;
            const uint32_t deadline = realMs() + 30000;
            auto entered = std::make_shared<bool>(false);
            wait_ = [this, roomId, pw, deadline, entered] {
                if (!*entered) {
                    if (bot_.entryWaitMs() > 0) return false;
                    *entered = true;
                    bot_.enter(roomId, pw);
                }
                switch (bot_.entry()) {
                case Bot::Entry::Joined: return true;
                case Bot::Entry::Failed: fail("entering " + std::to_string(roomId) + " failed"); return true;
                default: return timedOut(deadline, "enter");
                }
            };
        } else if (cmd == "say") {
            bot_.say(rest);
        } else if (cmd == "whisper") {
            if (!toInt(firstWord(rest), a)) return bad(line);
            bot_.whisper(int32_t(a), rest);
        } else if (cmd == "funword") {
            if (!toInt(firstWord(rest), a) || !toInt(firstWord(rest), b)) return bad(line);
            bot_.funWord(int32_t(a), int32_t(b));
        } else if (cmd == "dice") {
            bot_.dice();
        } else if (cmd == "notice") {
            bot_.notice(rest);
        } else if (cmd == "wait") {
            if (!toInt(rest, a) || a < 0) return bad(line);
            const uint32_t until = clock_.tickMs() + uint32_t(a);
            wait_ = [this, until] { return tickDiff(clock_.tickMs(), until) < 0x80000000u; };
        } else if (cmd == "expect" || cmd == "absent") {
            // The pattern is everything but a trailing number (the time-out).
            std::string pattern = rest;
            int64_t ms = cmd == "expect" ? 10000 : 1000;
            if (size_t sp = rest.find_last_of(" \t"); sp != std::string::npos && toInt(rest.substr(sp + 1), a)) {
                ms = a;
                pattern = rest.substr(0, sp);
                while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t')) pattern.pop_back();
            }
            std::shared_ptr<std::regex> re;
            try {
                re = std::make_shared<std::regex>(pattern);
            } catch (const std::regex_error&) {
                return bad(line);
            }
            const uint32_t deadline = realMs() + uint32_t(ms);
            if (cmd == "expect") {
                wait_ = [this, re, deadline, pattern] {
                    if (out_.take(*re)) return true;
                    if (tickDiff(realMs(), deadline) < 0x80000000u) {
                        out_.line("[error] expect timed out: " + pattern);
                        exitCode_ = 1;
                        finished_ = true;
                        return true;
                    }
                    return false;
                };
            } else {
                wait_ = [this, re, deadline, pattern] {
                    if (tickDiff(realMs(), deadline) >= 0x80000000u) return false;
                    if (out_.any(*re)) {
                        out_.line("[error] present: " + pattern);
                        exitCode_ = 1;
                        finished_ = true;
                    }
                    return true;
                };
            }
        } else if (cmd == "echo") {
            out_.line("[echo] " + rest);
        } else if (cmd == "send-audio") {
            const std::string source = firstWord(rest);
            MediaEndpoint relay;
            while (!rest.empty()) {
                const std::string opt = firstWord(rest);
                if (opt != "--relay" || !parseEndpoint(firstWord(rest), relay)) return bad(line);
            }
            if (source.empty()) return bad(line);
            if (!bot_.sendAudio(source, relay)) fail("send-audio failed");
        } else if (cmd == "recv-audio") {
            if (!toInt(firstWord(rest), a)) return bad(line);
            const std::string path = firstWord(rest);
            MediaEndpoint dir;
            int64_t seconds = 0, frames = -1, dropFrom = -1;
            while (!rest.empty()) {
                const std::string opt = firstWord(rest);
                if (opt == "--dir") {
                    if (!parseEndpoint(firstWord(rest), dir)) return bad(line);
                } else if (opt == "--seconds") {
                    if (!toInt(firstWord(rest), seconds) || seconds < 0 || seconds > 86400) return bad(line);
                } else if (opt == "--frames") {
                    if (!toInt(firstWord(rest), frames) || frames < 0 || frames > INT32_MAX) return bad(line);
                } else if (opt == "--drop-from") {
                    if (!toInt(firstWord(rest), dropFrom) || dropFrom < 0 || dropFrom > INT32_MAX) return bad(line);
                } else {
                    return bad(line);
                }
            }
            if (path.empty()) return bad(line);
            if (!bot_.recvAudio(int32_t(a), path, dir, uint32_t(seconds), frames, dropFrom)) fail("recv-audio failed");
        } else if (cmd == "stop-audio") {
            bot_.stopAudio();
        } else if (cmd == "send-video" || cmd == "recv-video" || cmd == "stop-video") {
            if (!runVideo(cmd, rest)) return bad(line);
        } else if (cmd == "leave") {
            bot_.leave();
        } else if (cmd == "quit") {
            finished_ = true;
        } else if (BotMic::handles(cmd)) {
            std::string error;
            if (!bot_.micCommand(cmd, rest, error)) {
                if (!error.empty()) return bad(line + " (" + error + ")");
                fail(cmd + ": no room open");
            }
        } else {
            return bad(line);
        }
        return true;
    }

    // Polls the command that is waiting; true when none is.
    bool idle() {
        if (wait_ && wait_()) wait_ = nullptr;
        return !wait_;
    }
    bool finished() const { return finished_; }
    // Also from a script, a registration that failed (and got no late answer after all)
    // never ends with 0.
    int exitCode() const { return exitCode_ ? exitCode_ : registrationFailed_ && !bot_.registeredId() ? 3 : 0; }
    void finish() { finished_ = true; }

private:
    // send-video / recv-video / stop-video; false for a malformed command.
    bool runVideo(const std::string& cmd, std::string rest) {
        if (cmd == "stop-video") {
            bot_.stopVideo();
            return true;
        }
        MediaEndpoint endpoint;
        std::string audio;
        int64_t id = 0, seconds = 0;
        bool quiet = false;
        const std::string first = firstWord(rest);
        const std::string path = cmd == "recv-video" ? firstWord(rest) : std::string();
        if (first.empty() || (cmd == "recv-video" && (!toInt(first, id) || path.empty()))) return false;
        while (!rest.empty()) {
            const std::string opt = firstWord(rest);
            if ((opt == "--relay" && cmd == "send-video") || (opt == "--dir" && cmd == "recv-video")) {
                if (!parseEndpoint(firstWord(rest), endpoint)) return false;
            } else if (opt == "--audio" && cmd == "send-video") {
                audio = firstWord(rest);
            } else if (opt == "--seconds" && cmd == "recv-video") {
                if (!toInt(firstWord(rest), seconds) || seconds < 0 || seconds > 86400) return false;
            } else if (opt == "--quiet" && cmd == "recv-video") {
                quiet = true;
            } else {
                return false;
            }
        }
        const bool ok = cmd == "send-video"
                            ? bot_.sendVideo(first, audio, endpoint)
                            : bot_.recvVideo(int32_t(id), path == "-" ? std::string() : path, endpoint,
                                             uint32_t(seconds), !quiet);
        if (!ok) fail(cmd + " failed");
        return true;
    }

    void waitSignIn() {
        const uint32_t deadline = realMs() + 60000;
        wait_ = [this, deadline] {
            if (bot_.isSignedIn()) return true;
            if (bot_.hallEnded()) {
                fail("sign-in failed");
                return true;
            }
            return timedOut(deadline, "sign-in");
        };
    }
    bool timedOut(uint32_t deadline, const char* what) {
        if (tickDiff(realMs(), deadline) >= 0x80000000u) return false;
        fail(std::string(what) + " timed out");
        return true;
    }
    void fail(const std::string& text) {
        out_.line("[error] " + text);
        if (strict_) {
            exitCode_ = 3;
            finished_ = true;
        }
    }
    bool bad(const std::string& line) {
        out_.line("[error] bad command: " + line);
        return false;
    }

    Bot& bot_;
    Clock& clock_;
    Printer& out_;
    std::function<bool()> wait_;
    bool strict_ = false;
    bool finished_ = false;
    bool registrationFailed_ = false;
    int exitCode_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    // A lost voice frame makes the decoder complain on stderr; the bot reports losses itself.
    av_log_set_level(AV_LOG_FATAL);
    BotOptions options;
    std::string user, password, room, roomPassword, script, appDir;
    std::vector<std::string> says;
    bool touristMode = false;
    int64_t waitMs = 1000;
    double scale = 1.0;
    if (argc == 4 && std::string(argv[1]) == "--codec-roundtrip") return codecRoundtrip(argv[2], argv[3]);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--tourist") touristMode = true;
        else if (arg == "--verbose") options.verbose = true;
        else if (!(v = value())) return usage();
        else if (arg == "--server") {
            in_addr a{};
            if (inet_pton(AF_INET, v, &a) != 1) return usage();
            options.servers.push_back(a.s_addr);
        } else if (arg == "--user") user = v;
        else if (arg == "--password") password = v;
        else if (arg == "--room") room = v;
        else if (arg == "--room-password") roomPassword = v;
        else if (arg == "--say") says.push_back(v);
        else if (arg == "--wait-ms") {
            if (!toInt(v, waitMs) || waitMs < 0) return usage();
        } else if (arg == "--script") script = v;
        else if (arg == "--fast-clock") {
            scale = std::atof(v);
            if (scale <= 0) return usage();
        } else if (arg == "--app-dir") appDir = v;
        else if (arg == "--phrases") options.phraseTable = v;
        else if (arg == "--hall-keepalive-ms") {
            int64_t ms = 0;
            if (!toInt(v, ms) || ms <= 0) return usage();
            options.hallKeepAliveMs = uint32_t(ms);
        } else if (arg == "--drop-media") {
            options.dropMediaPercent = std::atof(v);
            if (options.dropMediaPercent < 0 || options.dropMediaPercent > 100) return usage();
        } else if (arg == "--drop-seed") {
            int64_t seed = 0;
            if (!toInt(v, seed)) return usage();
            options.dropSeed = uint64_t(seed);
        }
        else return usage();
    }
    if (options.servers.empty()) return usage();

    // An installed roombot takes the phrase table shipped in the client's folder beside it
    // (the build's default names the source tree).
    if (!std::filesystem::exists(options.phraseTable)) {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        const auto shipped = self.parent_path() / "../lib/roomclient/Phrase/LanguageRes.ini";
        if (!ec && std::filesystem::exists(shipped, ec)) options.phraseTable = shipped.lexically_normal().string();
    }

    bool tempDir = false;
    if (appDir.empty()) {
        std::error_code ec;
        std::string tmpl = (std::filesystem::temp_directory_path(ec) / "roombot.XXXXXX").string();
        if (ec || !mkdtemp(tmpl.data())) return usage();
        appDir = tmpl;
        tempDir = true;
    }
    options.appDir = appDir;
    setLogSink([](std::string_view text) { std::cerr << text << "\n"; });

    std::string commandKey;
    {
        TvelChatCFG cfg(appDir, ChatCfgOptions{"", appDir + "/keys"});
        cfg.load();
        commandKey = cfg.keys().command;
    }
    TEncrypt cipher(commandKey);
    ScaledClock clock(scale);
    Printer out;
    int code = 0;
    {
        Bot bot(cipher, clock, options, out);
        Runner runner(bot, clock, out);

        // The command-line steps run first and strictly; a script follows them.
        std::deque<std::string> steps;
        if (touristMode) steps.push_back("tourist");
        else if (!user.empty()) steps.push_back("login " + user + " " + password);
        if (!room.empty()) steps.push_back("enter " + room + " " + roomPassword);
        for (const auto& s : says) steps.push_back("say " + s);
        if (script.empty()) {
            if (!says.empty() || !room.empty()) steps.push_back("wait " + std::to_string(waitMs));
            steps.push_back("leave");
            steps.push_back("quit");
        }
        // Held for the life of the process: the stdin reader may still be blocked in a read.
        static ScriptSource* const sourcePtr = new ScriptSource;
        ScriptSource& source = *sourcePtr;
        if (script == "-") {
            source.readStdinAsync();
        } else if (!script.empty()) {
            std::ifstream in(script);
            if (!in) {
                std::fprintf(stderr, "roombot: cannot read %s\n", script.c_str());
                return 2;
            }
            source.readAll(in);
        } else {
            source.finish();
        }

        signal(SIGINT, onSignal);
        signal(SIGTERM, onSignal);
        signal(SIGPIPE, SIG_IGN);
        while (!g_stop && !runner.finished()) {
            const uint64_t arrived = CommandLink::arrivals();
            bot.step();
            if (runner.idle() && !runner.finished()) {
                if (!steps.empty()) {
                    std::string s = steps.front();
                    steps.pop_front();
                    if (s == "leave" && !bot.currentRoom()) continue;
                    runner.run(s, true);
                    continue;
                }
                if (auto line = source.next()) {
                    runner.run(*line, false);
                    continue;
                }
                if (source.exhausted()) runner.finish();
            }
            // Until the next timer step is due, a command arrives or a script line comes in;
            // a script line waiting for an outcome is looked at again then.
            CommandLink::waitForArrival(arrived, std::chrono::milliseconds(bot.idleMs()));
        }
        bot.quit();
        code = runner.exitCode();
        // A moment for the leave and sign-out commands to leave the sockets.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (tempDir) {
        std::error_code ec;
        std::filesystem::remove_all(appDir, ec);
    }
    return code;
}
