#!/usr/bin/env python3
"""End-to-end video cases: a member on public microphone 1 of room 1001 sends the synthetic
camera (320 x 240, 10 frames per second asked, thinned from 30) with a tone through
communityd's media relay; another member in the room receives, reads the frame number back
from every shown picture and compares it with the same frame drawn again. Each case runs its
own communityd on 127.226.<n>.1 with the helpers of e2e.py.

    video_e2e.py --bin BUILD/bin --seed data/demo-site.sql --case loss10
"""
import argparse
import os
import re
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Bot, Server, TEMPDIRS  # noqa: E402

SUMMARY = (r"^\[video\] recv stopped: fragments (\d+) \(refused (\d+)\), frames completed (\d+), shown (\d+), "
           r"skipped (\d+); synthetic frames (-?\d+)\.\.(-?\d+), psnr median ([\d.]+) p5 ([\d.]+) over (\d+), "
           r"unreadable (\d+); y4m (\d+) frames")
SENT = r"^\[video\] send stopped: frames (\d+), key frames (\d+), fragments (\d+), audio frames (\d+)"


def loss_case(a, percent, seconds=10):
    """The stream for `seconds` with `percent` of the media packets lost on each side."""
    work = tempfile.mkdtemp(prefix="e2e-video.")
    TEMPDIRS.append(work)
    out = os.path.join(work, "shown.y4m")
    Server(a)
    loss = ["--drop-media", str(percent)] if percent else []
    rx = Bot("小红", a, extra=loss + ["--drop-seed", "2"])
    rx.login(10004, "pass123", "小红")
    rx.enter(1001)
    tx = Bot("小明", a, extra=loss + ["--drop-seed", "1"])
    tx.login(10003, "pass123", "小明")
    tx.enter(1001)
    tx.do("mic 1 synthetic")
    rx.expect(r"^\[mic\] panel 1 shows 小明\(10003\) relay ")
    rx.do("recv-video 10003 %s --seconds %d --quiet" % (out, seconds + 3))
    tx.expect(r"^\[video\] send registered$")
    tx.expect(r"^\[video\] first fragment sent$")
    m = rx.expect(r"^\[video\] first picture 320x240 shown (\d+) ms after the start$")
    rx.expect(r"^\[video\] recv registered at relay %s:8600$" % re.escape(a))
    time.sleep(seconds)
    tx.do("mic-release")
    sent, keys, fragments, audio = (int(g) for g in tx.expect(SENT).groups()[:4])
    m = rx.expect(SUMMARY, seconds + 10)
    (frags, refused, completed, shown, skipped, first, last, median, p5, measured, unreadable,
     y4m) = (float(g) if "." in g else int(g) for g in m.groups())
    assert tx.finish() == 0 and rx.finish() == 0
    ratio = shown / sent if sent else 0
    print("video loss %d%% both ways: sent %d frames (%d key, %d fragments, %d audio frames), received %d "
          "fragments, completed %d, shown %d (%.1f%% of sent), skipped %d; PSNR median %.2f dB, 5th percentile "
          "%.2f dB over %d frames; unreadable %d; y4m %d frames; camera frames %d..%d"
          % (percent, sent, keys, fragments, audio, frags, completed, shown, 100 * ratio, skipped, median, p5,
             measured, unreadable, y4m, first, last))
    # 7.5 frames per second: the 30 per second camera thinned by the 100 ms rule.
    assert 6.5 * seconds <= sent <= 8.5 * (seconds + 1), sent
    assert unreadable == 0 and y4m == shown and measured == shown
    assert median >= 26.0 and p5 >= 24.0, (median, p5)
    floor = {0: 0.97, 5: 0.6, 10: 0.4}[percent]
    assert ratio >= floor, "shown %d of %d" % (shown, sent)


def case_loss0(a):
    loss_case(a, 0)


def case_loss5(a):
    loss_case(a, 5)


def case_loss10(a):
    loss_case(a, 10)


def case_midstream(a):
    """A viewer starting while the stream runs shows a picture within the key-frame interval
    (2 s at 7.5 frames per second) plus the playout delay (1 s) and a little."""
    Server(a)
    tx = Bot("小明", a)
    tx.login(10003, "pass123", "小明")
    tx.enter(1001)
    tx.do("mic 1 synthetic")
    tx.expect(r"^\[video\] first fragment sent$")
    worst = 0
    for delay in (4.3, 2.9, 4.7):  # the last one joins past 300 packets (the channel resynchronises)
        time.sleep(delay)
        rx = Bot("小红", a)
        rx.login(10004, "pass123", "小红")
        rx.enter(1001)
        rx.do("recv-video 10003 - --quiet")
        m = rx.expect(r"^\[video\] first picture 320x240 shown (\d+) ms after the start$", 10)
        worst = max(worst, int(m.group(1)))
        print("video mid-stream: first picture %s ms after the viewer started" % m.group(1))
        assert rx.finish() == 0
    tx.do("mic-release")
    assert tx.finish() == 0
    assert worst <= 3500, worst


CASES = [case_loss0, case_loss5, case_loss10, case_midstream]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seed", required=True)
    ap.add_argument("--case")
    e2e.ARGS = ap.parse_args()
    return e2e.run_cases(CASES, lambda i: "127.226.%d.1" % (i + 1), e2e.ARGS.case)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: (e2e.cleanup(), sys.exit(1)))
    sys.exit(main())
