#!/usr/bin/env python3
"""End-to-end cases: roombot processes against a communityd of their own.

Every case starts its own communityd on its own loopback address (127.211.<case>.1) with a
fresh database in a temporary folder and the demo seed, drives one or more roombot
processes through their script mode on stdin, and kills everything it started on the way
out. Every wait is bounded.

    e2e.py --bin BUILD/bin --seed data/demo-site.sql --case NAME
    e2e.py --bin BUILD/bin --seed data/demo-site.sql --list
"""
import argparse
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ARGS = None
STARTED = []          # every process this run started, killed at exit
TEMPDIRS = []         # removed at exit
WAIT = 15.0           # default bound of one expectation, seconds
SKIPPED_EXIT = 77     # every case asked for was skipped (ctest's SKIP_RETURN_CODE)


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def start(argv, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, encoding="utf-8", errors="replace", bufsize=1, **kw)
    STARTED.append(p)
    return p


class Lines:
    """The lines a process prints, gathered by a reader thread."""

    def __init__(self, stream, name):
        self.name = name
        self.q = queue.Queue()
        self.seen = []        # every line, for absent() and the failure report
        self.unused = []      # lines not yet matched by expect()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def _pull(self, timeout):
        try:
            line = self.q.get(timeout=timeout)
        except queue.Empty:
            return False
        if line is None:
            self.q.put(None)
            time.sleep(min(timeout, 0.05))
            return False
        self.seen.append(line)
        self.unused.append(line)
        return True

    def expect(self, pattern, timeout=WAIT):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.unused):
                m = rx.search(line)
                if m:
                    del self.unused[i]
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("%s: no line matching %r in %.1f s; got:\n  %s" %
                              (self.name, pattern, timeout, "\n  ".join(self.seen[-30:])))
            self._pull(min(left, 0.2))

    def absent(self, pattern, seconds):
        """No line matching during the next `seconds` (nor before)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._pull(0.05)
        rx = re.compile(pattern)
        hits = [l for l in self.seen if rx.search(l)]
        if hits:
            raise Failure("%s: unexpected line(s) %r" % (self.name, hits))


class Server:
    def __init__(self, addr, scale=1):
        self.addr = addr
        self.dir = tempfile.mkdtemp(prefix="e2e-communityd.")
        TEMPDIRS.append(self.dir)
        argv = [os.path.join(ARGS.bin, "communityd"), "--address", addr, "--db", os.path.join(self.dir, "site.db"),
                "--seed", ARGS.seed, "--http-port", "18080", "--admin-socket", os.path.join(self.dir, "admin.sock")]
        if scale != 1:
            argv += ["--clock-scale", str(scale)]
        self.p = start(argv)
        self.err = Lines(self.p.stderr, "communityd")
        self.err.expect(r"communityd: serving", 20)

    def stop_answering(self):
        os.kill(self.p.pid, signal.SIGSTOP)


class Bot:
    def __init__(self, name, server_addr, scale=1, extra=()):
        self.name = name
        argv = [os.path.join(ARGS.bin, "roombot"), "--server", server_addr, "--script", "-"]
        if scale != 1:
            argv += ["--fast-clock", str(scale)]
        self.p = start(argv + list(extra))
        self.out = Lines(self.p.stdout, name)

    def do(self, *commands):
        for c in commands:
            self.p.stdin.write(c + "\n")
        self.p.stdin.flush()

    def expect(self, pattern, timeout=WAIT):
        return self.out.expect(pattern, timeout)

    def absent(self, pattern, seconds):
        self.out.absent(pattern, seconds)

    def login(self, uid, pw, nick):
        self.do("login %s %s" % (uid, pw))
        self.expect(r"^\[bot\] signed in %s\(%s\)$" % (nick, uid))

    def tourist(self):
        self.do("tourist")
        return int(self.expect(r"^\[bot\] signed in 游客(\d+)\((\d+)\)$").group(2))

    def enter(self, room, pw=""):
        self.do(("enter %s %s" % (room, pw)).strip())
        self.expect(r"^\[bot\] joined %s " % room)

    def finish(self, timeout=10):
        try:
            self.do("quit")
        except (BrokenPipeError, OSError):
            pass
        return self.p.wait(timeout)


def addr(case_index):
    return "127.211.%d.1" % (case_index + 1)


# ---- cases -------------------------------------------------------------------------------

def case_signin(a):
    """A member and a tourist sign in; the hall names them as the server knows them."""
    s = Server(a)
    m = Bot("member", a)
    m.login(10003, "pass123", "小明")
    t = Bot("tourist", a)
    uid = t.tourist()
    assert uid >= 90000001, uid
    t.enter(1005)
    t.expect(r"^\[enter\] 游客%d\(%d\) 进入房间$" % (uid, uid))
    assert m.finish() == 0 and t.finish() == 0


def case_wrong_password(a):
    """A wrong password and an unknown ID: the server's error text, and the hall ends."""
    s = Server(a)
    for uid, pw, text in [(10003, "nope", "密码错误"), (55555, "pass123", "用户不存在")]:
        b = Bot("bot%d" % uid, a)
        b.do("login %d %s" % (uid, pw))
        b.expect(r"^\[hall\] 登录: %s$" % text)
        b.expect(r"^\[error\] sign-in failed$")
        b.absent(r"signed in", 0.2)
        b.finish()


