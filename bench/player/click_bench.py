#!/usr/bin/python3
"""Clicks of the controls, as heard on the test device's monitor (a float32 null sink, so that
16-bit quantisation does not set the floor). A steady 440 Hz tone at -6 dBFS plays; for each of
PAUSE, RESUME, SEEK, STOP, VOLUME 1 -> 0.2 and VOLUME 0.2 -> 1, repeated `--runs` times:

- jump: the largest sample-to-sample step near the action over the tone's own largest step
  (target at most 1.5x);
- HF: the level above 4 kHz (RMS, dB relative to full scale) in the 10 ms around the action,
  centred where it is highest (target at most -80 dBFS); the steady tone's own figure is printed
  as the floor;
- inserted silence: runs in which VOLUME or SEEK put a millisecond or more of silence into the
  tone (target 0);
- heard after: from the request to the first change of the tone's level on the monitor (within
  about 10 ms, the monitor's own latency).

Medians are printed per action.

    bench/player/click_bench.py BUILD_DIR [--runs 10] [--fade-ms N] [--device NAME]
                                [--device-kind pulse|pipewire]

Without --fade-ms the player runs with its default (a binary that predates fades has none).
Without --device it plays on ALSA's `default` (through the sound server's ALSA plugin);
`--device pulseaudio` plays on the same sink through the PulseAudio output. `--device-kind
pipewire` runs the test device's PipeWire mode, where `--device pipewire` plays through the
PipeWire output.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import tempfile

import numpy as np
import websockets
from benchlib import test_device
from monitor import Monitor
from play_cpu import Player

RATE = 48000
AMPLITUDE = 0.5  # -6 dBFS
FREQ = 440.0
TONE_STEP = AMPLITUDE * 2 * np.sin(np.pi * FREQ / RATE)  # the tone's own largest step
SILENCE_RUN = RATE // 1000  # a millisecond


def high_pass(cutoff_hz=4000.0, taps=511, beta=14.0):
    """A linear-phase FIR that keeps what lies above `cutoff_hz`: its stop band (below about
    2.5 kHz, the tone included) is some 140 dB down."""
    n = np.arange(taps) - (taps - 1) / 2
    fc = (cutoff_hz - 1500.0) / RATE  # the low-pass to subtract, centred in the transition
    low = 2 * fc * np.sinc(2 * fc * n) * np.kaiser(taps, beta)
    low /= low.sum()
    high = -low
    high[(taps - 1) // 2] += 1.0
    return high


HIGH_PASS = high_pass()


def hf_level(x):
    """The loudest 10 ms above 4 kHz in `x` (one channel), in dB re full scale (RMS)."""
    hp = np.convolve(x, HIGH_PASS, mode="same")
    edge = len(HIGH_PASS)
    hp = hp[edge:-edge]
    win = RATE // 100
    power = np.convolve(hp * hp, np.ones(win) / win, mode="valid")
    return 10 * np.log10(max(power.max(), 1e-30))


def largest_jump(x):
    return np.abs(np.diff(x)).max() / TONE_STEP


def inserted_silence(x):
    """Whether `x` holds a run of SILENCE_RUN quiet frames between two stretches of tone."""
    quiet = np.abs(x) < 1e-4
    loud = np.nonzero(~quiet)[0]
    if len(loud) == 0:
        return False
    inner = quiet[loud[0]:loud[-1] + 1].astype(np.int32)
    if len(inner) < SILENCE_RUN:
        return False
    return bool((np.convolve(inner, np.ones(SILENCE_RUN, np.int32), mode="valid") ==
                 SILENCE_RUN).any())


def make_tone(path):
    tone = f"{AMPLITUDE}*sin(2*PI*{FREQ}*t)"
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                    "lavfi", "-i", f"aevalsrc=exprs={tone}|{tone}:s={RATE}:d=60:c=stereo",
                    "-c:a", "pcm_f32le", path], check=True)


async def send(ws, command, args=None):
    msg = {"command": command}
    if args is not None:
        msg["args"] = args
    await ws.send(json.dumps(msg))


async def play(ws, path):
    await send(ws, "PLAY", {"path": path, "duration": 0, "is_paused": False})


ACTIONS = ["PAUSE", "RESUME", "SEEK", "STOP", "VOLUME 1->0.2", "VOLUME 0.2->1"]


async def one_run(ws, monitor, tone, action, i):
    """Sets the scene, acts, and returns the monitor's frames around the action."""
    await send(ws, "VOLUME", 0.2 if action == "VOLUME 0.2->1" else 1.0)
    await play(ws, tone)
    await asyncio.sleep(0.6)
    if action == "RESUME":
        await send(ws, "PAUSE")
        await asyncio.sleep(0.4)
    mark = monitor.frames()
    await asyncio.sleep(0.1)
    sent = monitor.frames() - mark
    if action == "PAUSE":
        await send(ws, "PAUSE")
    elif action == "RESUME":
        await send(ws, "RESUME")
    elif action == "SEEK":
        # A different phase of the tone each time.
        await send(ws, "SEEK", 20 + i * 1.37 + 0.000123)
    elif action == "STOP":
        await send(ws, "STOP")
    elif action == "VOLUME 1->0.2":
        await send(ws, "VOLUME", 0.2)
    else:
        await send(ws, "VOLUME", 1.0)
    await asyncio.sleep(1.0)
    x = monitor.samples(mark)[:, 0].astype(np.float64)
    await send(ws, "STOP")
    await asyncio.sleep(0.2)
    return x, sent


