"""What the test audio device's sink plays, recorded from its monitor with the arrival time of
each block: the sink delivers its mix in small blocks as it plays them, so a frame's arrival time
is when it was heard, to within a block. Shared by the end-to-end tests and the benchmarks."""

import os
import subprocess
import threading
import time

import numpy as np

RATE = 48000
SINK = "kavro_test"  # the null sink of scripts/test-audio-device.sh


class Monitor:
    """Records float32 stereo at RATE for as long as it runs, on a reader thread of its own.
    `server` is the device's PulseAudio server (default: KAVRO_TEST_PULSE_SERVER); a shorter
    `latency_msec` gives finer arrival times for more wake-ups."""

    def __init__(self, server=None, latency_msec=10):
        server = server or os.environ.get("KAVRO_TEST_PULSE_SERVER", "")
        self.proc = subprocess.Popen(
            ["parec", "-s", server, f"--device={SINK}.monitor", "--raw", "--format=float32le",
             f"--rate={RATE}", "--channels=2", f"--latency-msec={latency_msec}"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._lock = threading.Lock()
        self._data = bytearray()
        self._arrivals = []  # (monotonic time, frames received by then)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + 10
        while self.frames() == 0:
            if time.monotonic() > deadline:
                self.close()
                raise AssertionError("the monitor recording did not start")
            time.sleep(0.01)

    def _read(self):
        while block := os.read(self.proc.stdout.fileno(), 1 << 16):
            now = time.monotonic()
            with self._lock:
                self._data += block
                self._arrivals.append((now, len(self._data) // 8))

    def frames(self):
        """Frames heard so far."""
        with self._lock:
            return len(self._data) // 8

    def samples(self, start=0):
        """The frames heard from `start` on, as an array of (left, right)."""
        with self._lock:
            end = len(self._data) // 8 * 8
            data = bytes(self._data[start * 8:end])
        return np.frombuffer(data, dtype="<f4").reshape(-1, 2)

    def heard_at(self, frame):
        """The monotonic time at which `frame` arrived, i.e. was played; None if not yet."""
        with self._lock:
            return next((t for t, frames in self._arrivals if frames > frame), None)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self._reader.join(5)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
