#!/usr/bin/python3
"""Playback cost on the test audio device, in one run:

- CPU time of the player while it plays the 10-second Opus fixture and an MP3 of the same
  length, each against aplay playing the same decoded PCM (ratio player/aplay; target for Opus:
  at most 2). The player is measured from the PLAY request to End; aplay over its whole run,
  start-up included, which favours aplay a little.
- From the sink's monitor, i.e. what was heard and when (median of 20 each): PLAY request to the
  first audible sample (target 20 ms), SEEK request to the first sample of the target heard
  (target 20 ms), PAUSE request to silence (target 10 ms). Each is printed with its ratio to
  the target.

    bench/player/play_cpu.py BUILD_DIR [--runs 3]
"""

import argparse
import asyncio
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


import numpy as np
import websockets
from benchlib import build_paths, proc_cpu, start_player, test_device
from monitor import Monitor, first_loud, first_silent



def write_conf(path, capture, server):
    with open(path, "w") as f:
        f.write(f'pcm.!default {{ type file slave.pcm "sink" file "{capture}" format "raw" }}\n'
                f'pcm.sink {{ type pulse server "{server}" }}\n'
                f'ctl.!default {{ type pulse server "{server}" }}\n')


class Player:
    def __init__(self, binary, env, workdir, args=()):
        self.capture = os.path.join(workdir, "capture.raw")
        conf = os.path.join(workdir, "asound.conf")
        write_conf(conf, self.capture, env["KAVRO_TEST_PULSE_SERVER"])
        self.proc, self.port = start_player(binary, list(args), dict(env, ALSA_CONFIG_PATH=conf))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)

    def capture_frames(self):
        try:
            return os.path.getsize(self.capture) // 8
        except FileNotFoundError:
            return 0


async def play_and_wait(port, path):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
        await ws.send(json.dumps({"command": "PLAY", "args": {"path": path, "duration": 0,
                                                               "is_paused": False}}))
        while True:
            frame = json.loads(await asyncio.wait_for(ws.recv(), 60))
            ev = frame.get("event", {})
            if ev.get("type") == "PlaybackStateChanged" and ev.get("state") == "End":
                return


def player_cpu(binary, env, path):
    with tempfile.TemporaryDirectory() as work:
        p = Player(binary, env, work)
        time.sleep(0.5)
        before = proc_cpu(p.proc.pid)
        asyncio.run(play_and_wait(p.port, path))
        used = proc_cpu(p.proc.pid) - before
        p.stop()
        return used


