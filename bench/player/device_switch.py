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

With --route, between two sinks instead, each with a monitor of its own (the test device's and
a second null sink, `kavro_move`), always from the first device named to the second (moved back
while stopped between two runs, which is not measured): `pulse-sinks` (pulseaudio:kavro_test to
pulseaudio:kavro_move), `alsa-pulse` (ALSA's `one`, on the test device's sink, to
pulseaudio:kavro_move), `pulse-pipewire` (pulseaudio:kavro_test to pipewire:kavro_move, on the
device's PipeWire mode). The runs alternate the noise, for the frames lost or heard twice (the
last frame heard unfaded on the old sink against the first one on the new: the fade's own
frames, which match neither, show as lost), and the 440/660 Hz tone, for the largest step from
one frame to the next as the old sink goes quiet and the new one starts, against the tone's own
(a cut shows as a step up to the tone's amplitude, 0.5). Both give the time to the first sample
heard on the new sink.

    bench/player/device_switch.py BUILD_DIR [--switches 10] [--route ROUTE] [--binary PATH]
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
from monitor import (RATE, Monitor, first_loud, largest_step, last_loud, runs_of,
                     second_sink)

TARGET_MS = 50


def write_conf(path, server):
    with open(path, "w") as f:
        for name in ("one", "two"):
            # Described, as only described PCMs are listed, and DEVICE takes listed names.
            f.write(f'pcm.{name} {{ type pulse server "{server}" hint.description "{name}" }}\n')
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


ROUTES = {
    "pulse-sinks": ("pulse", "pulseaudio:kavro_test", "pulseaudio:kavro_move"),
    "alsa-pulse": ("pulse", "one", "pulseaudio:kavro_move"),
    "pulse-pipewire": ("pipewire", "pulseaudio:kavro_test", "pipewire:kavro_move"),
}


async def request(ws, obj):
    await ws.send(json.dumps(obj))
    return await answer_of(ws)


async def moved_back(ws, name):
    """Moves to `name` and waits for its answer and its event, in whichever order they come;
    the error, if any."""
    await ws.send(json.dumps({"command": "DEVICE", "args": {"name": name}}))
    answered = announced = False

    async def wait():
        nonlocal answered, announced
        while not (answered and announced):
            frame = json.loads(await ws.recv())
            if "event" not in frame:
                if frame["status"] != "SUCCESS":
                    return frame["message"]
                answered = True
            elif frame["event"]["type"] == "OutputDeviceChanged":
                announced = frame["event"]["name"] == name
        return None
    return await asyncio.wait_for(wait(), 10)


async def moves_between_sinks(port, old_mon, new_mon, source, target, tracks, count):
    """Each run: PLAY on `source`, a move to `target` a second in, the end, a move back."""
    rows = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws") as ws:
        for i in range(count):
            kind, path, ref = tracks[i % 2]
            old_start, new_start = old_mon.frames(), new_mon.frames()
            await ws.send(json.dumps({"command": "PLAY", "args": {
                "path": path, "duration": 0, "is_paused": False}}))
            await until(ws, is_position_past(1.0))
            t0 = time.monotonic()
            answer = await request(ws, {"command": "DEVICE", "args": {"name": target}})
            if answer["status"] != "SUCCESS":
                print(f"move {i + 1}: {answer['message']}")
                return rows
            await until(ws, lambda e: e["type"] == "PlaybackStateChanged" and e["state"] == "End")
            await asyncio.sleep(0.3)  # the monitors' last blocks
            old, new = old_mon.samples(old_start), new_mon.samples(new_start)
            # The move back is done before the next PLAY: the track never starts on the target.
            failure = await moved_back(ws, source)
            if failure:
                print(f"move back {i + 1}: {failure}")
                return rows
            end, start = last_loud(old), first_loud(new)
            if end is None or start is None:
                print(f"move {i + 1}: nothing heard on {'the old' if end is None else 'the new'}"
                      " sink")
                continue
            row = {"kind": kind,
                   "heard_ms": (new_mon.heard_at(new_start + start) - t0) * 1000,
                   "old_step": largest_step(old, end - 480, end + 2),
                   "new_step": largest_step(new, start - 2, start + 480)}
            if kind == "noise":
                a, b = runs_of(old, ref), runs_of(new, ref)
                if a and b:
                    row["join"] = b[0][1] - (a[-1][1] + a[-1][2])
            rows.append(row)
            print(f"move {i + 1} ({kind}): heard after {row['heard_ms']:.1f} ms, steps "
                  f"{row['old_step']:.4f} old / {row['new_step']:.4f} new"
                  + (f", {row['join']:+d} frames across it" if "join" in row else ""))
    return rows


def report_sinks(rows, tone_ref):
    own = largest_step(tone_ref, 0, len(tone_ref))
    heard = [r["heard_ms"] for r in rows]
    print(f"DEVICE to the new sink heard over {len(heard)}: median "
          f"{statistics.median(heard):.1f} ms, min {min(heard):.1f}, max {max(heard):.1f}")
    joins = [r["join"] for r in rows if "join" in r]
    if joins:
        print(f"frames across the move (+ lost or faded, - heard twice) over {len(joins)}: median "
              f"{statistics.median(joins):+.0f}, min {min(joins):+d}, max {max(joins):+d}")
    for side in ("old", "new"):
        steps = [r[f"{side}_step"] for r in rows if r["kind"] == "tone"]
        if steps:
            print(f"largest step on the {side} sink over {len(steps)}: median "
                  f"{statistics.median(steps):.4f}, max {max(steps):.4f} (the tone's own "
                  f"{own:.4f})")


def main_sinks(args, binary, fixtures):
    kind, source, target = ROUTES[args.route]
    tracks = []
    for kind_of_track, name in (("noise", "noise.wav"), ("tone", "tone_pcm.wav")):
        path = os.path.join(fixtures, name)
        ref = np.fromfile(path + ".ref.f32", dtype="<f4").reshape(-1, 2)
        tracks.append((kind_of_track, path, ref))
    with test_device(kind) as env, tempfile.TemporaryDirectory() as work:
        server = env["KAVRO_TEST_PULSE_SERVER"]
        with second_sink(server, "kavro_move"):
            conf = os.path.join(work, "asound.conf")
            write_conf(conf, server)
            proc, port = start_player(binary, ["--device", source],
                                      dict(env, ALSA_CONFIG_PATH=conf, PULSE_SERVER=server))
            old_mon = Monitor(server, latency_msec=5)
            new_mon = Monitor(server, latency_msec=5, sink="kavro_move")
            try:
                rows = asyncio.run(moves_between_sinks(port, old_mon, new_mon, source, target,
                                                       tracks, args.switches))
            finally:
                old_mon.close()
                new_mon.close()
                proc.send_signal(signal.SIGTERM)
                proc.wait(30)
    if not rows:
        print("no measurement")
        return 1
    report_sinks(rows, tracks[1][2][:RATE])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--switches", type=int, default=10)
    ap.add_argument("--route", choices=sorted(ROUTES))
    ap.add_argument("--binary", help="another player binary to measure (a baseline)")
    args = ap.parse_args()
    binary, fixtures = build_paths(args.build_dir)
    binary = args.binary or binary
    if args.route:
        return main_sinks(args, binary, fixtures)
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
