"""Files play end to end: events seen by a WebSocket client and the audio in the capture file."""

import asyncio
import re
import unittest

import numpy as np

from harness import (Client, Player, fixture, is_state, is_type, play, reference, require_device,
                     run, secs)
from monitor import RATE

def first_sound(capture, threshold=1e-3):
    loud = np.nonzero(np.abs(capture).max(axis=1) > threshold)[0]
    return int(loud[0]) if len(loud) else None


def best_lag(segment, ref, center, radius):
    """The reference frame at which `segment` (frames x 2) lines up best, searched around
    `center`; returns (lag, normalised correlation per channel)."""
    lo = max(0, center - radius)
    hi = min(len(ref) - len(segment), center + radius)
    assert hi >= lo, "reference too short for the comparison"
    # Both channels at once: with periodic test tones one channel alone lines up at many lags.
    x = segment.reshape(-1)
    best = None
    for lag in range(lo, hi + 1):
        y = ref[lag:lag + len(segment)].reshape(-1)
        c = float(np.dot(x, y))
        if best is None or c > best[1]:
            best = (lag, c)
    lag = best[0]

    def corr(a, b):
        d = np.linalg.norm(a) * np.linalg.norm(b)
        return float(np.dot(a, b) / d) if d > 0 else 0.0

    window = ref[lag:lag + len(segment)]
    return lag, [corr(segment[:, ch], window[:, ch]) for ch in (0, 1)], \
        corr(segment[:, 0], window[:, 1])