def case_discovery_timeout(a):
    """Nothing listens: three discovery rounds, then "服务器连接超时！"; an unmet expect exits 1."""
    b = Bot("bot", a, scale=10)
    b.do("tourist", "expect ^\\[hall\\] 登录: 服务器连接超时！$ 20000", "echo after")
    b.expect(r"^\[echo\] after$", 30)
    b.do("expect never-printed 100")
    assert b.p.wait(10) == 1, "an unmet expectation must end roombot with 1"


def case_register_then_signin(a):
    """A new number is registered and signs in with the password typed at registration."""
    s = Server(a)
    b = Bot("bot", a, scale=10)
    b.do("register 新人甲 secret-1")
    new_id = int(b.expect(r"^\[bot\] registered (\d+)$").group(1))
    b.expect(r"^\[register\] 请牢记您的ID：%d$" % new_id)
    b.login(new_id, "secret-1", "新人甲")
    c = Bot("again", a)
    c.do("login %d wrong" % new_id)
    c.expect(r"^\[hall\] 登录: 密码错误$")
    assert b.finish() == 0


def case_password_room(a):
    """Room 1003 asks for its password: a wrong one is refused, the right one admits."""
    s = Server(a, scale=10)
    b = Bot("bot", a, scale=10)
    b.login(10003, "pass123", "小明")
    b.do("enter 1003 1234")
    b.expect(r"^\[hall\] 进入房间: 房间密码错误 \(password sent\)$")
    b.expect(r"^\[hall\] 进入房间: 房间密码错误$")
    b.expect(r"^\[error\] entering 1003 failed$")
    b.enter(1003, "8888")
    b.expect(r"^\[room\] 悄悄话请小声。$")
    assert b.finish() == 0


def three_in_1001(a):
    s = Server(a, scale=10)
    x = Bot("小明", a, scale=10)
    x.login(10003, "pass123", "小明")
    y = Bot("小红", a, scale=10)
    y.login(10004, "pass123", "小红")
    z = Bot("tourist", a, scale=10)
    zid = z.tourist()
    for b in (x, y, z):
        b.enter(1001)
    # Everybody has seen everybody arrive before anything is said.
    for b in (x, y):
        b.expect(r"^\[enter\] 游客%d\(%d\) 进入房间$" % (zid, zid))
    return s, x, y, z, zid


