#!/usr/bin/env python3
"""End-to-end cases of the room microphones: roombot processes against a communityd of
their own on 127.224.<case>.1 (the driver pieces of e2e.py).

    mic_e2e.py --bin BUILD/bin --seed data/demo-site.sql --case NAME
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Bot, Failure, Skip  # noqa: E402


class Server:
    """communityd with an operator socket and a short microphone minute."""

    def __init__(self, addr, minute_ms=60000):
        self.addr = addr
        self.dir = tempfile.mkdtemp(prefix="e2e-mic.")
        e2e.TEMPDIRS.append(self.dir)
        self.sock = os.path.join(self.dir, "admin.sock")
        argv = [os.path.join(e2e.ARGS.bin, "communityd"), "--address", addr, "--db", os.path.join(self.dir, "site.db"),
                "--seed", e2e.ARGS.seed, "--http-port", "18080", "--admin-socket", self.sock,
                "--mic-minute-ms", str(minute_ms)]
        self.p = e2e.start(argv)
        self.err = e2e.Lines(self.p.stderr, "communityd")
        self.err.expect(r"communityd: serving", 20)

    def admin(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.sock)
            s.sendall((line + "\n").encode())
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return reply.decode("utf-8", "replace").strip()


def member(a, uid, nick, pw="pass123", room=1001):
    b = Bot(nick, a)
    b.login(uid, pw, nick)
    b.enter(room)
    return b


def case_public_mic(a):
    """A takes public microphone 1 and speaks; B and C in the room hear it through the room's
    microphone flow and their recordings match the loss-free codec round trip; D in another
    room and a tourist who never entered are refused by the relay; the owner pulls A off."""
    from segsnr import segmental_snr
    work = tempfile.mkdtemp(prefix="e2e-mic-voice.")
    e2e.TEMPDIRS.append(work)
    clip = e2e.speech_clip(work, seconds=6)
    reference = os.path.join(work, "reference.wav")
    rt = subprocess.run([os.path.join(e2e.ARGS.bin, "roombot"), "--codec-roundtrip", clip, reference],
                        capture_output=True, text=True, timeout=60)
    assert rt.returncode == 0, rt.stderr

    s = Server(a)
    owner = member(a, 10000, "阿福", "owner123")
    hearers = {}
    for uid, nick in ((10004, "小红"), (10005, "小刚")):
        b = member(a, uid, nick)
        path = os.path.join(work, "heard-%d.wav" % uid)
        b.do("hear 1 " + path)
        b.expect(r"^\[mic\] hearing panel 1 into ")
        hearers[nick] = (b, path)
    d = member(a, 10002, "小龙", "vip123", room=1005)
    t = Bot("tourist", a)
    t.tourist()

    speaker = member(a, 10003, "小明")
    speaker.do("mic 1 " + clip)
    speaker.expect(r"^\[mic\] panel 1 shows 小明\(10003\) \(own\) relay %s:8500$" % re.escape(a))
    speaker.expect(r"^\[audio\] send registered$")
    for nick, (b, _) in hearers.items():
        b.expect(r"^\[mic-notice\] 小明\(10003\) kind 0 -> 1$")
        b.expect(r"^\[audio\] recv registered at relay ")
    # Not in the room / never entered a room: the relay directory refuses.
    d.do("recv-audio 10003 %s" % os.path.join(work, "d.wav"))
    d.expect(r"^\[audio\] recv refused$")
    t.do("recv-audio 10003 %s" % os.path.join(work, "t.wav"))
    t.expect(r"^\[audio\] recv refused$")
    speaker.expect(r"^\[audio\] send finished: frames (\d+)", 20)
    time.sleep(1.5)  # the last second still plays out

    # The owner pulls the speaker off: everyone's panel empties, the recordings end.
    owner.do("pull 10003")
    owner.expect(r"^\[system\] 成功抱用户下麦$")
    speaker.expect(r"^\[system\] 你 被 阿福\(10000\) 强制下麦$")
    speaker.expect(r"^\[mic\] sending stopped$")
    results = []
    for nick, (b, path) in hearers.items():
        b.expect(r"^\[system\] 小明\(10003\) 被 阿福\(10000\) 强制下麦$")
        stamp_to_play = int(re.search(r"first frame played (-?\d+) ms after its sender stamped it",
                                      "\n".join(b.out.seen)).group(1))
        m = b.expect(r"^\[audio\] recv stopped: packets (\d+), frames (\d+) of (\d+) .* played (\d+), late (\d+)")
        offset = int(re.search(r"stream sample offset (\d+)",
                               "\n".join(l for l in b.out.seen if "first frame received" in l)).group(1))
        snr, segments, _ = segmental_snr(reference, path, offset)
        results.append((nick, snr, segments, int(m.group(4)), stamp_to_play))
    for b in [owner, speaker, d, t] + [h[0] for h in hearers.values()]:
        assert b.finish() == 0
    for nick, snr, segments, played, stamp_to_play in results:
        # Mouth to ear on this path: the 100 ms capture chunk, then stamp to playing.
        print("public_mic: %s heard %d frames, segmental SNR %.2f dB over %d segments against the loss-free round "
              "trip; first frame played %d ms after its sender stamped it (capture chunk 100 ms + playout delay "
              "1000 ms + the rest %d ms)" % (nick, played, snr, segments, stamp_to_play, stamp_to_play - 1000))
        assert snr >= 10.0, (nick, snr)
        assert 1000 <= stamp_to_play < 1200, stamp_to_play


def case_queue(a):
    """All three public microphones taken: the next member waits in the queue (this room
    queues by itself) and is moved up with reason 12 when one is released; a member leaving
    the room frees his microphone for the next in the queue."""
    s = Server(a)
    bots = {}
    for uid, nick, pw in ((10003, "小明", "pass123"), (10004, "小红", "pass123"), (10005, "小刚", "pass123"),
                          (10001, "小雪", "admin123"), (10002, "小龙", "vip123")):
        bots[uid] = member(a, uid, nick, pw)
    for i, uid in enumerate((10003, 10004, 10005)):
        bots[uid].do("mic 1")
        bots[uid].expect(r"^\[mic\] panel %d shows .*\(own\)" % (i + 1))
    bots[10001].do("mic 1")
    bots[10001].expect(r"^\[system\] 麦序已满，你已在排麦列表等待$")
    bots[10002].do("mic 1")
    bots[10002].expect(r"^\[mic\] queue 10001 10002$")
    bots[10003].expect(r"^\[mic\] queue 10001 10002$")

    bots[10003].do("mic-release")
    bots[10001].expect(r"^\[system\] 你 被 系统 由排麦抱上公麦$")
    bots[10001].expect(r"^\[mic\] panel 1 shows 小雪\(10001\) \(own\)")
    bots[10001].expect(r"^\[mic\] sending ")
    bots[10005].expect(r"^\[mic\] panel 1 shows 小雪\(10001\) relay")

    # Leaving the room: 小红's microphone (panel 2) goes to the next in the queue.
    bots[10004].do("leave")
    bots[10002].expect(r"^\[mic\] panel 2 shows 小龙\(10002\) \(own\)", 20)
    bots[10005].expect(r"^\[mic\] panel 2 shows 小龙\(10002\) relay")
    for b in bots.values():
        assert b.finish() == 0


def case_time_limit(a):
    """A free public microphone with one minute of microphone time (a minute of 3 s here):
    the member is taken off by the system with reason 1."""
    s = Server(a, minute_ms=3000)
    assert s.admin("roominfo 1005 micflags=63 freemic=1") == "ok"
    speaker = member(a, 10003, "小明", room=1005)
    other = member(a, 10004, "小红", room=1005)
    speaker.do("mic 1")
    speaker.expect(r"^\[mic\] panel 1 shows 小明\(10003\) \(own\)")
    other.expect(r"^\[mic\] panel 1 time left \d s$", 10)
    speaker.expect(r"^\[system\] 你 因上麦时间到下麦$", 10)
    speaker.expect(r"^\[mic\] sending stopped$")
    other.expect(r"^\[system\] 小明\(10003\) 因上麦时间到下麦$")
    other.expect(r"^\[mic\] panel 1 empty$")
    # The owner closes microphone 2 (flags 0b110011): everyone is told.
    assert s.admin("roominfo 1005 micflags=51") == "ok"
    other.expect(r"^\[mic\] panel 2 closed$")
    assert speaker.finish() == 0 and other.finish() == 0


def case_private_mic(a):
    """Private microphones: kind 2 with a one-to-one connection; kind 4 with the owner's
    confirmation, accepted for one member and refused for another; the owner's viewer list."""
    s = Server(a)
    owner = member(a, 10000, "阿福", "owner123")
    vip = member(a, 10002, "小龙", "vip123")
    admin = member(a, 10001, "小雪", "admin123")
    plain = member(a, 10003, "小明")

    owner.do("mic 2")
    owner.expect(r"^\[mic\] private panel 阿福\(10000\) \(own\) open")
    owner.expect(r"^\[mic\] sending ")
    vip.do("connect-private 10000")
    vip.expect(r"^\[system\] 请求单连操作成功，等待连接中。。。$")
    vip.expect(r"^\[system\] 单连视频成功！$")
    vip.expect(r"^\[mic\] private panel 阿福\(10000\) open relay %s:8500$" % re.escape(a))
    owner.expect(r"^\[system\] 小龙\(10002\) 观看您的私麦$")
    plain.do("connect-private 10000")
    plain.expect(r"^\[system\] 您的权限不够,连接失败！$")
    vip.do("close-private 10000")
    vip.expect(r"^\[mic\] private panel 阿福\(10000\) closed$")

    owner.do("mic 4")
    owner.expect(r"^\[mic-notice\] 阿福\(10000\) kind 2 -> 4$")
    vip.do("connect-private 10000")
    owner.expect(r"^\[mic\] request 小龙\(10002\)请求连接你的视频 ")
    owner.do("accept-private 10002")
    vip.expect(r"^\[system\] 阿福\(10000\)同意你的单连视频请求$")
    vip.expect(r"^\[system\] 单连视频成功！$")
    admin.do("connect-private 10000")
    owner.expect(r"^\[mic\] request 小雪\(10001\)请求连接你的视频 ")
    owner.do("refuse-private 10001")
    admin.expect(r"^\[system\] 阿福\(10000\)拒绝你的单连视频请求$")
    admin.absent(r"单连视频成功", 1.0)

    # The owner leaves his microphone: the viewer's panel closes.
    owner.do("mic-release")
    vip.expect(r"^\[mic\] private panel 阿福\(10000\) closed$")
    for b in (owner, vip, admin, plain):
        assert b.finish() == 0


CASES = [case_public_mic, case_queue, case_time_limit, case_private_mic]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seed", required=True)
    ap.add_argument("--case")
    e2e.ARGS = ap.parse_args()
    return e2e.run_cases(CASES, lambda i: "127.224.%d.1" % (i + 1), e2e.ARGS.case)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: (e2e.cleanup(), sys.exit(1)))
    sys.exit(main())
