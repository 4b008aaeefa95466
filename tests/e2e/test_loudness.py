"""Loudness: the normalisation gain from a file's tags and the Opus header's output gain, as the
GainApplied event reports them and as the device's capture holds them."""

import asyncio
import os
import struct
import tempfile
import unittest

import numpy as np

from harness import Client, Player, fixture, is_state, is_type, play, run

# The fixtures' tone has amplitude 0.5; tone_rg.flac is tagged track -6.02 dB (peak 0.5) and
# album +4 dB (peak 0.9, so clipping prevention leaves 0.915 dB).
TONE = 0.5
ALBUM_CAPPED_DB = -20 * np.log10(0.9)


def db(gain):
    return 10 ** (gain / 20)


def level(frames):
    """Amplitude of the tone in the last 0.2 s captured."""
    return float(np.abs(frames[-9600:, 0]).max())


def ogg_crc(page):
    crc = 0
    for byte in page:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def with_output_gain(src, dst, q78):
    """A copy of an Ogg Opus file whose identification header (alone on the first page) has
    the output gain `q78` (Q7.8 dB), with the page's checksum made again."""
    with open(src, "rb") as f:
        data = bytearray(f.read())
    segments = data[26]
    body = 27 + segments
    assert data[body:body + 8] == b"OpusHead"
    struct.pack_into("<h", data, body + 16, q78)
    length = body + sum(data[27:27 + segments])
    struct.pack_into("<I", data, 22, 0)
    struct.pack_into("<I", data, 22, ogg_crc(bytes(data[:length])))
    with open(dst, "wb") as f:
        f.write(bytes(data))


class Loudness(unittest.TestCase):
    def listen(self, path, args=(), after=None):
        """Plays `path` with the options `args` for about a second; returns the events from
        SourceInfoChanged up to its GainApplied (up to the state change when `args` leave
        normalisation off, as then none comes), the level heard, and what `after` (a coroutine
        function of the client) returned and the level heard after it. Every GainApplied before
        `after` is one of the announcement's."""
        normalised = any(a in args for a in ("track", "album"))
        with Player(args) as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, path)
                _, before = await c.wait_event(is_type("SourceInfoChanged"))
                last, group = await c.wait_event(
                    is_type("GainApplied" if normalised else "PlaybackStateChanged"))
                await asyncio.sleep(1.0)
                first = level(p.capture())
                result = second = None
                if after is not None:
                    result = await after(c)
                    await asyncio.sleep(1.5)
                    second = level(p.capture())
                await c.request({"command": "STOP"})
                _, rest = await c.wait_event(is_state("End"))
                if not normalised and after is None:
                    self.assertNotIn("GainApplied", [e["type"] for e in rest])
                await c.close()
                return group + [last], first, result, second

            return run(scenario())

    def test_track_gain_then_album_at_run_time(self):
        async def to_album(c):
            answer = await c.request({"command": "REPLAYGAIN", "args": {"mode": "album"}})
            self.assertEqual(answer["status"], "SUCCESS", answer)
            gain, _ = await c.wait_event(is_type("GainApplied"))
            return gain

        events, first, changed, second = self.listen(
            fixture("tone_rg.flac"), ["--replaygain", "track"], to_album)
        # The announcement of the track ends with its gain.
        self.assertEqual([e["type"] for e in events],
                         ["PlaybackStateChanged", "GainApplied"])
        self.assertEqual(events[-1]["source"], "track")
        self.assertAlmostEqual(events[-1]["gain_db"], -6.02, places=4)
        self.assertAlmostEqual(first, TONE * db(-6.02), delta=2e-3)
        self.assertEqual(changed["source"], "album")
        self.assertAlmostEqual(changed["gain_db"], ALBUM_CAPPED_DB, places=4)
        self.assertAlmostEqual(second, TONE * db(ALBUM_CAPPED_DB), delta=2e-3)

    def test_a_request_turns_normalisation_on(self):
        async def to_track(c):
            answer = await c.request({"command": "REPLAYGAIN", "args": {"mode": "track"}})
            self.assertEqual(answer["status"], "SUCCESS", answer)
            gain, skipped = await c.wait_event(is_type("GainApplied"))
            self.assertNotIn("GainApplied", [e["type"] for e in skipped])
            return gain

        events, first, changed, second = self.listen(fixture("tone_rg.flac"), [], to_track)
        # Off until asked for: the track starts without a GainApplied of its own.
        self.assertEqual([e["type"] for e in events], ["PlaybackStateChanged"])
        self.assertAlmostEqual(first, TONE, delta=2e-3)
        self.assertEqual(changed["source"], "track")
        self.assertAlmostEqual(changed["gain_db"], -6.02, places=4)
        self.assertAlmostEqual(second, TONE * db(-6.02), delta=2e-3)

    def test_a_bad_setting_is_refused(self):
        async def bad(c):
            return await c.request({"command": "REPLAYGAIN", "args": {"preamp_db": 20}})

        events, first, answer, second = self.listen(fixture("tone_rg.flac"), [], bad)
        self.assertEqual([e["type"] for e in events], ["PlaybackStateChanged"])
        self.assertEqual(answer["status"], "ERROR")
        self.assertTrue(answer["message"].startswith("Invalid ReplayGain settings"), answer)
        self.assertAlmostEqual(first, TONE, delta=2e-3)
        self.assertAlmostEqual(second, TONE, delta=2e-3)

    def test_the_opus_header_gain_applies_before_normalisation(self):
        with tempfile.TemporaryDirectory(prefix="kavro-loudness-") as d:
            path = os.path.join(d, "quiet.opus")
            with_output_gain(fixture("tone.opus"), path, -1541)  # -6.02 dB
            for args, gain_db, source in (([], 0, None),
                                          (["--replaygain", "album",
                                            "--replaygain-missing-preamp", "-6"], -6, "missing")):
                with self.subTest(args=args):
                    events, first, _, _ = self.listen(path, args)
                    if source is not None:
                        self.assertEqual((events[-1]["gain_db"], events[-1]["source"]),
                                         (gain_db, source))
                    # Lossy: the decoded tone's peak is within a few percent of the original's.
                    self.assertAlmostEqual(first, TONE * db(-1541 / 256 + gain_db),
                                           delta=0.03 * TONE * db(gain_db))


if __name__ == "__main__":
    unittest.main()
