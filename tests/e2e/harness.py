"""Runs the real vorlune-kavro binary for end-to-end tests.

The binary comes from KAVRO_BIN. Audio goes to the private test audio device that the test
command starts (KAVRO_TEST_PULSE_SERVER names its PulseAudio server); every Player gets an ALSA
configuration of its own whose `file` plugin captures exactly what it played, as float32 stereo
at 48 kHz. Tests that need the device are skipped when it is not there. On the device's PipeWire
mode the player sees the PipeWire server only when a test passes PIPEWIRE_RUNTIME_DIR itself, as
it sees a PulseAudio server only when given PULSE_SERVER: the other tests count on no more
devices than they configure.
"""

import asyncio
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import websockets

BIN = os.environ.get("KAVRO_BIN", "")
FIXTURES = os.environ.get("KAVRO_FIXTURES", "")
PULSE_SERVER = os.environ.get("KAVRO_TEST_PULSE_SERVER", "")
PIPEWIRE_RUNTIME_DIR = os.environ.get("PIPEWIRE_RUNTIME_DIR", "")
DEVICE_KIND = os.environ.get("KAVRO_TEST_DEVICE_KIND", "pulseaudio")


# Why the ALSA route's seek checks are left out on the PipeWire device: there the ALSA plugin
# talks to PipeWire's PulseAudio service, whose new stream after a drop may lose a quantum or
# play on some of the old one. The player plays PipeWire through its own output by default; the
# same checks run on that output.
PIPEWIRE_ALSA_SEEKS = ("seeks on the ALSA route through PipeWire's PulseAudio service may lose a "
                       "quantum")


# And why a move while paused is not listened to there: a paused stream that the ALSA plugin
# closes on PipeWire's PulseAudio service can play some of what it held as it goes.
PIPEWIRE_ALSA_PAUSED_CLOSE = ("a paused stream closed through PipeWire's PulseAudio service may "
                              "play some of what it held")


def native_output():
    """The player's own output for the test device's server, as (arguments, environment): the
    PipeWire output on the PipeWire device, the PulseAudio output on the PulseAudio one."""
    if DEVICE_KIND == "pipewire":
        return ["--device", "pipewire"], {"PIPEWIRE_RUNTIME_DIR": PIPEWIRE_RUNTIME_DIR}
    return ["--device", "pulseaudio"], {"PULSE_SERVER": PULSE_SERVER}

LINE_RE = re.compile(
    r"^\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) (ERROR|WARN |INFO |DEBUG|TRACE) ([a-z_:]+)\] (.*)$")
PORT_RE = re.compile(r"Starting WebSocket server on 127\.0\.0\.1:(\d+)$")


def require_binary():
    if not BIN or not os.path.exists(BIN):
        raise unittest.SkipTest("KAVRO_BIN is not set")


def require_device():
    require_binary()
    if not PULSE_SERVER:
        raise unittest.SkipTest("the test audio device is not running")


def fixture(name):
    path = os.path.join(FIXTURES, name)
    if not FIXTURES or not os.path.exists(path):
        raise unittest.SkipTest(f"fixture {name} is missing")
    return path


def check_ended(pid, status, killed=False):
    """Fails on a sanitizer report of process `pid` or a death by a signal we did not send.

    A sanitized build writes its reports to files named by the log_path of its options
    variable plus the process id; the test command's sanitizer runs set them.
    """
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        m = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get(var, ""))
        if m and os.path.exists(f"{m.group(1)}.{pid}"):
            with open(f"{m.group(1)}.{pid}", errors="replace") as f:
                raise AssertionError(f"sanitizer report of the player:\n{f.read()}")
    if status < 0 and not killed:
        raise AssertionError(f"the player died of signal {-status}")