def case_chat(a):
    """Public lines reach all three bots; a whisper only its two ends; fun words and dice."""
    s, x, y, z, zid = three_in_1001(a)
    x.do("say hello <all> & more")
    x.expect(r"^\[private\] 小明\(10003\) -> 大家\(0\): hello <all> & more$")
    for b in (y, z):
        b.expect(r"^\[public\] 小明\(10003\) -> 大家\(0\): hello <all> & more$")
    y.do("whisper 10003 only for you")
    y.expect(r"^\[private\] 小红\(10004\) -> 小明\(10003\) \(whisper\): only for you$")
    x.expect(r"^\[private\] 小红\(10004\) -> 小明\(10003\) \(whisper\): only for you$")
    z.do("say barrier")
    for b in (x, y):
        b.expect(r"barrier$")
    z.absent(r"only for you", 0.3)
    # A fun word to a member, shown to everybody; plain members may not roll the dice.
    x.do("funword 10004 1")
    y.expect(r"^\[private\] 小明\(10003\) -> 小红\(10004\): 你好，很高兴认识你！$")
    z.expect(r"^\[public\] 小明\(10003\) -> 小红\(10004\).*你好，很高兴认识你！$")
    x.do("funword 10004 2")
    x.expect(r"^\[system\] 发送系统语言时间间隔为2秒，现在还有2秒。$")
    x.do("dice")
    x.expect(r"^\[system\] 提示：您的等级不够，请升级VIP！$")
    for b in (x, y, z):
        assert b.finish() == 0


def case_room_staff(a):
    """The room's administrator rolls the dice and the owner publishes a notice; a plain member may not."""
    s = Server(a, scale=10)
    owner = Bot("阿福", a, scale=10)
    owner.login(10000, "owner123", "阿福")
    admin = Bot("小龙", a, scale=10)
    admin.login(10002, "vip123", "小龙")
    member = Bot("小明", a, scale=10)
    member.login(10003, "pass123", "小明")
    for b in (owner, admin, member):
        b.enter(1001)
    owner.expect(r"^\[enter\] 小明\(10003\) 进入房间$")
    admin.expect(r"^\[enter\] 小明\(10003\) 进入房间$")
    admin.do("dice")
    for b in (owner, admin, member):
        b.expect(r"^\[dice\] 小龙\(10002\) 掷出骰子 [1-6] [1-6]$")
    owner.do("notice 今晚八点 演唱会")
    for b in (owner, admin, member):
        b.expect(r"^\[notice\] 今晚八点 演唱会\[阿福\(10000\)发布\]$")
    member.do("notice 我也要发")
    member.expect(r"^\[system\] 您没有发房间公告的权限！$")
    for b in (owner, admin, member):
        assert b.finish() == 0


def case_chat_rules(a):
    """Room 1004 (bits 0b1101, 5-second interval): a registered member may chat in public but
    not whisper; a tourist may do both; a second line inside the interval is refused."""
    s = Server(a, scale=10)
    m = Bot("小明", a, scale=10)
    m.login(10003, "pass123", "小明")
    t = Bot("tourist", a, scale=10)
    tid = t.tourist()
    m.enter(1004)
    m.expect(r"^\[system\] 您是注册用户，您进房间5秒后才能发公聊信息，公聊的间隔时间是5秒！$")
    t.enter(1004)
    t.expect(r"^\[system\] 您是游客用户，您进房间5秒后才能发公聊信息，公聊的间隔时间是5秒！$")
    m.expect(r"^\[enter\] 游客%d" % tid)
    # Past the interval (and the server's own count, which starts a moment later).
    m.do("wait 6000", "whisper %d secret" % tid, "say first", "say second")
    m.expect(r"^\[system\] 本房间不允许注册用户私聊！您所发送的信息未发出！$")
    m.expect(r"^\[private\] 小明\(10003\) -> 大家\(0\): first$")
    m.expect(r"^\[system\] 注册用户的公聊间隔时间还没有到！您所发送的信息未发出！$")
    t.expect(r"^\[public\] 小明\(10003\) -> 大家\(0\): first$")
    t.do("wait 6000", "whisper 10003 psst", "wait 6000", "say hi all")
    m.expect(r"^\[private\] 游客%d\(%d\) -> 小明\(10003\) \(whisper\): psst$" % (tid, tid))
    m.expect(r"^\[public\] 游客%d\(%d\) -> 大家\(0\): hi all$" % (tid, tid))
    t.absent(r"不允许游客", 0.1)
    m.absent(r"second$", 0.1)
    t.absent(r"second$", 0.3)
    for b in (m, t):
        assert b.finish() == 0


