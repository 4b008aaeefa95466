"""Shared pieces of the player benchmarks: CPU accounting and the test audio device."""

import contextlib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# What the test device plays is read with the end-to-end tests' own monitor module, importable
# once this module is.
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def proc_cpu(pid):
    """CPU seconds of every thread, at nanosecond resolution (scheduler statistics)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def build_paths(build_dir):
    """The player binary of a build and its fixtures directory, the fixtures made first."""
    fixtures = os.path.join(build_dir, "fixtures")
    subprocess.run(["bash", os.path.join(ROOT, "tests", "fixtures", "make_fixtures.sh"), fixtures],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "src", "vorlune-kavro"), fixtures


def start_player(binary, args, env):
    """Starts the player with its log at info; returns the process and its control port."""
    proc = subprocess.Popen([binary, *args], env=dict(env, KAVRO_LOG="info"),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    for raw in proc.stderr:
        line = raw.decode()
        if "Starting WebSocket server on 127.0.0.1:" in line:
            return proc, int(line.rsplit(":", 1)[1])
    raise RuntimeError("the player ended before it announced its port")


@contextlib.contextmanager
def test_device(kind="pulse"):
    """Starts the private test audio device (`kind` "pulse", or "pipewire" for its PipeWire
    mode); yields the environment that routes ALSA to it."""
    device = tempfile.mkdtemp(prefix="kavro-bench-")
    script = os.path.join(ROOT, "scripts", "test-audio-device.sh")
    subprocess.run([script, "start", device] + (["--pipewire"] if kind == "pipewire" else []),
                   check=True)
    try:
        env = dict(os.environ)
        for line in open(os.path.join(device, "env")):
            key, _, value = line.removeprefix("export ").strip().partition("=")
            env[key] = value.strip("'")
        yield env
    finally:
        subprocess.run([script, "stop", device])