def run_binary(args, env=None, timeout=30, stdin_data=None):
    """Runs the binary to completion; returns (status, stdout, stderr)."""
    require_binary()
    full_env = player_env()
    full_env.update(env or {})
    with subprocess.Popen([BIN, *args], env=full_env, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as p:
        try:
            out, err = p.communicate(stdin_data, timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            raise
    check_ended(p.pid, p.returncode)
    return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def run(coro, timeout=120):
    """Runs a test's scenario (a coroutine) to its end, for `timeout` seconds at most."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def play(client, path, duration=0, paused=False):
    """Sends PLAY and checks that it was accepted; returns the answer."""
    answer = await client.request({"command": "PLAY",
                                   "args": {"path": path, "duration": duration,
                                            "is_paused": paused}})
    assert answer["status"] == "SUCCESS", answer
    return answer


def reference(name):
    """The samples a fixture decodes to (float32 stereo frames, numpy array)."""
    import numpy as np
    return np.fromfile(fixture(name + ".ref.f32"), dtype="<f4").reshape(-1, 2)


DEVICE_NAMES = ("default", "first", "second")


def write_devices_conf(directory):
    """An ALSA configuration of DEVICE_NAMES in `directory`, each capturing into a file of its
    own and playing on the test audio device: returns its path and the capture file of each
    name."""
    server = os.environ.get("KAVRO_TEST_PULSE_SERVER", "") or "unix:/nonexistent"
    captures = {n: os.path.join(directory, n + ".raw") for n in DEVICE_NAMES}
    conf = os.path.join(directory, "asound.conf")
    with open(conf, "w") as f:
        f.write(f'pcm.!default {{ type file slave.pcm "sink" '
                f'file "{captures["default"]}" format "raw" }}\n')
        for name, desc in (("first", "First capture"), ("second", "Second capture")):
            f.write(f'pcm.{name} {{ type file slave.pcm "sink" file "{captures[name]}" '
                    f'format "raw" hint.description "{desc}" }}\n')
        f.write(f'pcm.sink {{ type pulse server "{server}" }}\n'
                f'ctl.!default {{ type pulse server "{server}" }}\n')
    return conf, captures


class StalledFifo:
    """A FIFO whose writer sends `data` and then stalls without closing, until released."""

    def __init__(self, directory, name, data):
        self.path = os.path.join(directory, name)
        os.mkfifo(self.path)
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._write, args=(data,), daemon=True)
        self.thread.start()

    def _write(self, data):
        with open(self.path, "wb") as f:
            f.write(data)
            f.flush()
            self.release.wait(60)

    def close(self):
        self.release.set()
        # Unblocks the writer's open when the player never opened the FIFO.
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
        self.thread.join(10)


def opus_stalling_once_open():
    """tone.opus up to 100 bytes into its fourth page: its headers and first page of audio open
    the file; the Opus reader, which reads on demand, then waits for the next page as it plays."""
    with open(fixture("tone.opus"), "rb") as f:
        data = f.read()
    at = -1
    for _ in range(4):
        at = data.index(b"OggS", at + 1)
    return data[:at + 100]


def player_env():
    """The test's environment without the PipeWire server (see above)."""
    full_env = dict(os.environ)
    full_env.pop("PIPEWIRE_RUNTIME_DIR", None)
    return full_env


def device_env(directory, capture_path):
    """Environment that routes ALSA's default device to the test audio device, capturing what
    is played into `capture_path`; the configuration file goes into `directory`."""
    require_device()
    conf = os.path.join(directory, "asound.conf")
    with open(conf, "w") as f:
        f.write(f'pcm.!default {{ type file slave.pcm "sink" file "{capture_path}" '
                f'format "raw" }}\n'
                f'pcm.sink {{ type pulse server "{PULSE_SERVER}" }}\n'
                f'ctl.!default {{ type pulse server "{PULSE_SERVER}" }}\n')
    return {"ALSA_CONFIG_PATH": conf}


class Player:
    """One running player process with its own capture file."""

    def __init__(self, args=(), env=None, device=True, stdin=False):
        require_binary()
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-e2e-")
        self.capture_path = os.path.join(self.dir.name, "capture.raw")
        full_env = player_env()
        full_env.pop("KAVRO_LOG", None)
        if device:
            full_env.update(device_env(self.dir.name, self.capture_path))
        full_env.update(env or {})
        self.lines = []
        self._lock = threading.Lock()
        self._new = threading.Condition(self._lock)
        self.proc = subprocess.Popen([BIN, *args], env=full_env,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.port = None

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            with self._new:
                self.lines.append(line)
                self._new.notify_all()

    def wait_line(self, pattern, timeout=10.0, start=0):
        """Waits for a log line whose message matches `pattern`; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._new:
            i = start
            while True:
                while i < len(self.lines):
                    m = LINE_RE.match(self.lines[i])
                    if m and rx.search(m.group(4)):
                        return m
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line matching {pattern!r}; log:\n" +
                                         "\n".join(self.lines[-40:]))
                self._new.wait(left)

    def messages(self, target=None):
        with self._lock:
            out = []
            for line in self.lines:
                m = LINE_RE.match(line)
                if m and (target is None or m.group(3) == target):
                    out.append(m.group(4))
            return out

    def wait_port(self, timeout=10.0):
        m = self.wait_line(PORT_RE.pattern, timeout)
        self.port = int(PORT_RE.search(m.group(4)).group(1))
        return self.port

    def send_stdin(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def terminate(self, timeout=10.0):
        """SIGTERM, then wait; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
            raise AssertionError("the player did not end after SIGTERM")
        self._reader.join(5)
        check_ended(self.proc.pid, status)
        return status

    def close(self):
        # Ended by SIGTERM rather than killed, so that a sanitized build reports at exit too.
        killed = False
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
                killed = True
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.stdout.close()
        self._reader.join(5)
        self.proc.stderr.close()
        self.dir.cleanup()
        check_ended(self.proc.pid, self.proc.returncode, killed)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def capture(self):
        """Everything played so far: float32 interleaved stereo samples (numpy array)."""
        import numpy as np
        try:
            data = open(self.capture_path, "rb").read()
        except FileNotFoundError:
            data = b""
        data = data[:len(data) // 8 * 8]
        return np.frombuffer(data, dtype="<f4").reshape(-1, 2)


class Client:
    """An asyncio WebSocket client on a player's /ws."""

    def __init__(self, ws):
        self.ws = ws
        self.events = []

    @classmethod
    async def connect(cls, port, **kwargs):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", **kwargs)
        return cls(ws)

    async def request(self, obj):
        """Sends a request and returns its answer; events that arrive meanwhile are kept."""
        await self.ws.send(json.dumps(obj) if not isinstance(obj, str) else obj)
        while True:
            frame = json.loads(await asyncio.wait_for(self.ws.recv(), 10))
            if "event" in frame:
                self.events.append(frame["event"])
            else:
                return frame

    async def next_event(self, timeout=10.0):
        if self.events:
            return self.events.pop(0)
        while True:
            frame = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
            if "event" in frame:
                return frame["event"]

    async def wait_event(self, predicate, timeout=10.0):
        """Returns (matching event, events skipped before it)."""
        deadline = time.monotonic() + timeout
        skipped = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"event not seen; got {skipped[-10:]}")
            try:
                ev = await self.next_event(left)
            except asyncio.TimeoutError:
                raise AssertionError(f"event not seen; got {skipped[-10:]}") from None
            if predicate(ev):
                return ev, skipped
            skipped.append(ev)

    async def close(self):
        await self.ws.close()


def is_state(state):
    return lambda e: e.get("type") == "PlaybackStateChanged" and e.get("state") == state


def is_type(kind):
    return lambda e: e.get("type") == kind


def secs(d):
    return d["secs"] + d["nanos"] / 1e9
