// links: roombot_core
// Room load: N roombot sessions (one process, one thread, each with its own hall and room
// channel) in one room of a communityd of their own, on 127.212.0.1.
//
//   bench_room_load [--quick] [--bin BUILD/bin] [--seed data/demo-site.sql] [--bots 10,100,400]
//
// For every N:
//  1. steady load: the bots together send 20 public lines a second (round robin) for a few
//     seconds; reported: the server's CPU share (from /proc/PID/stat), p50/p99 of the time
//     from a line's sending to its display at every other bot, lines lost;
//  2. ramp: total rates rising past the room session's dispatch limit (one packet per 30 ms
//     tick, about 33 a second per bot); reported: the growth of the bots' inbound queues at
//     each rate and the highest rate at which they stop growing.
// The server caps a room at 400 members (a user list must fit one message), so 400 is the
// largest N that fits one room.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot.h"

extern char** environ;

using namespace vel;
using namespace vel::bot;
using Steady = std::chrono::steady_clock;

namespace {

int64_t nowUs() {
    static const auto t0 = Steady::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - t0).count();
}

struct Stats {
    std::vector<int64_t> latencyUs;
    uint64_t received = 0;
};

// Parses what one bot prints: public lines of the form "... -> 大家(0): L <seq> <sentUs>".
class BotSink final : public LineSink {
public:
    explicit BotSink(Stats& s) : stats_(s) {}
    void line(const std::string& text) override {
        if (text.rfind("[bot] joined", 0) == 0) joined = true;
        if (text.rfind("[bot] signed in", 0) == 0) signedIn = true;
        if (text.rfind("[hall]", 0) == 0 || text.rfind("[error]", 0) == 0) problems.push_back(text);
        if (text.rfind("[public]", 0) != 0) return;
        const size_t p = text.find(": L ");
        if (p == std::string::npos) return;
        long long seq = 0, sent = 0;
        if (std::sscanf(text.c_str() + p + 4, "%lld %lld", &seq, &sent) != 2) return;
        ++stats_.received;
        stats_.latencyUs.push_back(nowUs() - sent);
    }
    bool joined = false;
    bool signedIn = false;
    std::vector<std::string> problems;

private:
    Stats& stats_;
};

struct Server {
    pid_t pid = -1;
    std::string dir;
    std::string sock;
};

bool adminCommand(const std::string& path, const std::string& line, std::string& reply) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
        std::string l = line + "\n";
        ok = write(fd, l.data(), l.size()) == ssize_t(l.size());
        char buf[512];
        ssize_t n;
        while (ok && (n = read(fd, buf, sizeof buf)) > 0) {
            reply.append(buf, size_t(n));
            if (reply.find("\n\n") != std::string::npos) break;
        }
    }
    close(fd);
    return ok;
}

Server startServer(const std::string& bin, const std::string& seed, const std::string& address) {
    Server s;
    char tmpl[] = "/tmp/room-load.XXXXXX";
    s.dir = mkdtemp(tmpl);
    s.sock = s.dir + "/admin.sock";
    std::string exe = bin + "/communityd", db = s.dir + "/site.db", log = s.dir + "/log";
    std::vector<std::string> args = {exe, "--address", address, "--db", db, "--seed", seed,
                                     "--http-port", "18090", "--admin-socket", s.sock};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&s.pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100 && s.pid > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string r;
        if (std::filesystem::exists(s.sock) && adminCommand(s.sock, "list", r)) break;
    }
    return s;
}

