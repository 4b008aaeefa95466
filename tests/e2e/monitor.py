"""What the test audio device's sink plays, recorded from its monitor with the arrival time of
each block: the sink delivers its mix in small blocks as it plays them, so a frame's arrival time
is when it was heard, to within a block. Shared by the end-to-end tests and the benchmarks."""

import contextlib
import os
import subprocess
import threading
import time

import numpy as np

RATE = 48000
SINK = "kavro_test"  # the null sink of scripts/test-audio-device.sh
# Monitor samples pass through the sink's 16-bit mix.
MIX_TOLERANCE = 2e-3
WINDOW = 960  # 20 ms


def _agree(a, b):
    """How many frames from the start of `a` and `b` are the same, to the mix's precision."""
    n = min(len(a), len(b))
    bad = np.nonzero(np.abs(a[:n] - b[:n]).max(axis=1) >= MIX_TOLERANCE)[0]
    return int(bad[0]) if len(bad) else n


def loud(frames, threshold=1e-3):
    return np.abs(frames).max(axis=1) > threshold


def first_loud(frames, start=0, threshold=1e-3):
    """The first frame from `start` on above `threshold`."""
    idx = np.nonzero(loud(frames[start:], threshold))[0]
    return start + int(idx[0]) if len(idx) else None


def last_loud(frames, threshold=1e-3):
    """The last frame above `threshold`."""
    idx = np.nonzero(loud(frames, threshold))[0]
    return int(idx[-1]) if len(idx) else None


def first_silent(frames, start=0, run=240):
    """The first frame from `start` on that begins `run` frames of silence."""
    quiet = ~loud(frames[start:], 1e-4)
    if len(quiet) < run:
        return None
    windows = np.convolve(quiet.astype(np.int32), np.ones(run, np.int32), mode="valid")
    idx = np.nonzero(windows == run)[0]
    return start + int(idx[0]) if len(idx) else None


def pause_gap(monitor, heard, mark, sent, within=0.1):
    """The silence a PAUSE sent at `sent` (monotonic) left in what was heard after frame
    `mark`, and the RESUME that ended it: (first silent frame, first loud frame after it). The
    silence must begin within `within` seconds of the request."""
    gap = first_silent(heard, mark)
    assert gap is not None, "no silence after PAUSE"
    late = monitor.heard_at(gap) - sent
    assert late < within, f"silent {late:.3f} s after PAUSE"
    back = first_loud(heard, gap)
    assert back is not None, "nothing heard after RESUME"
    return gap, back


def exact_matches(haystack, needle):
    """Every offset at which `needle` (frames x 2) appears in `haystack`, to the 16-bit mix's
    precision, in ascending order."""
    if len(haystack) < len(needle):
        return []
    head = needle[:32, 0]
    windows = np.lib.stride_tricks.sliding_window_view(haystack[:len(haystack) - len(needle) + 32, 0],
                                                       len(head))
    candidates = np.nonzero(np.abs(windows - head).max(axis=1) < MIX_TOLERANCE)[0]
    return [int(c) for c in candidates
            if np.abs(haystack[c:c + len(needle)] - needle).max() < MIX_TOLERANCE]


def find(segment, ref, lo, hi):
    """A lag in [lo, hi] at which `segment` equals the reference, or None."""
    lags = exact_matches(ref[lo:hi + len(segment)], segment)
    return lo + lags[0] if lags else None


def quiet_runs(x, run=RATE // 1000):
    """Starts of runs of `run` or more quiet frames between the first and last loud one."""
    loud_at = np.nonzero(np.abs(x) >= 1e-4)[0]
    if len(loud_at) == 0:
        return []
    quiet = (np.abs(x[loud_at[0]:loud_at[-1] + 1]) < 1e-4).astype(np.int32)
    hits = np.nonzero(np.convolve(quiet, np.ones(run, np.int32), mode="valid") == run)[0]
    return [loud_at[0] + int(h) for h in hits]


def runs_of(heard, ref):
    """Where what was heard came from in `ref`, a signal that never repeats (noise): a list of
    (heard_start, ref_start, length), one per stretch of `heard` that is `ref` unbroken, in
    the order heard. Stretches shorter than a 20-ms window are not found."""
    starts = {}
    # Candidates by the first sample of a window, in the mix's 16-bit steps.
    for i, k in enumerate(np.round(ref[:, 0] * 32768).astype(np.int64)):
        starts.setdefault(int(k), []).append(i)
    runs = []
    h = 0
    while h + WINDOW <= len(heard):
        probe = heard[h:h + WINDOW]
        found = None
        if np.abs(probe).max() > 1e-3:
            k = int(np.round(probe[0, 0] * 32768))
            for cand in starts.get(k, []) + starts.get(k - 1, []) + starts.get(k + 1, []):
                if _agree(ref[cand:cand + WINDOW], probe) == WINDOW:
                    found = cand
                    break
        if found is None:
            h += WINDOW // 4
            continue
        floor = runs[-1][0] + runs[-1][2] if runs else 0
        back = min(h - floor, found)
        b = _agree(heard[h - back:h][::-1], ref[found - back:found][::-1])
        n = _agree(heard[h:], ref[found:])
        runs.append((h - b, found - b, b + n))
        h += n
    return runs


def largest_step(frames, start, end):
    """The largest change from one frame to the next in `frames[start:end]`, either channel:
    a cut or a start without a fade shows as a step far above the signal's own."""
    part = frames[max(start, 0):max(end, 0)]
    return float(np.abs(np.diff(part, axis=0)).max()) if len(part) > 1 else 0.0


@contextlib.contextmanager
def second_sink(server, name):
    """A second null sink on the test device's server, with a silent low-latency keeper stream
    (a null sink nobody asked for low latency renders late); removed afterwards."""
    module = subprocess.run(
        ["pactl", "-s", server, "load-module", "module-null-sink", f"sink_name={name}",
         "rate=48000", "channels=2", "norewinds=1"],
        check=True, capture_output=True, text=True).stdout.strip()
    keeper = subprocess.Popen(
        ["pacat", "-s", server, "--playback", f"--device={name}", "--latency-msec=20", "--raw",
         "/dev/zero"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield name
    finally:
        keeper.terminate()
        keeper.wait(5)
        subprocess.run(["pactl", "-s", server, "unload-module", module],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Monitor:
    """Records float32 stereo at RATE for as long as it runs, on a reader thread of its own.
    `server` is the device's PulseAudio server (default: KAVRO_TEST_PULSE_SERVER), `sink` the
    sink listened to (default: the device's own); a shorter `latency_msec` gives finer arrival
    times for more wake-ups."""

    def __init__(self, server=None, latency_msec=10, sink=SINK):
        server = server or os.environ.get("KAVRO_TEST_PULSE_SERVER", "")
        self.proc = subprocess.Popen(
            ["parec", "-s", server, f"--device={sink}.monitor", "--raw", "--format=float32le",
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

    def frame_at(self, when):
        """The first frame that arrived at or after monotonic time `when`; None if none yet."""
        with self._lock:
            before = [frames for t, frames in self._arrivals if t < when]
            after = any(t >= when for t, _ in self._arrivals)
        return (before[-1] if before else 0) if after else None

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self._reader.join(5)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
