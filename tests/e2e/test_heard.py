"""What the listener hears: controls taken from the test device's monitor, which records the
sink's output as it is played (the capture file holds what was written, dropped audio included).
Bounds are generous, for a loaded machine; the tight figures are the benchmarks'."""

import asyncio
import os
import tempfile
import threading
import time
import unittest

import numpy as np

from harness import (DEVICE_KIND, PIPEWIRE_ALSA_SEEKS, Client, Player, fixture, is_state, is_type,
                     native_output, play, reference, require_device, run, secs)
from monitor import MIX_TOLERANCE, RATE, Monitor, exact_matches, find, first_loud, pause_gap


def without_underruns(frames):
    """Drops runs of exact silence (a loaded machine may starve the sink for a moment)."""
    zero = np.all(frames == 0.0, axis=1)
    keep = np.ones(len(frames), bool)
    i = 0
    while i < len(frames):
        if zero[i]:
            j = i
            while j < len(frames) and zero[j]:
                j += 1
            if j - i > 16:
                keep[i:j] = False
            i = j
        else:
            i += 1
    return frames[keep]


class Heard(unittest.TestCase):
    # The output the player plays through: ALSA's default here.
    output_args = []
    output_env = None

    def setUp(self):
        require_device()

    def player(self, args=()):
        return Player(self.output_args + list(args), env=self.output_env)

    def test_seek_is_heard_promptly_and_the_old_audio_is_gone(self):
        if not self.output_args and DEVICE_KIND == "pipewire":
            self.skipTest(PIPEWIRE_ALSA_SEEKS)
        path = fixture("long.flac")
        ref = reference("long.flac")
        with self.player() as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path)
                await c.wait_event(is_state("Playing"))
                await asyncio.sleep(1.0)
                mark = mon.frames()
                sent = time.monotonic()
                answer = await c.request({"command": "SEEK", "args": 30})
                self.assertEqual(answer["status"], "SUCCESS")
                # Periodic reports from before the seek may come first.
                pos, _ = await c.wait_event(
                    lambda e: e["type"] == "PlaybackPosition" and secs(e["position"]) >= 29)
                await asyncio.sleep(1.0)
                await c.close()
                return mark, sent, pos

            mark, sent, pos = run(scenario())
            self.assertEqual(pos["position"], {"secs": 30, "nanos": 0})
            heard = mon.samples()
            # Where the target's audio begins on the monitor: the earliest exact match (the
            # signal repeats every 25 ms within the second).
            lags = exact_matches(heard[mark:mark + RATE // 2], ref[30 * RATE:30 * RATE + 480])
            start = mark + lags[0] if lags else None
            self.assertIsNotNone(start, "the target's audio was not heard")
            # Target of the benchmark: 20 ms.
            # Behind the old audio still in the device it would take half a second.
            self.assertLess(mon.heard_at(start) - sent, 0.4)
            # From there on only the new audio, none lost or repeated.
            after = without_underruns(heard[start:start + RATE // 2])
            self.assertLess(np.abs(after - ref[30 * RATE:30 * RATE + len(after)]).max(),
                            MIX_TOLERANCE)

    def test_pause_is_silent_promptly_and_resume_loses_and_repeats_nothing(self):
        path = fixture("tone_pcm.wav")
        ref = reference("tone_pcm.wav")
        # Sample for sample, so without the fade-in (test_fades has it).
        with self.player(["--fade-ms", "0"]) as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path)
                await c.wait_event(is_state("Playing"))
                await asyncio.sleep(1.0)
                mark = mon.frames()
                sent = time.monotonic()
                await c.request({"command": "PAUSE"})
                await asyncio.sleep(0.5)
                await c.request({"command": "RESUME"})
                await asyncio.sleep(0.5)
                await c.close()
                return mark, sent

            mark, sent = run(scenario())
            heard = mon.samples()
            # Target of the benchmark: 10 ms.
            gap, back = pause_gap(mon, heard, mark, sent)
            self.assertGreater((back - gap) / RATE, 0.3)
            # The last samples before the gap and the first after it are one stretch of the
            # tone: nothing lost, nothing played twice. Every 50 ms both channels of the tone
            # cross zero on the same frame; when the resume lands there, the first frame heard
            # is exact silence and first_loud passes over it, so that frame is tried too.
            before = heard[gap - 480:gap]
            joined = [np.concatenate([before, heard[b:b + 480]]) for b in (back, back - 1)]
            self.assertTrue(any(find(j, ref, RATE // 2, 3 * RATE) is not None for j in joined),
                            "the audio after RESUME does not continue the audio before")

    def test_play_right_after_end_loses_nothing_of_the_track(self):
        path = fixture("tone_pcm.wav")
        ref = reference("tone_pcm.wav")
        with self.player() as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                mark = mon.frames()
                await play(c, path, duration=8)
                await c.wait_event(is_state("End"), timeout=20)
                await play(c, fixture("long.flac"))
                await asyncio.sleep(0.5)
                await c.close()
                return mark

            mark = run(scenario())
            heard = mon.samples()
            start = first_loud(heard, mark)
            self.assertIsNotNone(start)
            # Where in the track the first heard frame lies. A sound server that starts a stream
            # late for its next block skips its first few milliseconds; the track's end is what
            # matters here.
            lags = exact_matches(ref[8 * RATE:8 * RATE + 2400 + 480], heard[start:start + 480])
            self.assertTrue(lags, "the track's start was not heard")
            self.assertLess(lags[0], RATE // 20)
            track = ref[8 * RATE + lags[0]:]
            played = without_underruns(heard[start:])[:len(track)]
            self.assertEqual(len(played), len(track))
            # Every frame to the last, in order, before the next track.
            self.assertLess(np.abs(played - track).max(), MIX_TOLERANCE)


    def test_play_after_idle_time_is_heard_from_its_first_sample(self):
        # The device sits idle between tracks; none of that time may be taken from the next one.
        # A fresh device hides this: only a player that has already played can show it.
        path = fixture("noise.wav")
        ref = reference("noise.wav")
        for how, idle in (("STOP", 0.2), ("STOP", 3.0), ("End", 1.0)):
            with self.subTest(after=how, idle=idle), self.player() as p, Monitor() as mon:
                port = p.wait_port()

                async def scenario():
                    c = await Client.connect(port)
                    if how == "STOP":
                        await play(c, path)
                        await c.wait_event(is_state("Playing"))
                        await asyncio.sleep(0.5)
                        await c.request({"command": "STOP"})
                    else:
                        await play(c, path, duration=3.5)
                        await c.wait_event(is_state("End"), timeout=20)
                    await asyncio.sleep(idle)
                    mark = mon.frames()
                    await play(c, path)
                    await asyncio.sleep(0.8)
                    await c.close()
                    return mark

                mark = run(scenario())
                heard = mon.samples()
                start = first_loud(heard, mark)
                self.assertIsNotNone(start, "the track was not heard")
                # Noise: 10 ms of it are found in one place only, so this is where it began.
                lag = find(heard[start:start + 480], ref, 0, 2 * RATE)
                self.assertEqual(lag, 0, f"heard from {lag} frames into the track")


class HeardOnTheNativeOutput(Heard):
    """The same, through the player's own output for the server (PulseAudio's, or PipeWire's on
    the PipeWire device), which takes back what it queued at a control."""
    output_args, output_env = native_output()


class PlayBurst(unittest.TestCase):
    """Thousands of PLAYs a few ms apart, the two decoders taking turns: every one replaces a
    track the device may be starting, stopping or waiting for. Once it has run, the next track
    is still heard."""

    def setUp(self):
        require_device()

    def test_the_track_after_a_burst_of_plays_is_heard(self):
        paths = [fixture("tone.mp3"), fixture("tone.opus")]
        with Player() as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                for i in range(3000):
                    await play(c, paths[i % 2])
                    c.events.clear()
                    await asyncio.sleep(0.002)
                await c.request({"command": "STOP"})
                await asyncio.sleep(0.3)
                mark = mon.frames()
                t0 = time.monotonic()
                await play(c, fixture("noise.wav"))
                while first_loud(mon.samples(), mark) is None:
                    self.assertLess(time.monotonic() - t0, 2.0, "the next track was not heard")
                    await asyncio.sleep(0.01)
                ev, _ = await c.wait_event(
                    lambda e: e["type"] == "PlaybackPosition" and secs(e["position"]) > 0.2)
                await c.close()

            run(scenario())
            self.assertEqual(p.terminate(), 0)


class StalledInput(unittest.TestCase):
    """A file on a pipe whose writer delivers 100 kB of MP3 and then stalls, without closing."""

    def setUp(self):
        require_device()

    def test_stop_play_and_sigterm_are_not_held_up(self):
        with open(fixture("tone.mp3"), "rb") as f:
            mp3 = f.read(100_000)
        with tempfile.TemporaryDirectory(prefix="kavro-fifo-") as d:
            fifo = os.path.join(d, "stalled.mp3")
            os.mkfifo(fifo)
            release = threading.Event()

            def writer():
                with open(fifo, "wb") as f:
                    f.write(mp3)
                    f.flush()
                    release.wait(60)

            t = threading.Thread(target=writer, daemon=True)
            t.start()
            try:
                self.check(fifo)
            finally:
                release.set()
                t.join(10)

    def check(self, fifo):
        with Player() as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, fifo)
                await c.wait_event(is_state("Playing"))
                # Until the decoder has run into the stall: the position stands still.
                last = None
                deadline = time.monotonic() + 15
                while time.monotonic() < deadline:
                    ev, _ = await c.wait_event(is_type("PlaybackPosition"))
                    now = secs(ev["position"])
                    if last is not None and now == last:
                        break
                    last = now
                else:
                    self.fail("the stream never stalled")

                t0 = time.monotonic()
                await c.request({"command": "STOP"})
                ev, _ = await c.wait_event(is_type("PlaybackStateChanged"))
                self.assertEqual(ev["state"], "Stopped")
                self.assertLess(time.monotonic() - t0, 1.0)

                mark = mon.frames()
                t0 = time.monotonic()
                await play(c, fixture("tone_pcm.wav"))
                while first_loud(mon.samples(), mark) is None:
                    self.assertLess(time.monotonic() - t0, 1.0, "the next track was not heard")
                    await asyncio.sleep(0.01)
                await c.close()

            run(scenario())
            t0 = time.monotonic()
            self.assertEqual(p.terminate(), 0)
            self.assertLess(time.monotonic() - t0, 1.0)


if __name__ == "__main__":
    unittest.main()
