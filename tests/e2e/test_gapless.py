"""The queued next track: joined to the current one without a gap, as heard on the test device's
monitor, with the events a host follows, and the rules of the queue."""

import asyncio
import os
import subprocess
import tempfile
import unittest

import numpy as np

from harness import (DEVICE_KIND, PIPEWIRE_ALSA_SEEKS, Client, Player, fixture, is_state, is_type,
                     play, require_device, run, secs)
from monitor import MIX_TOLERANCE, RATE, Monitor, exact_matches, first_silent

# Off any codec frame edge, so that the cut falls inside a frame of every format.
CUT = int(1.5 * RATE) + 1234


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args],
                   check=True)


def decode(path):
    out = path + ".f32"
    ffmpeg("-i", path, "-f", "f32le", "-ac", "2", "-ar", str(RATE), out)
    return np.fromfile(out, dtype="<f4").reshape(-1, 2)


async def queue(client, path, duration=None):
    args = {"path": path} if duration is None else {"path": path, "duration": duration}
    return await client.request({"command": "QUEUE", "args": args})


class Gapless(unittest.TestCase):
    def setUp(self):
        require_device()
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-gapless-")
        noise = fixture("noise.wav")
        self.a = os.path.join(self.dir.name, "a.wav")
        self.b = os.path.join(self.dir.name, "b.wav")
        ffmpeg("-i", noise, "-af", f"atrim=end_sample={CUT}", "-c:a", "pcm_s16le", self.a)
        ffmpeg("-i", noise, "-af", f"atrim=start_sample={CUT}", "-c:a", "pcm_s16le", self.b)

    def tearDown(self):
        self.dir.cleanup()

    def pair(self, ext, *codec):
        if ext == "wav":
            return self.a, self.b
        out = []
        for src in (self.a, self.b):
            dst = src[:-3] + ext
            ffmpeg("-i", src, *codec, dst)
            out.append(dst)
        return out

    def listen(self, first, second, seek=None, seek_after=0.3, args=()):
        """Plays `first` with `second` queued; returns what the monitor heard from the PLAY on
        and the events the client saw."""
        with Player(args) as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                mark = mon.frames()
                await play(c, first)
                await c.wait_event(is_state("Playing"))
                answer = await queue(c, second)
                self.assertEqual((answer["status"], answer["message"]),
                                 ("SUCCESS", f"Queued {second}"))
                if seek is not None:
                    await asyncio.sleep(seek_after)
                    await c.request({"command": "SEEK", "args": seek})
                events = list(c.events)

                def seen(predicate):
                    return lambda e: events.append(e) or predicate(e)

                await c.wait_event(seen(is_type("TrackChanged")), timeout=15)
                await c.wait_event(seen(is_state("End")), timeout=15)
                await c.close()
                return mark, events

            mark, events = run(scenario())
            return mon.samples()[mark:], events

    def check_join(self, heard, ref_a, ref_b, exact=True):
        # Where the first track's last 10 ms were heard; the second must follow at once.
        tail = ref_a[-480:]
        found = exact_matches(heard, tail) if exact else []
        if not exact:
            found = [i for i in range(len(heard) - 480)
                     if np.abs(heard[i:i + 480] - tail).max() < 0.02][:1]
        self.assertTrue(found, "the end of the first track was not heard")
        after = heard[found[0] + 480:found[0] + 480 + 4800]
        err = np.abs(after - ref_b[:len(after)]).max()
        self.assertLess(err, MIX_TOLERANCE if exact else 0.02, "the second track does not follow")

    def test_joins_are_sample_exact_as_heard(self):
        for ext, codec in (("wav", ()), ("flac", ("-c:a", "flac"))):
            with self.subTest(format=ext):
                a, b = self.pair(ext, *codec)
                heard, _ = self.listen(a, b)
                self.check_join(heard, decode(a), decode(b))

    def test_a_join_across_sample_rates_has_no_gap(self):
        a = os.path.join(self.dir.name, "a44.wav")
        ffmpeg("-i", self.a, "-ar", "44100", "-c:a", "pcm_s16le", a)
        heard, _ = self.listen(a, self.b)
        start = np.nonzero(np.abs(heard).max(axis=1) > 1e-3)[0][0]
        # Noise throughout: no silence between the two tracks.
        self.assertIsNone(first_silent(heard[:start + 3 * RATE], start, run=48),
                          "silence at the join")
        self.check_join(heard, decode(a), decode(self.b), exact=False)

    def test_a_join_at_speed_has_no_gap_and_loses_nothing(self):
        heard, _ = self.listen(self.a, self.b, args=["--speed", "1.5"])
        sounding = np.nonzero(np.abs(heard).max(axis=1) > 1e-3)[0]
        start, end = sounding[0], sounding[-1] + 1
        # Both tracks whole, at 1.5x, with no silence between them.
        self.assertAlmostEqual((end - start) / RATE, 4.0 / 1.5, delta=0.02)
        self.assertIsNone(first_silent(heard[:end], start, run=48), "silence at the join")

    def test_events_at_the_join_and_a_seek_into_the_last_half_second(self):
        if DEVICE_KIND == "pipewire":
            self.skipTest(PIPEWIRE_ALSA_SEEKS)
        # Before the second track is rendered, and after its start went to the device already.
        for seek_after, back in ((0.3, 0.4), (1.3, 0.3)):
            with self.subTest(seek_after=seek_after):
                self.check_events(seek_after, CUT / RATE - back)

    def check_events(self, seek_after, seek):
        heard, events = self.listen(self.a, self.b, seek=seek, seek_after=seek_after)
        kinds = [(e["type"], e.get("state")) for e in events]
        joined = kinds.index(("TrackChanged", None))
        self.assertEqual(events[joined - 1]["type"], "SourceInfoChanged")
        self.assertEqual(events[joined - 1]["source"]["path"], self.b)
        self.assertEqual(events[joined]["path"], self.b)
        self.assertNotIn(("PlaybackStateChanged", "Stopped"), kinds[:joined])
        self.assertNotIn(("PlaybackStateChanged", "End"), kinds[:joined])
        after = [e for e in events[joined + 1:] if e["type"] == "PlaybackPosition"]
        self.assertTrue(after and secs(after[0]["position"]) < 0.5,
                        "the first position after the join is not the new track's")
        self.check_join(heard, decode(self.a), decode(self.b))

    def test_queue_rules(self):
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                answer = await queue(c, self.b)
                self.assertEqual(answer["status"], "SUCCESS")
                ev, _ = await c.wait_event(is_type("PlaybackError"))
                self.assertIn("no track is loaded", ev["message"])
                answer = await c.request({"command": "QUEUE", "args": {"duration": 1}})
                self.assertEqual(answer["status"], "ERROR")
                answer = await c.request({"command": "QUEUE", "args": None})
                self.assertEqual(answer["message"], "Queue cleared")

                await play(c, self.a)
                await c.wait_event(is_state("Playing"))
                await queue(c, "/nonexistent/x.flac")
                ev, _ = await c.wait_event(is_type("PlaybackError"))
                self.assertIn("/nonexistent/x.flac", ev["message"])
                # Replaced, then cleared: the first track ends on its own.
                await queue(c, self.b)
                await queue(c, fixture("tone_pcm.wav"))
                await c.request({"command": "QUEUE", "args": None})
                ev, skipped = await c.wait_event(is_state("End"), timeout=15)
                self.assertNotIn("TrackChanged", [e["type"] for e in skipped])

                # PLAY clears the queue.
                await play(c, self.a, duration=1.0)
                await c.wait_event(is_state("Playing"))
                await queue(c, self.b)
                await play(c, self.a, duration=1.0)
                ev, skipped = await c.wait_event(is_state("End"), timeout=15)
                self.assertNotIn("TrackChanged", [e["type"] for e in skipped])
                await c.close()

            run(scenario())


if __name__ == "__main__":
    unittest.main()