def case_signin_elsewhere(a):
    """A second sign-in with the same ID ends the first one's hall and rooms."""
    s = Server(a)
    first = Bot("first", a)
    first.login(10004, "pass123", "小红")
    first.enter(1001)
    second = Bot("second", a)
    second.login(10004, "pass123", "小红")
    first.expect(r"^\[hall\] 用户在别处登录，被迫下线。是否重新登录？$")
    first.expect(r"^\[bot\] hall ended$")
    first.do("say still here?")
    first.expect(r"^\[error\] not in a room$")
    assert first.finish() == 0 and second.finish() == 0


def case_room_timeout(a):
    """The server stops answering: the room leaves after 300 s without a keep-alive answer
    (session clock 100 times fast), with "因网络连接超时退出房间！", and the hall shows it closed."""
    s = Server(a)
    # The hall's keep-alive timer is set beyond the room's limit: its own 200 s rule would
    # otherwise end the sign-in (and close the room) first.
    t = Bot("tourist", a, scale=100, extra=["--hall-keepalive-ms", "100000000"])
    t.tourist()
    t.enter(1005)
    t.absent(r"因网络连接超时", 1.0)       # keep-alive answers hold the room for 100 s of session time
    s.stop_answering()
    t.expect(r"^\[room\] 1005 因网络连接超时退出房间！$", 30)
    t.expect(r"^\[hall\] 退出房间: 退出1005房间：游客乐园$")
    assert t.finish() == 0


VOICE_TEXT = ("The quick brown fox jumps over the lazy dog. "
              "Seven silver swans swim south in summer, singing softly.")


def speech_clip(folder, seconds=10):
    """A spoken sentence at 16 kHz mono, looped and cut to exactly `seconds`."""
    for tool in ("espeak-ng", "sox"):
        if not shutil.which(tool):
            raise Skip("%s is not installed" % tool)
    raw, mono, clip = (os.path.join(folder, n) for n in ("speech-raw.wav", "speech-16k.wav", "speech.wav"))
    subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, VOICE_TEXT], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", mono], check=True, timeout=30)
    subprocess.run(["sox", mono, clip, "repeat", "4", "trim", "0", str(seconds)], check=True, timeout=30)
    return clip


