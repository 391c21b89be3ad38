// links: communityd_lib room_proto room_net room_core
// Sign-in flood: 2,000 wrong passwords in 60 s (fake clock, one every 30 ms) from one
// address against one account, in process (no sockets), while the owner signs in from
// another address every second. Measured against a named peer in the same run: the same
// server with the throttle set so high that it never holds anything back (the behaviour
// before throttling). Prints, for each: password checks made, answers and bytes sent to
// the flooding address, the owner's sign-ins that succeeded, and the server's CPU time
// for the whole flood; then the ratios throttled / unthrottled. Never pass/fail.
//
//   bench_signin_flood [--attempts N]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/codecs.h"
#include "core/gbk.h"
#include "proto/hall.h"
#include "server/community.h"

using namespace vel;
using namespace vel::server;

namespace {

constexpr const char* kSeed = R"SQL(
INSERT INTO levels (kind, code, name, rights) VALUES (15, 15, 'member', ''), (16, 16, 'tourist', '');
INSERT INTO accounts (id, nickname, password_md5, level_kind) VALUES
  (10003, 'owner', '32250170a0dca92d53ec9624f336ca24', 15);
)SQL";

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    size_t checks = 0;       // answers "wrong password": each one a password check
    size_t answers = 0;      // records sent to the flooding address
    size_t bytes = 0;
    size_t ownerOk = 0, ownerTries = 0;
    double cpu = 0;
};

Result run(bool throttled, int attempts) {
    FakeClock clock(5000);
    Store store(":memory:");
    store.loadSeed(kSeed);
    ServerConfig cfg;
    cfg.address = 0x0100007F;
    cfg.randomSeed = 3;
    if (!throttled) {
        cfg.signInThrottle.freePerAddress = cfg.signInThrottle.freePerPair = cfg.signInThrottle.freePerAccount =
            1u << 30;
    }
    const Peer attacker{0x0101DD7F, 4000}, owner{0x0201DD7F, 4000};
    Result r;
    std::string lastError;
    auto record = [&](Peer to, const Bytes& b) {
        if (b.size() >= 8 && loadLE<int32_t>(b.data() + 4) == proto::code::kSignInAnswer) {
            if (auto a = proto::SignInAnswer::decode(b)) lastError = a->errorText;
        }
        if (to == attacker) {
            ++r.answers;
            r.bytes += b.size();
        }
    };
    Community community(cfg, store, clock, [&](uint16_t, Peer to, const Bytes& b) { record(to, b); },
                        [&](uint16_t, Peer to, const Bytes& b) { record(to, b); });
    const std::string wrongDigest = md5Hex("guess");
    const std::string rightDigest = md5Hex("pass123");
    const double t0 = cpuSeconds();
    for (int i = 0; i < attempts; ++i) {
        clock.advance(30);
        proto::SignInRequest req;
        req.userId = 10003;
        req.password = wrongDigest;
        lastError.clear();
        community.handleDatagram(kHallPort, attacker, req.encode());
        if (gbkToUtf8(lastError) == "密码错误") ++r.checks;
        if (i % 33 == 0) {
            req.password = rightDigest;
            lastError = "none";
            community.handleDatagram(kHallPort, owner, req.encode());
            ++r.ownerTries;
            r.ownerOk += lastError.empty();
        }
        community.onTick();
    }
    r.cpu = cpuSeconds() - t0;
    return r;
}

void print(const char* name, const Result& r) {
    std::printf("%-24s %8zu %9zu %10zu %8zu/%-5zu %9.3f\n", name, r.checks, r.answers, r.bytes, r.ownerOk, r.ownerTries,
                r.cpu);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

} // namespace

int main(int argc, char** argv) {
    int attempts = 2000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--attempts") == 0) attempts = std::atoi(argv[++i]);
    std::printf("sign-in flood: %d wrong passwords, one every 30 ms, from one address; the owner signs in "
                "from another address every ~1 s\n",
                attempts);
    std::printf("%-24s %8s %9s %10s %14s %9s\n", "server", "checks", "answers", "bytes", "owner ok", "cpu s");
    const Result peer = run(false, attempts);
    const Result ours = run(true, attempts);
    print("unthrottled (peer)", peer);
    print("throttled", ours);
    std::printf("ratios throttled/peer: checks %.4f  answers %.4f  bytes %.4f  cpu %.3f  owner ok %zu of %zu\n",
                ratio(double(ours.checks), double(peer.checks)), ratio(double(ours.answers), double(peer.answers)),
                ratio(double(ours.bytes), double(peer.bytes)), ratio(ours.cpu, peer.cpu), ours.ownerOk,
                ours.ownerTries);
    return 0;
}
