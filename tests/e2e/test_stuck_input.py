"""Inputs that never answer: a file whose first read blocks for good must not hold up anything
else. Each one is played, then every control and a termination must still take effect within
a second (the bounds are generous for a loaded machine; nothing here should take more than a
few milliseconds)."""

import asyncio
import os
import tempfile
import time
import unittest

from harness import (Client, Player, StalledFifo, fixture, is_state, is_type,
                     opus_stalling_once_open, play, require_device, run, secs)

BOUND = 1.0
# A sanitized build's own exit (its leak check above all) takes longer than ours.
SANITIZED = any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))
EXIT_BOUND = 3.0 if SANITIZED else BOUND


class StuckInput(unittest.TestCase):
    def setUp(self):
        require_device()

    def check(self, path, stdin=False):
        with Player(stdin=stdin) as p:
            port = p.wait_port()

            async def within(coro, what):
                t0 = time.monotonic()
                result = await coro
                self.assertLess(time.monotonic() - t0, BOUND, what)
                return result

            async def scenario():
                c = await Client.connect(port)
                await play(c, path)
                await asyncio.sleep(0.3)
                c.events.clear()
                await c.request({"command": "PAUSE"})
                await within(c.wait_event(is_type("PlaybackStateChanged")), "PAUSE")
                await c.request({"command": "STOP"})
                await within(c.wait_event(is_state("Stopped")), "STOP")
                await play(c, path)
                await asyncio.sleep(0.2)
                await play(c, fixture("tone_pcm.wav"))
                await within(c.wait_event(is_state("Playing")), "PLAY of a good file")
                await c.request({"command": "SEEK", "args": 5})
                ev, _ = await within(c.wait_event(
                    lambda e: e["type"] == "PlaybackPosition" and secs(e["position"]) >= 5),
                    "SEEK in the good file")
                await play(c, path)
                await asyncio.sleep(0.2)
                await c.close()

            run(scenario(), 60)
            t0 = time.monotonic()
            self.assertEqual(p.terminate(), 0)
            self.assertLess(time.monotonic() - t0, EXIT_BOUND, "SIGTERM")

    def test_inputs_that_never_answer(self):
        with open(fixture("tone.mp3"), "rb") as f:
            mp3 = f.read(100)
        opus = opus_stalling_once_open()
        with tempfile.TemporaryDirectory(prefix="kavro-stuck-") as d:
            fifos = {
                "empty.opus": b"", "three.opus": b"Ogg", "short.mp3": mp3, "stalled.opus": opus,
            }
            for name, data in fifos.items():
                with self.subTest(fifo=name):
                    fifo = StalledFifo(d, name, data)
                    try:
                        self.check(fifo.path)
                    finally:
                        fifo.close()
        # Nodes whose first read waits for a writer that never comes.
        for path, stdin in (("/dev/stdin", True), ("/dev/ptmx", False),
                            ("/proc/self/fd/0", True)):
            with self.subTest(path=path):
                self.check(path, stdin=stdin)

    def test_seek_on_a_stalled_input_holds_nothing_up(self):
        with open(fixture("tone.mp3"), "rb") as f:
            mp3 = f.read(100_000)
        with tempfile.TemporaryDirectory(prefix="kavro-stuck-") as d:
            fifo = StalledFifo(d, "stalled.mp3", mp3)
            try:
                with Player() as p:
                    port = p.wait_port()

                    async def scenario():
                        c = await Client.connect(port)
                        await play(c, fifo.path)
                        await c.wait_event(is_state("Playing"))
                        # A seek forward runs into the stall: its answer never comes.
                        await c.request({"command": "SEEK", "args": 9})
                        await asyncio.sleep(0.2)
                        c.events.clear()
                        t0 = time.monotonic()
                        await c.request({"command": "VOLUME", "args": 0.5})
                        await c.wait_event(is_type("PlaybackVolumeChanged"))
                        await c.request({"command": "STOP"})
                        await c.wait_event(is_state("Stopped"))
                        self.assertLess(time.monotonic() - t0, BOUND)
                        await c.close()

                    run(scenario(), 60)
                    t0 = time.monotonic()
                    self.assertEqual(p.terminate(), 0)
                    self.assertLess(time.monotonic() - t0, EXIT_BOUND, "SIGTERM")
            finally:
                fifo.close()


if __name__ == "__main__":
    unittest.main()
