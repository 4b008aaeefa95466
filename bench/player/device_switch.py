#!/usr/bin/python3
"""Moving playback to another output device while playing, on the test audio device.

Two PCMs, `one` and `two`, both reach the test device's sink; the player plays the 4-second
white-noise fixture on one of them and, a second in, is asked to move to the other (DEVICE),
ten times, alternating. From the sink's monitor (what was heard, and when):

- the time from the DEVICE request to the first sample heard from the new device (median of
  10; target 50 ms, printed with its ratio to the target);
- the samples lost (positive) or heard twice (negative) across each switch: the noise never
  repeats, so every stretch heard is found at exactly one place in the track, and the switch
  shows as the step between the stretch before it and the one after (target 0; within a
  frame or two of the old device's report of what it played).

    bench/player/device_switch.py BUILD_DIR [--switches 10]
"""

import argparse
import asyncio
import json
import os
import signal
import statistics
import sys
import tempfile
import time

import numpy as np
import websockets
from benchlib import build_paths, start_player, test_device
from monitor import RATE, Monitor, runs_of

TARGET_MS = 50


def write_conf(path, server):
    with open(path, "w") as f:
        for name in ("one", "two"):
            f.write(f'pcm.{name} {{ type pulse server "{server}" }}\n')
        f.write(f'ctl.!default {{ type pulse server "{server}" }}\n')


class Player:
    def __init__(self, binary, env, workdir):
        conf = os.path.join(workdir, "asound.conf")
        write_conf(conf, env["KAVRO_TEST_PULSE_SERVER"])
        self.proc, self.port = start_player(binary, ["--device", "one"],
                                            dict(env, ALSA_CONFIG_PATH=conf))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


async def answer_of(ws):
    while True:
        frame = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if "event" not in frame:
            return frame


async def until(ws, predicate, timeout=15):
    async def wait():
        while True:
            frame = json.loads(await ws.recv())
            if "event" in frame and predicate(frame["event"]):
                return frame["event"]
    return await asyncio.wait_for(wait(), timeout)


def is_position_past(value):
    return lambda e: (e["type"] == "PlaybackPosition" and e["position"] is not None
                      and e["position"]["secs"] + e["position"]["nanos"] / 1e9 >= value)


async def switches(port, monitor, path, ref, count):
    latencies, joins = [], []
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
        for i in range(count):
            target = "two" if i % 2 == 0 else "one"
            start = monitor.frames()
            await ws.send(json.dumps({"command": "PLAY", "args": {
                "path": path, "duration": 0, "is_paused": False}}))
            await until(ws, is_position_past(1.0))
            t0 = time.monotonic()
            await ws.send(json.dumps({"command": "DEVICE", "args": {"name": target}}))
            answer = await answer_of(ws)
            if answer["status"] != "SUCCESS":
                print(f"switch {i + 1}: {answer['message']}")
                continue
            await until(ws, lambda e: e["type"] == "PlaybackStateChanged" and e["state"] == "End")
            await asyncio.sleep(0.3)  # the monitor's last block
            heard = monitor.samples(start)
            runs = runs_of(heard, ref)
            after = [k for k, r in enumerate(runs)
                     if k > 0 and (monitor.heard_at(start + r[0]) or 0) > t0]
            if not after:
                print(f"switch {i + 1}: the new device was not heard; runs {runs}")
                continue
            k = after[0]
            prev, new = runs[k - 1], runs[k]
            latencies.append((monitor.heard_at(start + new[0]) - t0) * 1000)
            joins.append(new[1] - (prev[1] + prev[2]))
            print(f"switch {i + 1} to {target}: heard after {latencies[-1]:.1f} ms, "
                  f"{joins[-1]:+d} frames across it")
    return latencies, joins


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--switches", type=int, default=10)
    args = ap.parse_args()
    binary, fixtures = build_paths(args.build_dir)
    path = os.path.join(fixtures, "noise.wav")
    ref = np.fromfile(path + ".ref.f32", dtype="<f4").reshape(-1, 2)
    with test_device() as env, tempfile.TemporaryDirectory() as work:
        p = Player(binary, env, work)
        # Finer arrival times than the tests need: the figures are in milliseconds.
        monitor = Monitor(env["KAVRO_TEST_PULSE_SERVER"], latency_msec=5)
        try:
            latencies, joins = asyncio.run(switches(p.port, monitor, path, ref, args.switches))
        finally:
            monitor.close()
            p.stop()
    if not latencies:
        print("DEVICE to the new device heard: no measurement")
        return 1
    median = statistics.median(latencies)
    print(f"DEVICE to the new device heard over {len(latencies)}/{args.switches}: median "
          f"{median:.1f} ms, min {min(latencies):.1f} ms, max {max(latencies):.1f} ms; "
          f"target {TARGET_MS} ms, ratio {median / TARGET_MS:.2f}")
    print(f"frames across the switch (+ lost, - heard twice): median "
          f"{statistics.median(joins):+.0f}, min {min(joins):+d}, max {max(joins):+d} "
          f"({max(abs(j) for j in joins) / RATE * 1000:.2f} ms at most)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
