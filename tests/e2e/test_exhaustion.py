"""Inputs that would use the player up: device nodes, inputs that stall after a first burst of
data, and bursts of PLAYs. None may hold anything for good: the last PLAY of a burst always
plays, and an abandoned input leaves no thread or descriptor behind. Bounds are generous for a
loaded machine; each of these settles in milliseconds."""

import asyncio
import json
import os
import tempfile
import time
import unittest

from harness import (PULSE_SERVER, Client, Player, StalledFifo, fixture, is_state, is_type,
                     opus_stalling_once_open, reference, require_device, run)
from monitor import Monitor, runs_of


def play_request(path):
    return {"command": "PLAY", "args": {"path": path, "duration": 0, "is_paused": False}}


def is_source(path):
    return lambda e: e.get("type") == "SourceInfoChanged" and e["source"].get("path") == path


def held(pid):
    """The player's threads and open descriptors."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


async def settle(pid, bound, seconds=3.0):
    """Waits for the thread and descriptor counts to fall to `bound`; returns the last counts."""
    deadline = time.monotonic() + seconds
    while True:
        now = held(pid)
        if (now[0] <= bound[0] and now[1] <= bound[1]) or time.monotonic() > deadline:
            return now
        await asyncio.sleep(0.05)


class Exhaustion(unittest.TestCase):
    def setUp(self):
        require_device()

    def test_device_nodes_are_refused_and_take_nothing(self):
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                for _ in range(16):
                    await c.request(play_request("/dev/ptmx"))
                    ev, _ = await c.wait_event(is_type("PlaybackError"), 5)
                    self.assertEqual(ev["message"],
                                     "Failed to open file /dev/ptmx: is a device, not a file")
                good = fixture("tone_pcm.wav")
                await c.request(play_request(good))
                await c.wait_event(is_source(good), 5)
                await c.wait_event(is_state("Playing"), 5)
                await c.close()

            run(scenario(), 60)

    def test_stalled_inputs_are_let_go(self):
        # Both stall once they play: the general decoder and the Opus reader read on demand.
        with open(fixture("long.flac"), "rb") as f:
            flac = f.read(40_000)
        for head, extension in ((flac, ".flac"), (opus_stalling_once_open(), ".opus")):
            with self.subTest(extension=extension):
                self.let_go(head, extension)

    def let_go(self, head, extension):
        with tempfile.TemporaryDirectory(prefix="kavro-stall-") as d, Player() as p:
            fifos = [StalledFifo(d, f"stall{i}{extension}", head) for i in range(20)]
            try:
                port = p.wait_port()

                async def scenario():
                    c = await Client.connect(port)
                    good = fixture("tone_pcm.wav")
                    await c.request(play_request(good))
                    await c.wait_event(is_state("Playing"), 5)
                    await c.request({"command": "STOP"})
                    await c.wait_event(is_state("Stopped"), 5)
                    baseline = held(p.proc.pid)
                    for fifo in fifos:
                        await c.request(play_request(fifo.path))
                        await asyncio.sleep(0.05)
                    await c.request({"command": "STOP"})
                    # Each abandoned input gave back its opening or decoding thread and its
                    # descriptors; a little slack for the server's own.
                    after = await settle(p.proc.pid, (baseline[0] + 1, baseline[1] + 2))
                    self.assertLessEqual(after[0], baseline[0] + 1, (baseline, after))
                    self.assertLessEqual(after[1], baseline[1] + 2, (baseline, after))
                    await c.close()

                run(scenario(), 60)
            finally:
                for fifo in fifos:
                    fifo.close()

    def test_the_last_play_of_a_burst_plays(self):
        others = [fixture(n) for n in ("tone.mp3", "tone.flac", "tone_pcm.wav", "tone.opus")]
        last = fixture("noise.wav")
        ref = reference("noise.wav")
        with tempfile.TemporaryDirectory(prefix="kavro-burst-") as d:
            stalled = StalledFifo(d, "stalled.mp3", b"ID3")
            try:
                for run in range(3):
                    with self.subTest(run=run):
                        self.burst(others + [stalled.path], last, ref)
            finally:
                stalled.close()

    def burst(self, others, last, ref):
        with Player() as p, Monitor(PULSE_SERVER) as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                # Sent back to back, without waiting for the answers in between.
                for i in range(40):
                    await c.ws.send(json.dumps(play_request(others[i % len(others)])))
                start = mon.frames()
                await c.ws.send(json.dumps(play_request(last)))
                ev, skipped = await c.wait_event(is_source(last), 10)
                refusals = [e for e in skipped if e.get("type") == "PlaybackError"
                            and "too many" in e.get("message", "")]
                self.assertEqual(refusals, [])
                await asyncio.sleep(1.0)
                runs = runs_of(mon.samples(start), ref)
                self.assertTrue(runs, "the last PLAY was not heard")
                self.assertLess(runs[0][1], 4800, runs)  # from its start
                await c.close()

            run(scenario(), 60)


if __name__ == "__main__":
    unittest.main()