void stopServer(Server& s) {
    if (s.pid > 0) {
        kill(s.pid, SIGTERM);
        int st = 0;
        for (int i = 0; i < 50 && waitpid(s.pid, &st, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(s.pid, &st, WNOHANG) == 0) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &st, 0);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int64_t percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return -1;
    size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

struct Fleet {
    std::vector<std::unique_ptr<Stats>> stats;
    std::vector<std::unique_ptr<BotSink>> sinks;
    std::vector<std::unique_ptr<Bot>> bots;

    void stepAll() {
        for (auto& b : bots) b->step();
    }
    // Steps for `ms`, calling `each` once per loop.
    template <class F>
    void run(int64_t ms, F&& each) {
        const int64_t end = nowUs() + ms * 1000;
        while (nowUs() < end) {
            each();
            stepAll();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    size_t backlog() const {
        size_t n = 0;
        for (auto& b : bots) n += b->roomBacklog();
        return n;
    }
};

// Sends at `rate` lines a second in total, round robin, for `ms`.
uint64_t sendAt(Fleet& f, double rate, int64_t ms, uint64_t& seq) {
    const int64_t start = nowUs();
    uint64_t sent = 0;
    size_t next = 0;
    f.run(ms, [&] {
        const int64_t due = int64_t(double(nowUs() - start) * rate / 1e6);
        while (int64_t(sent) < due) {
            Bot& b = *f.bots[next++ % f.bots.size()];
            b.say("L " + std::to_string(++seq) + " " + std::to_string(nowUs()));
            ++sent;
        }
    });
    return sent;
}

int runOne(const std::string& bin, const std::string& seed, int n, bool quick) {
    const std::string address = "127.212.0.1";
    Server server = startServer(bin, seed, address);
    if (server.pid <= 0) {
        std::fprintf(stderr, "cannot start communityd\n");
        return 1;
    }
    std::string reply;
    adminCommand(server.sock, "roominfo 1005 maxusers=400 interval=0", reply);

    TEncrypt cipher;
    ScaledClock clock(1.0);
    Fleet f;
    BotOptions opt;
    opt.servers.push_back(inet_addr(address.c_str()));
    char tmpl[] = "/tmp/room-load-bots.XXXXXX";
    const std::string appRoot = mkdtemp(tmpl);
    for (int i = 0; i < n; ++i) {
        f.stats.push_back(std::make_unique<Stats>());
        f.sinks.push_back(std::make_unique<BotSink>(*f.stats.back()));
        opt.appDir = appRoot + "/" + std::to_string(i);
        f.bots.push_back(std::make_unique<Bot>(cipher, clock, opt, *f.sinks.back()));
        f.bots.back()->tourist();
    }
    auto all = [&](auto pred) {
        for (int i = 0; i < n; ++i)
            if (!pred(i)) return false;
        return true;
    };
    const int64_t setupStart = nowUs();
    while (!all([&](int i) { return f.sinks[i]->signedIn; }) && nowUs() - setupStart < 60'000'000) f.run(10, [] {});
    f.run(2100, [] {}); // the hall's pacing of room links
    for (auto& b : f.bots) b->enter(1005, "");
    while (!all([&](int i) { return f.sinks[i]->joined; }) && nowUs() - setupStart < 120'000'000) f.run(10, [] {});
    int joined = 0;
    for (auto& s : f.sinks) joined += s->joined ? 1 : 0;
    // Let the arrivals settle: every join sends 8041 to everybody present, which each bot
    // dispatches at one packet per tick.
    const int64_t settle = nowUs();
    do f.run(200, [] {});
    while (f.backlog() > 0 && nowUs() - settle < 90'000'000);
    for (auto& s : f.stats) s->latencyUs.clear(), s->received = 0;
    std::printf("N=%d: %d joined (setup %.1f s)\n", n, joined, double(nowUs() - setupStart) / 1e6);
    if (joined < 2) {
        for (auto& s : f.sinks)
            for (auto& p : s->problems) std::printf("  %s\n", p.c_str());
        stopServer(server);
        return 1;
    }

    // 1. Steady load, 20 lines a second in total.
    uint64_t seq = 0;
    const int64_t steadyMs = quick ? 4000 : 6000;
    const double cpu0 = cpuSeconds(server.pid);
    const int64_t t0 = nowUs();
    const uint64_t sent = sendAt(f, 20.0, steadyMs, seq);
    const double cpu1 = cpuSeconds(server.pid);
    const int64_t t1 = nowUs();
    f.run(3000, [] {}); // drain
    std::vector<int64_t> lat;
    uint64_t received = 0;
    for (auto& s : f.stats) {
        lat.insert(lat.end(), s->latencyUs.begin(), s->latencyUs.end());
        received += s->received;
    }
    const uint64_t expected = sent * uint64_t(joined - 1);
    std::printf("  steady 20 lines/s: server CPU %.1f%%  latency p50 %.1f ms  p99 %.1f ms  shown %llu of %llu\n",
                100.0 * (cpu1 - cpu0) / (double(t1 - t0) / 1e6), double(percentile(lat, 0.5)) / 1000.0,
                double(percentile(lat, 0.99)) / 1000.0, (unsigned long long)received,
                (unsigned long long)expected);

    // 2. Ramp: where do the inbound queues stop keeping up?
    const int64_t stepMs = quick ? 2000 : 3000;
    double highestSteady = 0;
    for (double rate : {20.0, 26.0, 30.0, 33.0, 36.0, 40.0}) {
        f.run(1500, [] {}); // drain what the previous step left
        const size_t q0 = f.backlog();
        const double c0 = cpuSeconds(server.pid);
        const int64_t s0 = nowUs();
        sendAt(f, rate, stepMs, seq);
        const double secs = double(nowUs() - s0) / 1e6;
        const double growth = (double(f.backlog()) - double(q0)) / secs / double(joined);
        const double cpu = 100.0 * (cpuSeconds(server.pid) - c0) / secs;
        const bool keepsUp = growth < 0.5;
        if (keepsUp) highestSteady = rate;
        std::printf("  ramp %4.0f lines/s: queue growth %6.2f packets/s per bot, server CPU %5.1f%%%s\n", rate,
                    growth, cpu, keepsUp ? "" : "  (growing)");
        if (!keepsUp && rate > 33.0) break;
    }
    std::printf("  highest total rate the bots keep up with: %.0f lines/s\n", highestSteady);

    for (auto& b : f.bots) b->quit();
    f.run(200, [] {});
    f.bots.clear();
    stopServer(server);
    std::error_code ec;
    std::filesystem::remove_all(appRoot, ec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string bin, seed;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--seed" && i + 1 < argc) seed = argv[++i];
        else if (a == "--bots" && i + 1 < argc) {
            std::stringstream s(argv[++i]);
            std::string part;
            while (std::getline(s, part, ',')) counts.push_back(std::atoi(part.c_str()));
        } else {
            std::fprintf(stderr, "usage: bench_room_load [--quick] [--bin DIR] [--seed FILE] [--bots 10,100,400]\n");
            return 2;
        }
    }
    // Defaults: beside this program (build/bench -> build/bin) and the source tree's seed.
    const auto self = std::filesystem::canonical("/proc/self/exe").parent_path();
    if (bin.empty()) bin = (self.parent_path() / "bin").string();
    if (seed.empty()) seed = (std::filesystem::path(__FILE__).parent_path().parent_path() / "data/demo-site.sql").string();
    if (counts.empty()) counts = quick ? std::vector<int>{10, 50} : std::vector<int>{10, 100, 400};

    // Two sockets per bot.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("room load: bots in room 1005 of communityd, one line = one 19012 out and one 9013 to every member\n");
    int rc = 0;
    for (int n : counts) rc |= runOne(bin, seed, n, quick);
    return rc;
}
