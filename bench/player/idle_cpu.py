#!/usr/bin/python3
"""CPU time of an idle player (nothing loaded, sink paused) over a fixed time, against aplay
writing silence to the same test audio device for the same time, in the same run.

    bench/player/idle_cpu.py BUILD_DIR [--seconds 10] [--runs 3]

Prints each run and the median ratio player/aplay (target: at most 1.5).
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def child_cpu(fn):
    before = os.times()
    fn()
    after = os.times()
    return (after.children_user - before.children_user) + (after.children_system -
                                                           before.children_system)


def run_player(binary, env, seconds):
    p = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    p.send_signal(signal.SIGTERM)
    p.wait(30)


def run_aplay(env, seconds):
    subprocess.run(["aplay", "-q", "-f", "FLOAT_LE", "-r", "48000", "-c", "2", "-d", str(seconds),
                    "/dev/zero"], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=seconds + 30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    binary = os.path.join(args.build_dir, "src", "vorlune-kavro")
    device = tempfile.mkdtemp(prefix="kavro-bench-")
    script = os.path.join(ROOT, "scripts", "test-audio-device.sh")
    subprocess.run([script, "start", device], check=True)
    try:
        env = dict(os.environ)
        for line in open(os.path.join(device, "env")):
            key, _, value = line.removeprefix("export ").strip().partition("=")
            env[key] = value.strip("'")
        env["KAVRO_LOG"] = "off"
        ratios = []
        for i in range(args.runs):
            player = child_cpu(lambda: run_player(binary, env, args.seconds))
            aplay = child_cpu(lambda: run_aplay(env, args.seconds))
            ratio = player / aplay if aplay > 0 else float("inf")
            ratios.append(ratio)
            print(f"run {i + 1}: player {player:.3f} s CPU, aplay {aplay:.3f} s CPU, "
                  f"ratio {ratio:.2f}")
        print(f"idle CPU over {args.seconds} s, median ratio player/aplay: "
              f"{statistics.median(ratios):.2f} (target <= 1.5)")
    finally:
        subprocess.run([script, "stop", device])
    return 0


if __name__ == "__main__":
    sys.exit(main())