def aplay_cpu(env, raw_f32):
    before = os.times()
    subprocess.run(["aplay", "-q", "-t", "raw", "-f", "FLOAT_LE", "-r", "48000", "-c", "2",
                    raw_f32], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    after = os.times()
    return (after.children_user - before.children_user) + (after.children_system -
                                                           before.children_system)


RATE = 48000


def send(ws, obj):
    return ws.send(json.dumps(obj))


async def wait_for_frame(monitor, find, t0, limit=3.0):
    """Polls the monitor until find() gives a frame index; returns when it was heard after t0."""
    while time.monotonic() - t0 < limit:
        await asyncio.sleep(0.005)
        frame = find()
        if frame is not None:
            heard = monitor.heard_at(frame)
            if heard is not None:
                return heard - t0
    return None


def first_match(samples, probe):
    """The earliest frame at which `probe` (frames x 2) is heard exactly (16-bit mix)."""
    if len(samples) < len(probe):
        return None
    corr = np.correlate(samples[:, 0], probe[:, 0], mode="valid")
    matches = [int(lag) for lag in np.argsort(corr)[::-1][:64]
               if np.abs(samples[lag:lag + len(probe)] - probe).max() < 2e-3]
    return min(matches) if matches else None


def after(mark, frame):
    return None if frame is None else mark + frame


async def latency_runs(p, monitor, fixtures, count):
    play_ms, seek_ms, pause_ms = [], [], []
    tone = os.path.join(fixtures, "tone_pcm.wav")
    long_flac = os.path.join(fixtures, "long.flac")
    ref = np.fromfile(long_flac + ".ref.f32", dtype="<f4").reshape(-1, 2)
    async with websockets.connect(f"ws://127.0.0.1:{p.port}/ws") as ws:
        for _ in range(count):
            await asyncio.sleep(0.3)
            mark = monitor.frames()
            t0 = time.monotonic()
            await send(ws, {"command": "PLAY", "args": {"path": tone, "duration": 0,
                                                        "is_paused": False}})
            d = await wait_for_frame(
                monitor, lambda: after(mark, first_loud(monitor.samples(mark))), t0)
            if d is not None:
                play_ms.append(d * 1000)
            await send(ws, {"command": "STOP"})

        await send(ws, {"command": "PLAY", "args": {"path": long_flac, "duration": 0,
                                                    "is_paused": False}})
        await asyncio.sleep(0.5)
        for i in range(count):
            # A different second each time: each second of the file has a tone of its own.
            target = 2 + (i * 7) % 37 + 0.25
            probe = ref[int(target * RATE):int(target * RATE) + 480]
            mark = monitor.frames()
            t0 = time.monotonic()
            await send(ws, {"command": "SEEK", "args": target})
            d = await wait_for_frame(
                monitor, lambda: after(mark, first_match(monitor.samples(mark), probe)), t0)
            if d is not None:
                seek_ms.append(d * 1000)
            await asyncio.sleep(0.3)

        await send(ws, {"command": "PLAY", "args": {"path": tone, "duration": 0,
                                                    "is_paused": False}})
        await asyncio.sleep(0.5)
        for _ in range(count):
            mark = monitor.frames()
            t0 = time.monotonic()
            await send(ws, {"command": "PAUSE"})
            d = await wait_for_frame(
                monitor, lambda: after(mark, first_silent(monitor.samples(mark))), t0)
            if d is not None:
                pause_ms.append(d * 1000)
            await send(ws, {"command": "RESUME"})
            await asyncio.sleep(0.3)
        await send(ws, {"command": "STOP"})
    return play_ms, seek_ms, pause_ms


def report(label, values, target_ms, count):
    if not values:
        print(f"{label}: no measurement")
        return
    median = statistics.median(values)
    print(f"{label} over {len(values)}/{count}: median {median:.1f} ms, min {min(values):.1f} ms, "
          f"max {max(values):.1f} ms; target {target_ms} ms, ratio {median / target_ms:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--plays", type=int, default=20)
    args = ap.parse_args()
    binary, fixtures = build_paths(args.build_dir)
    with test_device() as env:
        for name in ("tone.opus", "tone.mp3"):
            path = os.path.join(fixtures, name)
            ratios = []
            for i in range(args.runs):
                ours = player_cpu(binary, env, path)
                theirs = aplay_cpu(env, path + ".ref.f32")
                ratios.append(ours / theirs if theirs > 0 else float("inf"))
                print(f"{name} run {i + 1}: player {ours:.3f} s CPU, aplay {theirs:.3f} s CPU, "
                      f"ratio {ratios[-1]:.2f}")
            print(f"{name}: median CPU ratio player/aplay {statistics.median(ratios):.2f}")
        with tempfile.TemporaryDirectory() as work:
            p = Player(binary, env, work)
            # Finer arrival times than the tests need: the figures are in milliseconds.
            monitor = Monitor(env["KAVRO_TEST_PULSE_SERVER"], latency_msec=5)
            try:
                play_ms, seek_ms, pause_ms = asyncio.run(
                    latency_runs(p, monitor, fixtures, args.plays))
            finally:
                monitor.close()
                p.stop()
        report("PLAY to first audible sample", play_ms, 20, args.plays)
        report("SEEK to first sample of the target heard", seek_ms, 20, args.plays)
        report("PAUSE to silence", pause_ms, 10, args.plays)
    return 0


if __name__ == "__main__":
    sys.exit(main())
