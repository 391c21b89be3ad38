// links: roombot_core
// Room load: N roombot sessions (one process, one thread, each with its own hall and room
// channel) in one room of a communityd of their own, on 127.212.0.1.
//
//   bench_room_load [--quick] [--bin BUILD/bin] [--seed data/demo-site.sql] [--bots 10,100,400]
//                   [--joins N]   (arrivals a second; default 0 = every bot at once)
//                   [--address 127.212.0.1]   (the server's loopback address)
//                   [--keep-log FILE]   (the server's log, copied to FILE.N)
//                   [--server-arg ARG]...   (more arguments for communityd, e.g. its pacing)
//
// For every N:
//  1. steady load: the bots together send 20 public lines a second (round robin) for a few
//     seconds; reported: the server's CPU share (from /proc/PID/stat), p50/p99 of the time
//     from a line's sending to its display at every other bot, lines lost;
//  2. ramp: total rates rising past the room session's dispatch limit (one packet per 30 ms
//     tick, about 33 a second per bot); reported: the growth of the bots' inbound queues at
//     each rate and the highest rate at which they stop growing.
// The server sends the user list in parts, so a room takes up to 2000 members.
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
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bot.h"
#include "net/pack_udp.h"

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
    std::vector<uint32_t> seqs; // line numbers shown, in the order shown
    uint64_t received = 0;
    std::vector<uint32_t>* perLine = nullptr; // displays per line number (shared)
};

// Parses what one bot prints: public lines of the form "... -> 大家(0): L <seq> <sentUs>".
class BotSink final : public LineSink {
public:
    explicit BotSink(Stats& s) : stats_(s) {}
    void line(const std::string& text) override {
        if (text.rfind("[bot] joined", 0) == 0) {
            joined = true;
        }
        if (text.rfind("[enter]", 0) == 0) ++entered;
        if (text.rfind("[leave]", 0) == 0) ++left;
        if (text.rfind("[bot] signed in", 0) == 0) signedIn = true;
        if (text.rfind("[hall]", 0) == 0 || text.rfind("[error]", 0) == 0) problems.push_back(text);
        if (text.rfind("[public]", 0) != 0) {
            if (text.rfind("[enter]", 0) != 0) {
                if (recent.size() >= 6) recent.erase(recent.begin());
                recent.push_back(text);
            }
            return;
        }
        const size_t p = text.find(": L ");
        if (p == std::string::npos) return;
        long long seq = 0, sent = 0;
        if (std::sscanf(text.c_str() + p + 4, "%lld %lld", &seq, &sent) != 2) return;
        ++stats_.received;
        stats_.seqs.push_back(uint32_t(seq));
        stats_.latencyUs.push_back(nowUs() - sent);
        if (stats_.perLine && seq > 0 && size_t(seq) < stats_.perLine->size()) ++(*stats_.perLine)[size_t(seq)];
    }
    bool joined = false;
    bool signedIn = false;
    int entered = 0, left = 0;
    std::vector<std::string> recent; // last few other lines, for the report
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

Server startServer(const std::string& bin, const std::string& seed, const std::string& address,
                   const std::vector<std::string>& extra) {
    Server s;
    char tmpl[] = "/tmp/room-load.XXXXXX";
    s.dir = mkdtemp(tmpl);
    s.sock = s.dir + "/admin.sock";
    std::string exe = bin + "/communityd", db = s.dir + "/site.db", log = s.dir + "/log";
    std::vector<std::string> args = {exe, "--address", address, "--db", db, "--seed", seed,
                                     "--http-port", "18090", "--admin-socket", s.sock,
                                     "--tourists-per-address", "100000"}; // every bot on one address
    args.insert(args.end(), extra.begin(), extra.end());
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
        // A server with a thousand sessions may take a while to log its counts and stop.
        for (int i = 0; i < 300 && waitpid(s.pid, &st, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(s.pid, &st, WNOHANG) == 0) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &st, 0);
        }
    }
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

// Kernel drop counts (last column of /proc/net/udp) summed over the sockets bound to
// `serverHexAddr` (the server's) and over the sockets this process holds (the bots').
struct KernelDrops {
    uint64_t server = 0;
    uint64_t bots = 0;
};

KernelDrops kernelDrops(const std::string& serverHexAddr) {
    std::vector<unsigned long> mine;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        const std::string t = std::filesystem::read_symlink(e.path(), ec2).string();
        if (t.rfind("socket:[", 0) == 0) mine.push_back(std::stoul(t.substr(8)));
    }
    std::sort(mine.begin(), mine.end());
    KernelDrops d;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr, drops;
        if (!(f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> ptr >> drops))
            continue;
        const uint64_t n = std::stoull(drops);
        if (local.rfind(serverHexAddr, 0) == 0) d.server += n;
        else if (std::binary_search(mine.begin(), mine.end(), std::stoul(inode))) d.bots += n;
    }
    return d;
}

