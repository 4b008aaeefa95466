#!/usr/bin/python3
"""Playback cost on the test audio device, in one run:

- CPU time of the player while it plays the 10-second Opus fixture and an MP3 of the same
  length, each against aplay playing the same decoded PCM (ratio player/aplay; target for Opus:
  at most 2). The player is measured from the PLAY request to End; aplay over its whole run,
  start-up included, which favours aplay a little.
- Time from a PLAY request to the first non-silent sample in the capture, median over 20 plays.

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
from benchlib import ROOT, proc_cpu, test_device



def write_conf(path, capture, server):
    with open(path, "w") as f:
        f.write(f'pcm.!default {{ type file slave.pcm "sink" file "{capture}" format "raw" }}\n'
                f'pcm.sink {{ type pulse server "{server}" }}\n'
                f'ctl.!default {{ type pulse server "{server}" }}\n')


class Player:
    def __init__(self, binary, env, workdir):
        self.capture = os.path.join(workdir, "capture.raw")
        conf = os.path.join(workdir, "asound.conf")
        write_conf(conf, self.capture, env["KAVRO_TEST_PULSE_SERVER"])
        env = dict(env, ALSA_CONFIG_PATH=conf, KAVRO_LOG="info")
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for raw in self.proc.stderr:
            line = raw.decode()
            if "Starting WebSocket server on 127.0.0.1:" in line:
                self.port = int(line.rsplit(":", 1)[1])
                break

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


async def latency_run(p, path, plays):
    out = []
    async with websockets.connect(f"ws://127.0.0.1:{p.port}/ws") as ws:
        for _ in range(plays):
            await asyncio.sleep(0.3)
            sent_at = p.capture_frames()
            t0 = time.monotonic()
            await ws.send(json.dumps({"command": "PLAY", "args": {"path": path, "duration": 0,
                                                                   "is_paused": False}}))
            # Wait until sound shows up in the capture.
            while time.monotonic() - t0 < 5:
                await asyncio.sleep(0.05)
                data = np.fromfile(p.capture, dtype="<f4", offset=sent_at * 8)
                loud = np.nonzero(np.abs(data) > 1e-3)[0]
                if len(loud):
                    out.append(loud[0] / 2 / 48000)
                    break
            await ws.send(json.dumps({"command": "STOP"}))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--plays", type=int, default=20)
    args = ap.parse_args()
    binary = os.path.join(args.build_dir, "src", "vorlune-kavro")
    fixtures = os.path.join(args.build_dir, "fixtures")
    subprocess.run(["bash", os.path.join(ROOT, "tests", "fixtures", "make_fixtures.sh"), fixtures],
                   check=True, stdout=subprocess.DEVNULL)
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
            lat = asyncio.run(latency_run(p, os.path.join(fixtures, "tone_pcm.wav"), args.plays))
            p.stop()
        print(f"PLAY to first audible sample over {len(lat)} plays: median "
              f"{statistics.median(lat) * 1000:.1f} ms, max {max(lat) * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