def run_voice(a, percent, tx_seed, rx_seed, drop_last=0):
    """Ten seconds of speech from 小明 to 小红 through the media relay, with `percent` of the
    media packets lost on each side (seeded), and the last `drop_last` frames of the stream
    lost on the way to the listener. The listener is told the sender's count of frames, so
    loss at the end counts exactly. Returns the figures both bots report and the paths of the
    received recording and of a loss-free decode of the same clip."""
    work = tempfile.mkdtemp(prefix="e2e-voice.")
    TEMPDIRS.append(work)
    clip = speech_clip(work)
    reference, received = os.path.join(work, "reference.wav"), os.path.join(work, "received.wav")
    rt = subprocess.run([os.path.join(ARGS.bin, "roombot"), "--codec-roundtrip", clip, reference],
                        capture_output=True, text=True, timeout=60)
    assert rt.returncode == 0, rt.stderr
    r = {"ref_frames": int(re.search(r"roundtrip: frames (\d+)", rt.stdout).group(1)),
         "reference": reference, "received": received}

    s = Server(a)
    loss = ["--drop-media", str(percent)]
    # The relay gives a member's stream only to viewers in a room where he holds a public
    # microphone: both enter, the speaker takes microphone 1 with the clip as his voice.
    rx = Bot("小红", a, extra=loss + ["--drop-seed", str(rx_seed)])
    rx.login(10004, "pass123", "小红")
    rx.enter(1001)
    tx = Bot("小明", a, extra=loss + ["--drop-seed", str(tx_seed)])
    tx.login(10003, "pass123", "小明")
    tx.enter(1001)
    tx.do("mic 1 " + clip)
    rx.expect(r"^\[mic\] panel 1 shows 小明\(10003\) relay ")
    rx.do("recv-audio 10003 %s --seconds 12 --frames %d%s"
          % (received, r["ref_frames"], " --drop-from %d" % (r["ref_frames"] - drop_last) if drop_last else ""))
    rx.expect(r"^\[audio\] recv registered at relay %s:8600$" % re.escape(a))
    tx.expect(r"^\[audio\] send registered$")
    tx.expect(r"^\[audio\] first frame sent seq 0 ")
    m = tx.expect(r"^\[audio\] send finished: frames (\d+)(?:, dropped (\d+) of (\d+) media datagrams)?", 20)
    r["sent"], r["tx_dropped"] = int(m.group(1)), int(m.group(2) or 0)

    m = rx.expect(r"^\[audio\] first frame received seq (\d+) \(stream sample offset (\d+)\)$")
    r["first_seq"], r["offset"] = int(m.group(1)), int(m.group(2))
    m = rx.expect(r"^\[audio\] first frame played (\d+) ms after its arrival \(playout delay 1000 ms; "
                  r"previous release step at (-?\d+) ms\)$")
    r["played_after"], r["previous_step"] = int(m.group(1)), int(m.group(2))
    m = rx.expect(r"^\[audio\] recv stopped: packets (\d+), frames (\d+) of (\d+) \(seq (\d+)\.\.(\d+)\), "
                  r"repaired (\d+), duplicates (\d+), lost (\d+) \((\d+) before the first frame received\), "
                  r"played (\d+), late (\d+), unplayed (\d+); "
                  r"on schedule (\d+) \(max (-?\d+) ms behind\), arrived after their time (\d+); "
                  r"wav (\d+) samples \((\d+) of silence\)(?:; missing seq [\d,.]+)?(?:, dropped (\d+) of (\d+) media datagrams \(\d+%\))?"
                  r"; lost at the end (\d+) \(by the sender's count\)$", 25)
    keys = ("packets", "frames", "expected", "start_seq", "last_seq", "repaired", "duplicates", "lost", "lost_at_start",
            "played", "late", "unplayed", "on_schedule", "behind", "after_time", "samples", "silence", "rx_dropped",
            "rx_seen", "lost_at_end")
    r.update(zip(keys, (int(g or 0) for g in m.groups())))
    assert tx.finish() == 0 and rx.finish() == 0
    print("voice %d%%: frames sent %d (sender dropped %d datagrams), receiver dropped %d of %d; frames received %d "
          "of %d (repaired %d, seq %d..%d, first received %d), played %d, late %d, lost %d (%d at the start), "
          "unplayed %d, lost at the end %d; first frame played %d ms after arrival (previous step %d ms); on schedule %d (max %d ms "
          "behind), arrived after their time %d; wav %d samples (%d of silence)"
          % (percent, r["sent"], r["tx_dropped"], r["rx_dropped"], r["rx_seen"], r["frames"], r["expected"],
             r["repaired"], r["start_seq"], r["last_seq"], r["first_seq"], r["played"], r["late"], r["lost"],
             r["lost_at_start"], r["unplayed"], r["lost_at_end"], r["played_after"], r["previous_step"], r["on_schedule"], r["behind"],
             r["after_time"], r["samples"], r["silence"]))
    assert r["sent"] == r["ref_frames"], (r["sent"], r["ref_frames"])
    return r