void printChannelStats(const char* what, const TPackUdp::Stats& a, const TPackUdp::Stats& b) {
    std::printf("  %s: fragments sent %llu, resent %llu, given up %llu; received %llu (copies %llu), messages %llu\n",
                what, (unsigned long long)(b.fragmentsSent - a.fragmentsSent), (unsigned long long)(b.resends - a.resends),
                (unsigned long long)(b.givenUp - a.givenUp), (unsigned long long)(b.fragmentsIn - a.fragmentsIn),
                (unsigned long long)(b.duplicatesIn - a.duplicatesIn), (unsigned long long)(b.messagesIn - a.messagesIn));
}

// Room members and hall sessions as the server sees them (the operator's "list").
struct ServerView {
    std::set<int32_t> members;  // of the room
    std::set<int32_t> sessions; // hall sessions
};

ServerView serverView(const std::string& sock, int32_t roomId) {
    ServerView v;
    std::string reply;
    if (!adminCommand(sock, "list", reply)) return v;
    std::istringstream in(reply);
    std::string line;
    const std::string roomTag = "room " + std::to_string(roomId) + " ";
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::set<int32_t>* into = nullptr;
        if (line.rfind(roomTag, 0) == 0) into = &v.members;
        else if (line.rfind("hall sessions", 0) == 0) into = &v.sessions;
        if (!into) continue;
        std::istringstream ids(line.substr(colon + 1));
        int32_t id;
        while (ids >> id) into->insert(id);
    }
    return v;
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
    std::vector<int64_t> passUs; // how long each pass over every bot took

    void stepAll() {
        const int64_t t = nowUs();
        for (auto& b : bots) b->step();
        passUs.push_back(nowUs() - t);
    }
    // p50 / p99 / max of the passes since the last call: a pass longer than a room tick
    // (30 ms) delays every bot's dispatch, one over a second loses ticks.
    std::string passReport() {
        std::vector<int64_t> v;
        v.swap(passUs);
        if (v.empty()) return "no passes";
        std::sort(v.begin(), v.end());
        char buf[160];
        std::snprintf(buf, sizeof buf, "%zu passes over the bots, p50 %.1f ms, p99 %.1f ms, max %.1f ms", v.size(),
                      double(v[v.size() / 2]) / 1000.0, double(v[v.size() * 99 / 100]) / 1000.0,
                      double(v.back()) / 1000.0);
        return buf;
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
// Only bots that joined speak: a line from a bot outside the room never leaves it, so it
// must not be counted as sent nor expected at every member.
uint64_t sendAt(Fleet& f, double rate, int64_t ms, uint64_t& seq, std::vector<int32_t>* speakerOf = nullptr) {
    std::vector<Bot*> speakers;
    std::vector<int32_t> index;
    for (size_t i = 0; i < f.bots.size(); ++i)
        if (f.sinks[i]->joined) speakers.push_back(f.bots[i].get()), index.push_back(int32_t(i));
    if (speakers.empty()) return 0;
    const int64_t start = nowUs();
    uint64_t sent = 0;
    size_t next = 0;
    f.run(ms, [&] {
        const int64_t due = int64_t(double(nowUs() - start) * rate / 1e6);
        while (int64_t(sent) < due) {
            const size_t k = next++ % speakers.size();
            Bot& b = *speakers[k];
            ++seq;
            if (speakerOf && seq < speakerOf->size()) (*speakerOf)[seq] = index[k];
            b.say("L " + std::to_string(seq) + " " + std::to_string(nowUs()));
            ++sent;
        }
    });
    return sent;
}

int runOne(const std::string& bin, const std::string& seed, const std::string& address, int n, bool quick,
           double joinsPerSecond, const std::string& keepLog, const std::vector<std::string>& serverArgs) {
    Server server = startServer(bin, seed, address, serverArgs);
    if (server.pid <= 0) {
        std::fprintf(stderr, "cannot start communityd\n");
        return 1;
    }
    std::string reply;
    adminCommand(server.sock, "roominfo 1005 maxusers=2000 interval=0", reply);

    TEncrypt cipher;
    ScaledClock clock(1.0);
    Fleet f;
    BotOptions opt;
    opt.servers.push_back(inet_addr(address.c_str()));
    char tmpl[] = "/tmp/room-load-bots.XXXXXX";
    const std::string appRoot = mkdtemp(tmpl);
    std::vector<uint32_t> perLine(1'000'000, 0);
    for (int i = 0; i < n; ++i) {
        f.stats.push_back(std::make_unique<Stats>());
        f.stats.back()->perLine = &perLine;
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
    const KernelDrops setupDrops = kernelDrops([&] {
        char h[9];
        std::snprintf(h, sizeof h, "%08X", unsigned(inet_addr(address.c_str())));
        return std::string(h);
    }());
    const TPackUdp::Stats setupChan = TPackUdp::totals();
    while (!all([&](int i) { return f.sinks[i]->signedIn; }) && nowUs() - setupStart < 60'000'000) f.run(10, [] {});
    f.run(2100, [] {}); // the hall's pacing of room links
    // Optionally spread the arrivals (--joins); by default every bot enters at once.
    for (auto& b : f.bots) {
        b->enter(1005, "");
        if (joinsPerSecond > 0) f.run(int64_t(1000 / joinsPerSecond), [] {});
    }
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
    std::printf("  setup: %s\n", f.passReport().c_str());
    if (joined < 2) {
        for (auto& s : f.sinks)
            for (auto& p : s->problems) std::printf("  %s\n", p.c_str());
        stopServer(server);
        std::error_code ec;
        std::filesystem::remove_all(server.dir, ec);
        return 1;
    }

    // 1. Steady load, 20 lines a second in total.
    uint64_t seq = 0;
    const int64_t steadyMs = quick ? 4000 : 6000;
    const std::string serverHex = [&] {
        char h[9];
        std::snprintf(h, sizeof h, "%08X", unsigned(inet_addr(address.c_str())));
        return std::string(h);
    }();
    const KernelDrops drops0 = kernelDrops(serverHex);
    const TPackUdp::Stats chan0 = TPackUdp::totals();
    printChannelStats("setup, bots' channels", setupChan, chan0);
    std::printf("  setup kernel receive drops: server sockets %llu, bot sockets %llu\n",
                (unsigned long long)(drops0.server - setupDrops.server), (unsigned long long)(drops0.bots - setupDrops.bots));
    {
        // Each bot's view of the room: members announced (by the user list or one by one)
        // less departures; -1 for a bot that never joined.
        std::vector<int> view;
        for (auto& s : f.sinks) view.push_back(s->joined ? s->entered - s->left : -1);
        std::sort(view.begin(), view.end());
        std::printf("  members seen per bot: min %d  p10 %d  median %d  max %d (server: %d joined)\n", view.front(),
                    view[view.size() / 10], view[view.size() / 2], view.back(), joined);
    }
    const ServerView before = serverView(server.sock, 1005);
    const double cpu0 = cpuSeconds(server.pid);
    const int64_t t0 = nowUs();
    std::vector<int32_t> speakerOf(perLine.size(), -1);
    for (auto& st : f.stats) st->seqs.clear();
    const uint64_t sent = sendAt(f, 20.0, steadyMs, seq, &speakerOf);
    const double cpu1 = cpuSeconds(server.pid);
    const int64_t t1 = nowUs();
    const std::string steadyPasses = f.passReport();
    f.run(3000, [] {}); // drain
    const ServerView after = serverView(server.sock, 1005);
    std::vector<int64_t> lat;
    uint64_t received = 0;
    for (auto& s : f.stats) {
        lat.insert(lat.end(), s->latencyUs.begin(), s->latencyUs.end());
        received += s->received;
    }
    const uint64_t expected = sent * uint64_t(joined - 1);
    // The same among bots whose user ID no other bot holds (the server gives a returning ID
    // the place of the earlier session, so a bot sharing its ID loses its place).
    {
        std::map<int32_t, int> holders;
        for (auto& b : f.bots) ++holders[b->userId()];
        std::vector<bool> unique(f.bots.size());
        size_t uniqueJoined = 0;
        for (size_t i = 0; i < f.bots.size(); ++i) {
            unique[i] = f.sinks[i]->joined && holders[f.bots[i]->userId()] == 1;
            uniqueJoined += unique[i];
        }
        uint64_t linesFromUnique = 0, shownUnique = 0, inOrder = 0, receivers = 0;
        for (uint64_t q = 1; q <= seq; ++q)
            if (speakerOf[q] >= 0 && unique[size_t(speakerOf[q])]) ++linesFromUnique;
        for (size_t i = 0; i < f.bots.size(); ++i) {
            if (!unique[i]) continue;
            ++receivers;
            uint32_t last = 0;
            bool ordered = true;
            for (uint32_t q : f.stats[i]->seqs) {
                if (q < speakerOf.size() && speakerOf[q] >= 0 && unique[size_t(speakerOf[q])]) ++shownUnique;
                if (q < last) ordered = false;
                last = q;
            }
            inOrder += ordered;
        }
        const uint64_t expectedUnique = linesFromUnique * (uniqueJoined ? uniqueJoined - 1 : 0);
        std::printf("  bots with a user ID of their own: %zu joined; lines shown %llu of %llu (%.2f%%); "
                    "bots that showed every line in sending order: %llu of %llu\n",
                    uniqueJoined, (unsigned long long)shownUnique, (unsigned long long)expectedUnique,
                    expectedUnique ? 100.0 * double(shownUnique) / double(expectedUnique) : 0.0,
                    (unsigned long long)inOrder, (unsigned long long)receivers);
    }
    std::printf("  steady 20 lines/s: server CPU %.1f%%  latency p50 %.1f ms  p99 %.1f ms  shown %llu of %llu\n",
                100.0 * (cpu1 - cpu0) / (double(t1 - t0) / 1e6), double(percentile(lat, 0.5)) / 1000.0,
                double(percentile(lat, 0.99)) / 1000.0, (unsigned long long)received,
                (unsigned long long)expected);
    {
        // Where the missing displays went.
        const KernelDrops drops1 = kernelDrops(serverHex);
        printChannelStats("bots' channels", chan0, TPackUdp::totals());
        std::printf("  kernel receive drops: server sockets %llu, bot sockets %llu; bots' queues now %zu\n",
                    (unsigned long long)(drops1.server - drops0.server), (unsigned long long)(drops1.bots - drops0.bots),
                    f.backlog());
        uint64_t none = 0, partial = 0;
        for (uint64_t q = 1; q <= seq; ++q) {
            if (perLine[q] == 0) ++none;
            else if (perLine[q] < uint64_t(joined - 1)) ++partial;
        }
        std::vector<uint64_t> per;
        for (auto& s : f.stats) per.push_back(s->received);
        std::sort(per.begin(), per.end());
        std::printf("  lines shown per bot: min %llu  p10 %llu  median %llu  max %llu\n", (unsigned long long)per.front(),
                    (unsigned long long)per[per.size() / 10], (unsigned long long)per[per.size() / 2],
                    (unsigned long long)per.back());
        {
            size_t joinedNone = 0, joinedSome = 0, notJoined = 0;
            std::vector<int32_t> ids;
            for (size_t i = 0; i < f.stats.size(); ++i) {
                if (!f.sinks[i]->joined) ++notJoined;
                else if (f.stats[i]->received == 0) ++joinedNone;
                else ++joinedSome;
                ids.push_back(f.bots[i]->userId());
            }
            std::sort(ids.begin(), ids.end());
            const size_t distinct = size_t(std::unique(ids.begin(), ids.end()) - ids.begin());
            std::printf("  bots: joined and showing lines %zu, joined but showing none %zu, not joined %zu; "
                        "distinct user IDs %zu of %zu\n", joinedSome, joinedNone, notJoined, distinct, ids.size());
        }
        for (size_t i = 0, shown = 0; i < f.stats.size() && shown < 2; ++i) {
            if (f.stats[i]->received > 0 || !f.sinks[i]->joined) continue;
            ++shown;
            std::printf("  joined bot %zu (%d) showed no line; its last other lines:\n", i, f.bots[i]->userId());
            for (auto& l : f.sinks[i]->recent) std::printf("    %s\n", l.c_str());
        }
        std::printf("  lines shown nowhere %llu, shown at some but not all %llu (of %llu)\n", (unsigned long long)none,
                    (unsigned long long)partial, (unsigned long long)seq);
        {
            // Why each missing display is missing, one cause per (line, joined receiver):
            //  refused   the server took the line from nobody (shown nowhere: stale ticket,
            //            speaker no longer a member);
            //  displaced the receiver thinks he is in the room, the server does not list him
            //            (before or after the steady load);
            //  other     the server listed the receiver and forwarded the line: lost or
            //            still late in transport (see the channels' give-ups above).
            std::vector<bool> refusedLine(seq + 1, false);
            for (uint64_t q = 1; q <= seq; ++q) refusedLine[q] = perLine[q] == 0;
            uint64_t refused = 0, displaced = 0, other = 0, joinedNotListed = 0, noSession = 0;
            for (size_t i = 0; i < f.bots.size(); ++i) {
                if (!f.sinks[i]->joined) continue;
                const int32_t id = f.bots[i]->userId();
                const bool listed = before.members.count(id) && after.members.count(id);
                joinedNotListed += !listed;
                noSession += !after.sessions.count(id);
                std::vector<bool> shown(seq + 1, false);
                for (uint32_t q : f.stats[i]->seqs)
                    if (q <= seq) shown[q] = true;
                for (uint64_t q = 1; q <= seq; ++q) {
                    if (speakerOf[q] < 0 || size_t(speakerOf[q]) == i || shown[q]) continue;
                    if (refusedLine[q]) ++refused;
                    else if (!listed) ++displaced;
                    else ++other;
                }
            }
            std::printf("  missing displays by cause: refused by the server %llu, receiver not listed in the room %llu, "
                        "other (transport) %llu\n", (unsigned long long)refused, (unsigned long long)displaced,
                        (unsigned long long)other);
            std::printf("  joined bots the server does not list in the room: %llu; without a hall session: %llu "
                        "(server lists %zu members, %zu hall sessions)\n", (unsigned long long)joinedNotListed,
                        (unsigned long long)noSession, after.members.size(), after.sessions.size());
            std::printf("  bot loop while sending: %s\n", steadyPasses.c_str());
        }
        // Late rather than lost? Keep stepping until the queues are empty (at most 20 s).
        const int64_t lateStart = nowUs();
        do f.run(200, [] {});
        while (f.backlog() > 0 && nowUs() - lateStart < 20'000'000);
        f.run(1000, [] {});
        uint64_t late = 0;
        for (auto& s : f.stats) late += s->received;
        late -= received;
        std::printf("  shown after the drain (late): %llu in %.1f s more\n", (unsigned long long)late,
                    double(nowUs() - lateStart) / 1e6);
    }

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

    // The server stops first, so that its counts (fragments resent ...) are those of the
    // run and not of the farewells to a thousand closing sockets.
    stopServer(server);
    for (auto& b : f.bots) b->quit();
    f.run(200, [] {});
    f.bots.clear();
    {
        std::ifstream log(server.dir + "/log");
        std::string l;
        while (std::getline(log, l))
            if (l.find("communityd: port") != std::string::npos || l.find("dropped") != std::string::npos ||
                l.find("inbound") != std::string::npos || l.find("drops by reason") != std::string::npos ||
                l.find("paced records") != std::string::npos)
                std::printf("  server: %s\n", l.c_str());
    }
    if (!keepLog.empty()) {
        std::error_code ec1;
        std::filesystem::copy_file(server.dir + "/log", keepLog + "." + std::to_string(n),
                                   std::filesystem::copy_options::overwrite_existing, ec1);
    }
    std::error_code ec0;
    std::filesystem::remove_all(server.dir, ec0);
    std::error_code ec;
    std::filesystem::remove_all(appRoot, ec);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    double joinsPerSecond = 0;
    std::string bin, seed, address = "127.212.0.1", keepLog;
    std::vector<std::string> serverArgs;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (a == "--seed" && i + 1 < argc) seed = argv[++i];
        else if (a == "--address" && i + 1 < argc) address = argv[++i];
        else if (a == "--keep-log" && i + 1 < argc) keepLog = argv[++i];
        else if (a == "--server-arg" && i + 1 < argc) serverArgs.push_back(argv[++i]);
        else if (a == "--joins" && i + 1 < argc) joinsPerSecond = std::atof(argv[++i]);
        else if (a == "--bots" && i + 1 < argc) {
            std::stringstream s(argv[++i]);
            std::string part;
            while (std::getline(s, part, ',')) counts.push_back(std::atoi(part.c_str()));
        } else {
            std::fprintf(stderr, "usage: bench_room_load [--quick] [--bin DIR] [--seed FILE] [--bots 10,100,400] [--joins PER_SECOND, 0 = all at once] [--address A] [--keep-log FILE] [--server-arg ARG]...\n");
            return 2;
        }
    }
    // Defaults: beside this program (build/bench -> build/bin) and the source tree's seed.
    const auto self = std::filesystem::canonical("/proc/self/exe").parent_path();
    if (bin.empty()) bin = (self.parent_path() / "bin").string();
    if (seed.empty()) {
        // __FILE__ is relative to the build folder in Ninja builds (build/release), not to
        // wherever the benchmark is started from.
        std::filesystem::path source(__FILE__);
        if (source.is_relative()) source = self.parent_path() / source;
        seed = (source.parent_path().parent_path() / "data/demo-site.sql").lexically_normal().string();
    }
    if (!std::filesystem::exists(seed)) {
        std::fprintf(stderr, "bench_room_load: no seed file %s (give --seed FILE)\n", seed.c_str());
        return 2;
    }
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
    for (int n : counts) rc |= runOne(bin, seed, address, n, quick, joinsPerSecond, keepLog, serverArgs);
    return rc;
}
