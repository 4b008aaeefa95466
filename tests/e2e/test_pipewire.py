"""The native PipeWire output (`--device pipewire`) on the test device's PipeWire mode
(scripts/test-audio-device.sh start DIR --pipewire); skipped on any other device. The track is
white noise, which never repeats, so every frame heard is found at one place in it."""

import asyncio
import os
import unittest

from harness import (PIPEWIRE_RUNTIME_DIR, Client, Player, fixture, is_state, play, reference,
                     require_device, run)
from monitor import Monitor, runs_of


class PipeWireOutput(unittest.TestCase):
    def setUp(self):
        require_device()
        if os.environ.get("KAVRO_TEST_DEVICE_KIND") != "pipewire":
            raise unittest.SkipTest("the test audio device is not the PipeWire one")

    def heard_whole_once(self, before=None):
        """Plays the noise track once `before(client, path)` is done, and checks that it is heard
        as one unbroken stretch, from the first frame to the last: nothing lost, repeated or
        padded with silence on the way."""
        path = fixture("noise.wav")
        ref = reference("noise.wav")
        with Player(["--device", "pipewire"], env={"PIPEWIRE_RUNTIME_DIR": PIPEWIRE_RUNTIME_DIR}) \
                as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                if before is not None:
                    await before(c, path)
                mark = mon.frames()
                await play(c, path)
                await c.wait_event(is_state("End"), timeout=20)
                await asyncio.sleep(0.2)
                await c.close()
                return mark

            mark = run(scenario())
            runs = runs_of(mon.samples(mark), ref)
            self.assertEqual([(r[1], r[2]) for r in runs], [(0, len(ref))], runs)
            self.assertEqual(p.terminate(), 0)

    def test_a_track_is_heard_whole_once(self):
        self.heard_whole_once()

    def test_play_after_a_long_idle_is_heard_from_its_first_frame(self):
        # Idle after a track, the stream leaves the graph: coming back to it for the next track,
        # seconds later, must lose nothing of that track's start.
        async def track_then_idle(c, path):
            await play(c, path)
            await c.wait_event(is_state("End"), timeout=20)
            await asyncio.sleep(6.5)

        self.heard_whole_once(track_then_idle)

if __name__ == "__main__":
    unittest.main()
