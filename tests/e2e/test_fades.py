"""Fades and volume ramps as the listener hears them, on the test device's monitor (its 16-bit
mix is far below the steps looked for). Bounds are generous, for a loaded machine; the figures
are the click benchmark's."""

import asyncio
import time
import unittest

import numpy as np

from harness import (Client, Player, native_output, fixture, is_state, play, reference,
                     require_device, run)
from monitor import MIX_TOLERANCE, RATE, Monitor, find, pause_gap, quiet_runs

FADE = RATE * 5 // 1000  # the default --fade-ms, in frames
TONE_STEP = 0.5 * 2 * np.sin(np.pi * 440 / RATE)  # the left channel's own largest step


async def playing(port, seconds):
    """A client, once the tone has played for `seconds`."""
    c = await Client.connect(port)
    await play(c, fixture("tone_pcm.wav"))
    await c.wait_event(is_state("Playing"))
    await asyncio.sleep(seconds)
    return c


class Fades(unittest.TestCase):
    def setUp(self):
        require_device()

    def test_volume_ramps_without_a_step_or_a_gap(self):
        with Player() as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await playing(port, 0.8)
                mark = mon.frames()
                for level in (0.2, 1.0, 0.2):
                    await c.request({"command": "VOLUME", "args": level})
                    await asyncio.sleep(0.8)
                await c.close()
                return mark

            mark = run(scenario())
            left = mon.samples(mark)[:, 0]
            self.assertEqual(quiet_runs(left), [], "a volume change put silence into the tone")
            steps = np.abs(np.diff(left))
            self.assertLess(steps.max(), 1.5 * TONE_STEP, "a volume change was a step")
            # The last change was heard: the tone ends at a fifth of its level.
            self.assertAlmostEqual(np.abs(left[-RATE // 10:]).max(), 0.1, delta=0.01)

    def test_pause_is_silent_promptly_and_seek_fades_the_target_in(self):
        ref = reference("tone_pcm.wav")
        with Player() as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await playing(port, 1.0)
                mark = mon.frames()
                sent = time.monotonic()
                await c.request({"command": "PAUSE"})
                await asyncio.sleep(0.3)
                await c.request({"command": "SEEK", "args": 5})
                await asyncio.sleep(0.2)
                await c.request({"command": "RESUME"})
                await asyncio.sleep(0.5)
                await c.close()
                return mark, sent

            mark, sent = run(scenario())
            heard = mon.samples()
            gap, back = pause_gap(mon, heard, mark, sent)
            # The target, faded in: never above the track, from nothing, with no step, and
            # then the track itself. Its first frames are too quiet for first_loud: where it
            # began is reckoned back from the frames after the fade.
            lag = find(heard[back + FADE:back + FADE + 480], ref, 5 * RATE, 5 * RATE + 2 * FADE)
            self.assertIsNotNone(lag, "the target was not heard after its fade-in")
            start = back + FADE - (lag - 5 * RATE)
            faded = heard[start:start + FADE]
            target = ref[5 * RATE:5 * RATE + FADE]
            self.assertTrue(np.all(np.abs(faded) <= np.abs(target) + MIX_TOLERANCE))
            self.assertLess(np.abs(faded[:8]).max(), 0.01)
            self.assertLess(np.abs(np.diff(heard[start:start + 2 * FADE, 0])).max(),
                            1.5 * TONE_STEP)

class NativeOutput(unittest.TestCase):
    """The player's own output for the server (PulseAudio's, or PipeWire's on the PipeWire
    device) takes back what it queued and the server has not mixed yet, so every control fades
    from about where the listener is, promptly, where the ALSA output cuts or waits for its
    buffer."""

    def setUp(self):
        require_device()

    def test_every_control_fades_promptly_without_a_step_or_a_gap(self):
        args, env = native_output()
        with Player(args, env=env) as p, \
                Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await playing(port, 0.8)
                mark = mon.frames()
                sent = {}
                for name, request in (("VOLUME", {"command": "VOLUME", "args": 0.5}),
                                      ("PAUSE", {"command": "PAUSE"}),
                                      ("RESUME", {"command": "RESUME"}),
                                      ("SEEK", {"command": "SEEK", "args": 5}),
                                      ("STOP", {"command": "STOP"})):
                    sent[name] = time.monotonic()
                    await c.request(request)
                    await asyncio.sleep(0.4)
                await c.close()
                return mark, sent

            mark, sent = run(scenario())
            heard = mon.samples()
            left = heard[mark:, 0]
            self.assertLess(np.abs(np.diff(left)).max(), 1.5 * TONE_STEP, "a control was a step")
            # The volume is heard at its new level within the fade and the monitor's latency.
            blocks = np.abs(left[:len(left) // 240 * 240]).reshape(-1, 240).max(axis=1)
            lower = mark + 240 * int(np.nonzero(blocks < 0.26)[0][0])
            self.assertLess(mon.heard_at(lower) - sent["VOLUME"], 0.05, "the volume came late")
            _, back = pause_gap(mon, heard, mark, sent["PAUSE"], within=0.05)
            # From the resume to the stop's fade-out the tone never pauses: the seek faded the
            # old position out and the target in, with no silence between.
            self.assertEqual(quiet_runs(heard[back:, 0]), [], "the seek put silence into the tone")


if __name__ == "__main__":
    unittest.main()
