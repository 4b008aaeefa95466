"""Shared pieces of the player benchmarks: CPU accounting and the test audio device."""

import contextlib
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def proc_cpu(pid):
    """CPU seconds of every thread, at nanosecond resolution (scheduler statistics)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


@contextlib.contextmanager
def test_device():
    """Starts the private test audio device; yields the environment that routes ALSA to it."""
    device = tempfile.mkdtemp(prefix="kavro-bench-")
    script = os.path.join(ROOT, "scripts", "test-audio-device.sh")
    subprocess.run([script, "start", device], check=True)
    try:
        env = dict(os.environ)
        for line in open(os.path.join(device, "env")):
            key, _, value = line.removeprefix("export ").strip().partition("=")
            env[key] = value.strip("'")
        yield env
    finally:
        subprocess.run([script, "stop", device])


class MonitorClock:
    """Records what the test device's sink plays (its monitor) and when each block arrived: the
    sink delivers its mix in small blocks as it plays them, so a frame's arrival time is when it
    was heard, to within a block."""

    RATE = 48000

    def __init__(self, env, sink="kavro_test"):
        import threading
        import time
        self._time = time.monotonic
        self.proc = subprocess.Popen(
            ["parec", "-s", env["KAVRO_TEST_PULSE_SERVER"], f"--device={sink}.monitor", "--raw",
             "--format=float32le", f"--rate={self.RATE}", "--channels=2", "--latency-msec=5"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._lock = threading.Lock()
        self._data = bytearray()
        self._arrivals = []  # (monotonic time, frames received by then)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = self._time() + 10
        while self.frames() == 0 and self._time() < deadline:
            time.sleep(0.01)

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            block = os.read(fd, 1 << 16)
            if not block:
                return
            now = self._time()
            with self._lock:
                self._data += block
                self._arrivals.append((now, len(self._data) // 8))

    def frames(self):
        with self._lock:
            return len(self._data) // 8

    def samples(self, start=0):
        import numpy as np
        with self._lock:
            end = len(self._data) // 8 * 8
            data = bytes(self._data[start * 8:end])
        return np.frombuffer(data, dtype="<f4").reshape(-1, 2)

    def heard_at(self, frame):
        """When `frame` arrived from the sink, i.e. was played."""
        with self._lock:
            for t, frames in self._arrivals:
                if frames > frame:
                    return t
        return None

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self._reader.join(5)