def heard_after(x, sent):
    """Milliseconds from frame `sent` to the first 10 ms whose peak differs from the first's."""
    block = RATE // 100
    peaks = np.abs(x[:len(x) // block * block]).reshape(-1, block).max(axis=1)
    start = peaks[0]
    changed = np.nonzero(np.abs(peaks - start) > 0.1 * max(start, 0.05))[0]
    return (changed[0] * block - sent) * 1000 / RATE if len(changed) else float("nan")


def measure(x, sent, action):
    return {
        "after": heard_after(x, sent),
        "jump": largest_jump(x),
        "hf": hf_level(x),
        "silence": inserted_silence(x),
    }


async def bench(binary, env, runs, fade_ms, device):
    with tempfile.TemporaryDirectory() as work:
        tone = os.path.join(work, "tone.wav")
        make_tone(tone)
        args = [] if fade_ms is None else ["--fade-ms", str(fade_ms)]
        if device is not None:
            args += ["--device", device]
        # The PulseAudio output finds the test device's server here.
        env = dict(env, PULSE_SERVER=env["KAVRO_TEST_PULSE_SERVER"])
        p = Player(binary, env, work, args)
        results = {a: [] for a in ACTIONS}
        floor = None
        try:
            with Monitor(env["KAVRO_TEST_PULSE_SERVER"], latency_msec=10) as monitor:
                # Never read: events pile up unbounded, and no keep-alive waits on them.
                async with websockets.connect(f"ws://127.0.0.1:{p.port}/ws", ping_interval=None,
                                              max_queue=None) as ws:
                    await play(ws, tone)
                    await asyncio.sleep(0.6)
                    mark = monitor.frames()
                    await asyncio.sleep(0.5)
                    floor = hf_level(monitor.samples(mark)[:, 0].astype(np.float64))
                    await send(ws, "STOP")
                    for i in range(runs):
                        for action in ACTIONS:
                            x, sent = await one_run(ws, monitor, tone, action, i)
                            results[action].append(measure(x, sent, action))
        finally:
            p.stop()
    return floor, results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--fade-ms", type=int, default=None)
    ap.add_argument("--device", default=None)
    ap.add_argument("--device-kind", choices=("pulse", "pipewire"), default="pulse")
    args = ap.parse_args()
    binary = os.path.join(args.build, "src", "vorlune-kavro")
    os.environ["KAVRO_TEST_SINK_FORMAT"] = "float32le"
    with test_device(args.device_kind) as env:
        floor, results = asyncio.run(bench(binary, env, args.runs, args.fade_ms, args.device))
    print(f"steady tone above 4 kHz: {floor:.1f} dBFS")
    print(f"{'action':<15} {'jump':>7} {'HF dBFS':>8} {'heard after':>12}  inserted silence"
          f"  (medians of {args.runs})")
    for action in ACTIONS:
        rows = results[action]
        jump = statistics.median(r["jump"] for r in rows)
        hf = statistics.median(r["hf"] for r in rows)
        after = statistics.median(r["after"] for r in rows)
        silent = sum(r["silence"] for r in rows)
        extra = f"{silent} of {len(rows)}" if action.startswith(("VOLUME", "SEEK")) else "-"
        print(f"{action:<15} {jump:>6.1f}x {hf:>8.1f} {after:>9.0f} ms  {extra}")


if __name__ == "__main__":
    main()