class Formats(unittest.TestCase):
    """Each format: announcement, state events, position reports, End, and the audio itself."""

    CASES = [
        # name, expected duration (None: not announced), start offset, min correlation
        ("tone.opus", 10.0, 0, 0.97),
        ("tone_pcm.wav", 10.0, 7, 0.999),
        ("tone.flac", 10.0, 7, 0.999),
        ("tone.mp3", 10.0, 7, 0.97),
        ("tone_aac.m4a", 10.0, 7, 0.97),
        ("tone_vorbis.ogg", 10.0, 7, 0.97),
        ("tone_adpcm.wav", 10.0, 7, 0.97),
        ("tone.mkv", 10.0, 7, 0.97),
    ]

    def test_formats(self):
        require_device()
        for name, duration, offset, min_corr in self.CASES:
            with self.subTest(name=name):
                self.check_one(name, duration, offset, min_corr)

    def check_one(self, name, duration, offset, min_corr):
        path = fixture(name)
        ref = reference(name)
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path, duration=offset)
                info, skipped = await c.wait_event(is_type("SourceInfoChanged"))
                self.assertEqual(skipped, [])
                state = await c.next_event()
                self.assertEqual(state, {"type": "PlaybackStateChanged", "state": "Playing"})
                _, before_end = await c.wait_event(is_state("End"), timeout=20)
                await c.close()
                return info, before_end

            info, before_end = run(scenario())
            source = info["source"]
            self.assertEqual(source["path"], path)
            self.assertEqual(source["channels"], 2)
            self.assertEqual(source["sample_rate"], RATE)
            if duration is None:
                self.assertIsNone(source["duration"])
            else:
                self.assertAlmostEqual(secs(source["duration"]), duration, delta=0.1)
            positions = [secs(e["position"]) for e in before_end
                         if e["type"] == "PlaybackPosition"]
            self.assertTrue(all(e["type"] == "PlaybackPosition" for e in before_end), before_end)
            played = 10 - offset
            # About every 100 ms; allow for a loaded machine.
            self.assertGreaterEqual(len(positions), played * 5)
            self.assertLessEqual(len(positions), played * 15)
            self.assertEqual(positions, sorted(positions))
            self.assertGreaterEqual(positions[0], offset - 0.01)
            self.assertAlmostEqual(positions[-1], 10.0, delta=0.5)

            cap = p.capture()
            start = first_sound(cap)
            self.assertIsNotNone(start, "nothing audible was played")
            segment = cap[start + RATE // 10:start + RATE // 10 + RATE // 2]
            lag, corr, crossed = best_lag(segment, ref, offset * RATE + RATE // 10, RATE // 10)
            self.assertGreater(min(corr), min_corr, f"{name}: lag {lag}")
            self.assertLess(crossed, 0.5, "channels swapped")


class Controls(unittest.TestCase):
    def setUp(self):
        require_device()

    def test_start_offset_30s_on_a_long_file(self):
        path = fixture("long.flac")
        ref = reference("long.flac")
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path, duration=30)
                await c.wait_event(is_state("Playing"))
                pos, _ = await c.wait_event(is_type("PlaybackPosition"))
                await asyncio.sleep(1.0)
                await c.request({"command": "STOP"})
                await c.close()
                return secs(pos["position"])

            first = run(scenario())
            self.assertGreaterEqual(first, 30.0)
            self.assertLess(first, 30.5)
            # The signal changes every second, and a lossless decode must match the reference
            # to the sample: find where it does.
            cap = p.capture()
            start = first_sound(cap)
            segment = cap[start:start + RATE // 4]
            errors = {lag: float(np.abs(segment - ref[lag:lag + len(segment)]).max())
                      for lag in range(30 * RATE - 4, 30 * RATE + 5)}
            lag = min(errors, key=errors.get)
            self.assertLess(errors[lag], 1e-6)
            # The first frame of the tone is a zero, which first_sound passes over.
            self.assertLessEqual(abs(lag - 30 * RATE), 1)

    def test_start_paused_then_seek_while_paused_then_resume(self):
        path = fixture("tone_pcm.wav")
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path, duration=2, paused=True)
                await c.wait_event(is_type("SourceInfoChanged"))
                state = await c.next_event()
                self.assertEqual(state["state"], "Paused")
                reports = []
                for _ in range(4):
                    ev, _ = await c.wait_event(is_type("PlaybackPosition"))
                    reports.append(secs(ev["position"]))
                self.assertEqual(len(set(reports)), 1)
                self.assertAlmostEqual(reports[0], 2.0, delta=0.001)
                self.assertEqual(first_sound(p.capture()), None)

                await c.request({"command": "SEEK", "args": 5})
                ev, skipped = await c.wait_event(
                    lambda e: e["type"] == "PlaybackPosition" and secs(e["position"]) == 5.0)
                self.assertFalse(any(e["type"] == "PlaybackStateChanged" for e in skipped))
                await asyncio.sleep(0.3)
                self.assertEqual(first_sound(p.capture()), None)

                await c.request({"command": "RESUME"})
                await c.wait_event(is_state("Playing"))
                ev, _ = await c.wait_event(
                    lambda e: e["type"] == "PlaybackPosition" and secs(e["position"]) > 5.2,
                    timeout=3)
                self.assertLess(secs(ev["position"]), 5.6)
                await c.close()

            run(scenario())

    def test_volume_half_halves_the_amplitude(self):
        path = fixture("tone_pcm.wav")
        ref = reference("tone_pcm.wav")
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                answer = await c.request({"command": "VOLUME", "args": 0.5})
                self.assertEqual(answer, {"message": "Set volume to 0.50", "status": "SUCCESS"})
                await c.wait_event(is_type("PlaybackVolumeChanged"))
                await play(c, path, duration=8)
                await c.wait_event(is_state("End"), timeout=15)
                await c.close()

            run(scenario())
            cap = p.capture()
            start = first_sound(cap)
            segment = cap[start + 4800:start + 4800 + RATE // 2]
            lag, corr, _ = best_lag(segment, ref, 8 * RATE + 4800, 2400)
            self.assertGreater(min(corr), 0.999)
            window = ref[lag:lag + len(segment)]
            ratio = np.sqrt(np.mean(segment ** 2)) / np.sqrt(np.mean(window ** 2))
            self.assertAlmostEqual(ratio, 0.5, delta=0.01)

    def test_stop_then_end_and_position_zero(self):
        path = fixture("tone.flac")
        with Player(["--cli"], stdin=True) as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path)
                await c.wait_event(is_state("Playing"))
                await asyncio.sleep(0.5)
                await c.request({"command": "STOP"})
                _, skipped = await c.wait_event(is_state("Stopped"))
                ev, skipped = await c.wait_event(is_type("PlaybackStateChanged"))
                self.assertEqual(ev["state"], "End")
                self.assertFalse(any(e["type"] == "PlaybackPosition" for e in skipped))
                p.send_stdin("POSITION\n")
                ev, _ = await c.wait_event(is_type("PlaybackPosition"))
                self.assertEqual(ev["position"], {"nanos": 0, "secs": 0})
                await c.close()

            run(scenario())
            p.wait_line(r"^Current position: Some\(0ns\)$")

    def test_failures_have_exact_texts(self):
        missing_opus = "/nonexistent/a.opus"
        missing = "/nonexistent/b.mp3"
        notes = fixture("notes.mp3")
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                results = []
                for path in (missing_opus, missing, notes):
                    await play(c, path)
                    err = await c.next_event()
                    stopped = await c.next_event()
                    end = await c.next_event()
                    results.append((err, stopped, end))
                await c.close()
                return results

            results = run(scenario())
            expected = [
                f"Failed to open Opus file {missing_opus}: No such file or directory",
                f"Failed to open file {missing}: No such file or directory",
                f"Failed to decode file {notes}: Unrecognized format",
            ]
            for (err, stopped, end), text in zip(results, expected):
                self.assertEqual(err, {"type": "PlaybackError", "message": text})
                self.assertEqual(stopped, {"type": "PlaybackStateChanged", "state": "Stopped"})
                self.assertEqual(end, {"type": "PlaybackStateChanged", "state": "End"})
            # Records reach standard error from the log's own writer, possibly after the event.
            for text in expected:
                p.wait_line("^" + re.escape(text) + "$")

    def test_two_plays_in_quick_succession_give_one_end(self):
        path = fixture("tone_pcm.wav")
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path, duration=8)
                await play(c, path, duration=8.5)
                _, before = await c.wait_event(is_state("End"), timeout=15)
                infos = [e for e in before if e["type"] == "SourceInfoChanged"]
                playing = [e for e in before if e == {"type": "PlaybackStateChanged",
                                                      "state": "Playing"}]
                # The first file may still be opening when the second PLAY abandons it.
                self.assertIn((len(infos), len(playing)), [(1, 1), (2, 2)])
                try:
                    await c.wait_event(is_state("End"), timeout=1.0)
                    self.fail("a second End arrived")
                except AssertionError as e:
                    if "event not seen" not in str(e):
                        raise
                await c.close()

            run(scenario())


if __name__ == "__main__":
    unittest.main()