def case_voice_relay(a):
    """Ten seconds of speech from one member to another through the media relay, with 10%
    of the media packets lost on each side: repeats make the recording complete, playout
    starts one delay (1000 ms) after the first frame, and the result matches a loss-free
    decode of the same clip."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from segsnr import segmental_snr
    r = run_voice(a, 10, 1, 2)
    snr, segments, _ = segmental_snr(r["reference"], r["received"], r["offset"])
    print("voice_relay: segmental SNR %.2f dB over %d segments" % (snr, segments))
    # Loss happened on both sides and repeats repaired it.
    assert r["tx_dropped"] > 0 and r["rx_dropped"] > 0 and r["repaired"] > 0, r
    assert r["played"] >= 0.98 * r["sent"], "played %d of %d frames" % (r["played"], r["sent"])
    # The first frame plays at the first release step at or past one delay after its arrival.
    assert r["previous_step"] < 1000 <= r["played_after"], (r["previous_step"], r["played_after"])
    assert snr >= 10.0, "segmental SNR %.2f dB" % snr


def case_registration_refused(a):
    """The eleventh registration from one address within the hour is refused with the reason,
    and roombot exits non-zero after it."""
    a = "127.221.1.1"  # this case's own address
    s = Server(a)
    b = Bot("bot", a, scale=10)
    for i in range(10):
        b.do("register 新人%d secret-1" % i)
        b.expect(r"^\[bot\] registered (\d+)$")
    b.do("register 新人末 secret-1")
    b.expect(r"^\[register\] 注册失败！本地址一小时内注册次数过多，请稍后再试。$")
    b.expect(r"^\[error\] registration failed$")
    code = b.finish()
    assert code != 0, "roombot exited %d after a failed registration" % code


def case_voice_heavy_loss(a):
    """The same with 30% of the media packets lost on each side, seeded so that the first two
    frames never reach the listener in time (the very first is never asked for again): those
    count as lost, and what is played never rises more than 1 dB above the loss-free decode's
    peak (no bursts from inter blocks decoded against band levels from before a gap)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from segsnr import segmental_snr, whole_file
    r = run_voice(a, 30, 2, 10)
    seg, _, _ = segmental_snr(r["reference"], r["received"], r["offset"])
    snr, peak_ref, peak, over, clipped = whole_file(r["reference"], r["received"], r["offset"])
    print("voice_heavy_loss: whole-file SNR %.2f dB, segmental SNR %.2f dB; reference peak %d, received peak %d, "
          "%d samples more than 1 dB above the reference peak, %d at full scale" % (snr, seg, peak_ref, peak, over, clipped))
    assert r["first_seq"] > 0 and r["start_seq"] == 0 and r["lost_at_start"] >= 1, r
    # Every frame the sender sent is either received or counted lost.
    assert r["frames"] + r["lost"] == r["expected"] == r["sent"] == r["last_seq"] + 1 + r["lost_at_end"], r
    assert over == 0 and clipped == 0, (over, clipped)
    assert snr > 0.0, "whole-file SNR %.2f dB" % snr
case_voice_heavy_loss.address = "127.223.1.1"


def case_voice_end_loss(a):
    """The last two frames of a stream never reach the listener: nothing follows them to show
    the gap, so only the end of the stream (here the sender's count) shows them; they count
    as lost, at the end, and are listed as missing."""
    r = run_voice(a, 0, 1, 2, drop_last=2)
    assert r["last_seq"] == r["sent"] - 3, r
    assert r["lost"] == 2 and r["lost_at_end"] == 2 and r["lost_at_start"] == 0, r
    assert r["frames"] + r["lost"] == r["expected"] == r["sent"], r
case_voice_end_loss.address = "127.138.1.1"


CASES = [case_signin, case_wrong_password, case_discovery_timeout, case_register_then_signin,
         case_password_room, case_chat, case_room_staff, case_chat_rules, case_signin_elsewhere,
         case_room_timeout, case_voice_relay, case_registration_refused, case_voice_heavy_loss,
         case_voice_end_loss]


def cleanup():
    for p in STARTED:
        if p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGCONT)
                p.kill()
            except OSError:
                pass
    for p in STARTED:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            pass
    for d in TEMPDIRS:
        shutil.rmtree(d, ignore_errors=True)
    TEMPDIRS.clear()


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seed", required=True)
    ap.add_argument("--case")
    ap.add_argument("--list", action="store_true")
    ARGS = ap.parse_args()
    if ARGS.list:
        print("\n".join(c.__name__[5:] for c in CASES))
        return 0
    return run_cases(CASES, addr, ARGS.case)


def run_cases(cases, address, only=None):
    """Runs the named case (or all), case i on address(i); the exit code of the run."""
    names = {c.__name__[5:]: (i, c) for i, c in enumerate(cases)}
    todo = [only] if only else list(names)
    failed = skipped = 0
    for name in todo:
        i, fn = names[name]
        t0 = time.monotonic()
        try:
            fn(getattr(fn, "address", None) or address(i))
            print("PASS %s (%.1f s)" % (name, time.monotonic() - t0))
        except Skip as e:
            skipped += 1
            print("SKIP %s: %s" % (name, e))
        except (Failure, AssertionError, subprocess.TimeoutExpired) as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
        finally:
            cleanup()
            STARTED.clear()
    if failed:
        return 1
    return SKIPPED_EXIT if skipped == len(todo) else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: (cleanup(), sys.exit(1)))
    sys.exit(main())
