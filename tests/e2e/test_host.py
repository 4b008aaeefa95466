"""Living with a host: one that neglects standard error, one that dies, the example host."""

import asyncio
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import BIN, LINE_RE, PORT_RE, Client, device_env, fixture, is_state, is_type, \
    require_binary, secs

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PR_SET_CHILD_SUBREAPER = 36


def start_player(test, directory):
    """A player whose standard error is a pipe that the test reads only when it says so."""
    env = dict(os.environ)
    env.pop("KAVRO_LOG", None)
    env.update(device_env(directory, os.path.join(directory, "capture.raw")))
    proc = subprocess.Popen([BIN], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)

    def cleanup():
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        proc.stderr.close()
    test.addCleanup(cleanup)
    return proc


def read_port_line_only(stream):
    """Reads standard error up to the port line, byte by byte so nothing more is taken."""
    line = b""
    while True:
        c = stream.read(1)
        if not c:
            raise AssertionError(f"standard error ended before the port line: {line!r}")
        line += c
        if c == b"\n":
            m = PORT_RE.search(line.decode().rstrip("\n"))
            if m:
                return int(m.group(1))
            line = b""


def stop(proc, timeout=10):
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout)


def gone(pid):
    """No such process, or only its zombie left for an init that may not reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class NeglectfulHost(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-e2e-")
        self.addCleanup(self.dir.cleanup)

    def test_host_that_never_reads_standard_error(self):
        missing = os.path.join(self.dir.name, "missing.flac")
        tone = fixture("tone.opus")
        proc = start_player(self, self.dir.name)
        port = read_port_line_only(proc.stderr)

        async def drive():
            client = await Client.connect(port)
            # Each failed PLAY logs a few records: the pipe (64 KiB) fills within the first
            # few hundred, and the rest must neither stall nor lose an answer.
            for i in range(5000):
                answer = await client.request(
                    {"id": str(i), "command": "PLAY",
                     "args": {"path": missing, "duration": 0, "is_paused": False}})
                self.assertEqual((answer["id"], answer["status"]), (str(i), "SUCCESS"))
                client.events.clear()
            answer = await client.request(
                {"command": "PLAY", "args": {"path": tone, "duration": 0, "is_paused": False}})
            self.assertEqual(answer["status"], "SUCCESS")
            await client.wait_event(is_type("SourceInfoChanged"), timeout=30)
            await client.wait_event(is_state("Playing"))
            await client.wait_event(lambda e: e.get("type") == "PlaybackPosition" and
                                    secs(e["position"]) >= 0.5)
            started = time.monotonic()
            answer = await client.request({"id": "p", "command": "PAUSE"})
            self.assertEqual(answer["message"], "Paused playback")
            await client.wait_event(is_state("Paused"))
            self.assertLess(time.monotonic() - started, 3.0)
            await client.close()

        asyncio.run(drive())
        self.assertIsNone(proc.poll())

        # Reading again: what was kept drains, the gap is reported, the end is there.
        rest = []
        reader = threading.Thread(target=lambda: rest.extend(proc.stderr.read().splitlines()))
        reader.start()
        self.assertEqual(stop(proc), 0)
        reader.join(10)
        lines = [l.decode(errors="replace") for l in rest]
        messages = [LINE_RE.match(l).group(4) for l in lines if LINE_RE.match(l)]
        self.assertTrue(any(m.endswith(" log records dropped") for m in messages), lines[-20:])
        self.assertEqual(messages[-1], "Player thread finished.")

    def test_host_that_closes_standard_error(self):
        proc = start_player(self, self.dir.name)
        port = read_port_line_only(proc.stderr)
        proc.stderr.close()

        async def drive():
            client = await Client.connect(port)
            for i in range(50):  # every one logs an error record into the closed pipe
                answer = await client.request(
                    {"id": str(i), "command": "PLAY",
                     "args": {"path": "/nonexistent.flac", "duration": 0, "is_paused": False}})
                self.assertEqual(answer["status"], "SUCCESS")
            answer = await client.request({"command": "VOLUME", "args": 0.5})
            self.assertEqual(answer["message"], "Set volume to 0.50")
            await client.wait_event(is_type("PlaybackVolumeChanged"))
            await client.close()

        asyncio.run(drive())
        self.assertIsNone(proc.poll())
        self.assertEqual(stop(proc), 0)


class ExitWithParent(unittest.TestCase):
    def setUp(self):
        require_binary()
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-e2e-")
        self.addCleanup(self.dir.cleanup)
        self.log = os.path.join(self.dir.name, "player.log")
        self.env = dict(os.environ)
        self.env.pop("KAVRO_LOG", None)
        self.env.update(device_env(self.dir.name, os.path.join(self.dir.name, "capture.raw")))
        self.env.update(KAVRO_BIN=BIN, KAVRO_LOG_FILE=self.log)

    def messages(self):
        try:
            with open(self.log, errors="replace") as f:
                return [m.group(4) for m in map(LINE_RE.match, f.read().splitlines()) if m]
        except FileNotFoundError:  # the shell has not got that far yet
            return []

    def test_parent_killed_by_sigkill(self):
        # Orphans come to us, so the player's exit status can be read.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        self.addCleanup(libc.prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        shell = subprocess.Popen(
            ["sh", "-c", '"$KAVRO_BIN" --exit-with-parent 2>"$KAVRO_LOG_FILE" & echo $!; wait'],
            env=self.env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        pid = int(shell.stdout.readline())
        self.addCleanup(lambda: gone(pid) or os.kill(pid, signal.SIGKILL))
        self.assertTrue(wait_until(lambda: any(PORT_RE.search(m) for m in self.messages()), 10))

        shell.kill()
        shell.wait(5)
        shell.stdout.close()
        deadline = time.monotonic() + 5  # 1 s on a quiet machine
        status = None
        while status is None and time.monotonic() < deadline:
            done, raw = os.waitpid(pid, os.WNOHANG)
            status = os.waitstatus_to_exitcode(raw) if done else None
            time.sleep(0.05)
        self.assertEqual(status, 0, "the player outlived its parent")
        messages = self.messages()
        self.assertIn("Parent process ended, shutting down", messages)
        self.assertEqual(messages[-1], "Player thread finished.")

    def test_parent_gone_before_start(self):
        # The player starts half a second after its parent shell has ended.
        shell = subprocess.run(
            ["sh", "-c", '(sleep 0.5; exec "$KAVRO_BIN" --exit-with-parent 2>"$KAVRO_LOG_FILE") '
             '>/dev/null & echo $!'],
            env=self.env, capture_output=True, check=True, timeout=10)
        pid = int(shell.stdout)
        self.addCleanup(lambda: gone(pid) or os.kill(pid, signal.SIGKILL))
        self.assertTrue(wait_until(lambda: gone(pid), 10), "the orphaned player kept running")
        messages = self.messages()
        self.assertIn("Parent process ended, shutting down", messages)
        self.assertEqual(messages[-1], "Player thread finished.")

    def test_without_the_flag_the_player_stays(self):
        shell = subprocess.run(
            ["sh", "-c", '"$KAVRO_BIN" 2>"$KAVRO_LOG_FILE" >/dev/null & echo $!'],
            env=self.env, capture_output=True, check=True, timeout=10)
        pid = int(shell.stdout)
        self.addCleanup(lambda: gone(pid) or os.kill(pid, signal.SIGKILL))
        self.assertTrue(wait_until(lambda: any(PORT_RE.search(m) for m in self.messages()), 10))
        time.sleep(1.0)
        self.assertFalse(gone(pid))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: gone(pid), 5))


class ExampleHost(unittest.TestCase):
    def test_example_host_runs_against_the_player(self):
        path = fixture("mono.wav")  # 2 s: quick to play to the end
        with tempfile.TemporaryDirectory(prefix="kavro-e2e-") as directory:
            env = dict(os.environ)
            env.pop("KAVRO_LOG", None)
            env.update(device_env(directory, os.path.join(directory, "capture.raw")))
            r = subprocess.run(
                [sys.executable, os.path.join(REPO, "examples", "host.py"), "--player", BIN,
                 "--start", "0.5", path],
                env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = r.stdout.splitlines()
        for line in ("state Playing", "state Paused", "volume 0.5", "device in use: default",
                     "output device default",
                     "state Stopped", "track stopped", "player exited with status 0"):
            self.assertIn(line, out)
        self.assertIn("track finished at 2.00 s", out)  # the file's length
        self.assertLess(out.index("track finished at 2.00 s"), out.index("track stopped"))
        self.assertTrue(out[1].startswith("on connect: Stopped, nothing loaded, volume 1.0, device "),
                        out)
        self.assertTrue(any(l.startswith("source ") and "1 channels at 44100 Hz, 2.00 s" in l
                            for l in out), out)


if __name__ == "__main__":
    unittest.main()
