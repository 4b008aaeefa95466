#!/usr/bin/python3
"""The cost of the playback speed on the test audio device: CPU time of the player while it
plays the 10-second MP3 fixture from PLAY to End at 1.0x and at 1.5x (time-stretched, the pitch
kept), and of mpv playing the same file through the same route (ALSA's default) at
--speed=1.5 (and 1.0), when mpv is installed. mpv is measured over its whole run; its start-up
(a run that ends after 50 ms of the file) is printed too, and taken off in a second ratio.
Medians of --runs runs (default 3). Targets: at 1.5x, at most mpv's CPU at 1.5x and at most 3
times ours at 1.0x.

    bench/player/speed_cpu.py BUILD_DIR [--runs 3]
"""

import argparse
import asyncio
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import build_paths, proc_cpu, start_player, test_device
from play_cpu import play_and_wait, write_conf


def player_cpu(binary, env, path, speed):
    """CPU seconds of our player from PLAY to End, and the wall time it took."""
    with tempfile.TemporaryDirectory() as work:
        conf = os.path.join(work, "asound.conf")
        write_conf(conf, os.path.join(work, "capture.raw"), env["KAVRO_TEST_PULSE_SERVER"])
        args = [] if speed == 1.0 else ["--speed", str(speed)]
        proc, port = start_player(binary, args, dict(env, ALSA_CONFIG_PATH=conf))
        try:
            time.sleep(0.5)
            before = proc_cpu(proc.pid)
            t0 = time.monotonic()
            asyncio.run(play_and_wait(port, path))
            return proc_cpu(proc.pid) - before, time.monotonic() - t0
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(30)


def mpv_cpu(env, path, speed, end=None):
    """CPU seconds of mpv over its whole run (start-up included, which is against it); with
    `end`, it stops there in the file."""
    with tempfile.TemporaryDirectory() as work:
        conf = os.path.join(work, "asound.conf")
        write_conf(conf, os.path.join(work, "capture.raw"), env["KAVRO_TEST_PULSE_SERVER"])
        before = os.times()
        t0 = time.monotonic()
        stop = [f"--end={end}"] if end is not None else []
        subprocess.run(["mpv", "--no-config", "--no-video", "--no-terminal", "--ao=alsa",
                        f"--speed={speed}", *stop, path], env=dict(env, ALSA_CONFIG_PATH=conf),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        wall = time.monotonic() - t0
        after = os.times()
        cpu = (after.children_user - before.children_user) + (after.children_system -
                                                               before.children_system)
        return cpu, wall


def median_run(label, measure, runs):
    cpus, walls = [], []
    for i in range(runs):
        cpu, wall = measure()
        cpus.append(cpu)
        walls.append(wall)
        print(f"{label} run {i + 1}: {cpu:.3f} s CPU over {wall:.2f} s")
    cpu = statistics.median(cpus)
    print(f"{label}: median {cpu:.3f} s CPU, {statistics.median(walls):.2f} s")
    return cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    binary, fixtures = build_paths(args.build_dir)
    path = os.path.join(fixtures, "tone.mp3")
    with test_device() as env:
        ours = {s: median_run(f"player {s}x", lambda s=s: player_cpu(binary, env, path, s),
                              args.runs) for s in (1.0, 1.5)}
        theirs = {}
        startup = 0.0
        if shutil.which("mpv"):
            theirs = {s: median_run(f"mpv {s}x", lambda s=s: mpv_cpu(env, path, s), args.runs)
                      for s in (1.0, 1.5)}
            startup = median_run("mpv start-up", lambda: mpv_cpu(env, path, 1.5, end=0.05),
                                 args.runs)
        else:
            print("mpv is not installed: no comparison with it")
    print(f"player 1.5x / player 1.0x: {ours[1.5] / ours[1.0]:.2f} (target at most 3)")
    if theirs:
        print(f"player 1.5x / mpv 1.5x: {ours[1.5] / theirs[1.5]:.2f} (target at most 1); "
              f"without mpv's start-up {ours[1.5] / max(theirs[1.5] - startup, 1e-9):.2f}")
        print(f"player 1.0x / mpv 1.0x: {ours[1.0] / theirs[1.0]:.2f}; "
              f"without mpv's start-up {ours[1.0] / max(theirs[1.0] - startup, 1e-9):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
