#!/usr/bin/env python3
"""Segmental SNR of a received recording against a reference decode of the same clip.

Both files are 16-bit mono PCM WAV at one rate. The received file begins `offset` samples
into the reference (where its first frame sits in the stream). The reference is cut into
20 ms segments; segments quieter than 50 dB below full scale carry no speech and are left
out; each remaining segment's SNR is clamped to [-10, 35] dB and the mean is the result.

    segsnr.py REFERENCE.wav RECEIVED.wav [--offset N]
"""
import argparse
import array
import math
import sys
import wave

SEGMENT_MS = 20
FLOOR_DB, CEIL_DB = -10.0, 35.0
SILENT_DBFS = -50.0


def read_pcm(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise ValueError("%s: not 16-bit mono PCM" % path)
        rate = w.getframerate()
        data = array.array("h")
        data.frombytes(w.readframes(w.getnframes()))
    if sys.byteorder != "little":
        data.byteswap()
    return rate, data


def segmental_snr(ref_path, test_path, offset=0):
    """(mean segmental SNR in dB, segments measured, segments compared)."""
    rate, ref = read_pcm(ref_path)
    rate2, test = read_pcm(test_path)
    if rate != rate2:
        raise ValueError("sample rates differ: %d and %d" % (rate, rate2))
    seg = rate * SEGMENT_MS // 1000
    silent = (32768.0 * 10 ** (SILENT_DBFS / 20)) ** 2 * seg
    n = min(len(ref) - offset, len(test))
    values, compared = [], 0
    for start in range(0, n - seg + 1, seg):
        compared += 1
        r = ref[offset + start:offset + start + seg]
        t = test[start:start + seg]
        signal = sum(x * x for x in r)
        if signal < silent:
            continue
        noise = sum((x - y) * (x - y) for x, y in zip(r, t))
        snr = CEIL_DB if noise == 0 else 10 * math.log10(signal / noise)
        values.append(min(CEIL_DB, max(FLOOR_DB, snr)))
    if not values:
        raise ValueError("no segment with signal")
    return sum(values) / len(values), len(values), compared


def whole_file(ref_path, test_path, offset=0, over_db=1.0):
    """Whole-file comparison: (SNR in dB, reference peak, received peak, received samples more
    than `over_db` above the reference's peak, received samples at full scale)."""
    rate, ref = read_pcm(ref_path)
    rate2, test = read_pcm(test_path)
    if rate != rate2:
        raise ValueError("sample rates differ: %d and %d" % (rate, rate2))
    n = min(len(ref) - offset, len(test))
    r, t = ref[offset:offset + n], test[:n]
    signal = sum(x * x for x in r)
    noise = sum((x - y) * (x - y) for x, y in zip(r, t))
    peak_ref = max((abs(x) for x in r), default=0)
    limit = peak_ref * 10 ** (over_db / 20)
    peak = max((abs(x) for x in test), default=0)
    over = sum(1 for x in test if abs(x) > limit)
    clipped = sum(1 for x in test if x in (32767, -32768))
    snr = 99.0 if noise == 0 else 10 * math.log10(max(signal, 1) / noise)
    return snr, peak_ref, peak, over, clipped


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reference")
    ap.add_argument("received")
    ap.add_argument("--offset", type=int, default=0)
    a = ap.parse_args()
    snr, used, compared = segmental_snr(a.reference, a.received, a.offset)
    print("segmental SNR %.2f dB over %d of %d segments" % (snr, used, compared))
    return 0


if __name__ == "__main__":
    sys.exit(main())
