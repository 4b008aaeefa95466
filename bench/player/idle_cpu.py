#!/usr/bin/python3
"""CPU time of an idle player (nothing loaded, sink paused) over a fixed time, against aplay
writing silence to the same test audio device for the same time, in the same run. Both are
sampled from /proc over the same window after a one-second start-up, so the one-time cost of
loading shared libraries (large for the decoding libraries) does not count as idling.

    bench/player/idle_cpu.py BUILD_DIR [--seconds 10] [--runs 3]

Prints each run and the median ratio player/aplay (target: at most 1.5).
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

from benchlib import proc_cpu, test_device

WARMUP = 1.0


def window_cpu(args, env, seconds):
    """CPU seconds the process uses between WARMUP and WARMUP + seconds after its start."""
    p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        time.sleep(WARMUP)
        before = proc_cpu(p.pid)
        time.sleep(seconds)
        return proc_cpu(p.pid) - before
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    binary = os.path.join(args.build_dir, "src", "vorlune-kavro")
    with test_device() as env:
        env["KAVRO_LOG"] = "off"
        ratios = []
        for i in range(args.runs):
            player = window_cpu([binary], env, args.seconds)
            aplay = window_cpu(["aplay", "-q", "-f", "FLOAT_LE", "-r", "48000", "-c", "2", "-d",
                                str(args.seconds + 5), "/dev/zero"], env, args.seconds)
            ratio = player / aplay if aplay > 0 else float("inf")
            ratios.append(ratio)
            print(f"run {i + 1}: player {player:.4f} s CPU, aplay {aplay:.4f} s CPU, "
                  f"ratio {ratio:.2f}")
        print(f"idle CPU over {args.seconds} s, median ratio player/aplay: "
              f"{statistics.median(ratios):.2f} (target <= 1.5)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
