"""The playback speed as the listener hears it, on the test device's monitor: the pitch kept,
track time kept, a change heard promptly and without a break, seeks at speed, and 1.0 exactly as
without a speed (the gapless join at speed is test_gapless's). Bounds are generous, for a loaded
machine."""

import asyncio
import os
import subprocess
import tempfile
import time
import unittest

import numpy as np

from harness import (PULSE_SERVER, Client, Player, fixture, is_state, is_type, play, require_device,
                     run, secs)
from monitor import RATE, Monitor, loud, quiet_runs

SECONDS = 2.0
TONE_HZ = 440.0
# The chirps sweep linearly from CHIRP_LOW, by CHIRP_RATE Hz a second.
CHIRP_LOW = 200.0
CHIRP_RATE = 900.0  # to 2000 Hz over the short one
SLOW_CHIRP_RATE = 200.0  # the long one, for a change of speed: to 1400 Hz over 6 s


def own_step(hz):
    """The largest sample step of a sine of amplitude 0.5 at `hz`."""
    return 0.5 * 2 * np.sin(np.pi * hz / RATE)


def make(path, expr, seconds):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                    "lavfi", "-i", f"aevalsrc=exprs={expr}|{expr}:s={RATE}:d={seconds}:c=stereo",
                    "-c:a", "pcm_f32le", path], check=True)


def chirp(rate):
    return f"0.5*sin(2*PI*({CHIRP_LOW}*t+{rate / 2}*t*t))"


def peak_hz(x, lo, hi):
    """The frequency of the strongest component of `x` between `lo` and `hi`, to a few
    hundredths of a hertz on a steady tone."""
    n = 1 << 19
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
    freqs = np.fft.rfftfreq(n, 1 / RATE)
    i = int(np.argmax(np.where((freqs >= lo) & (freqs <= hi), spectrum, 0)))
    a, b, c = np.log(spectrum[i - 1:i + 2] + 1e-30)
    return freqs[i] + 0.5 * (a - c) / (a - 2 * b + c) * RATE / n


async def playing(port, path, seconds):
    """A client, once `path` has played for `seconds`."""
    c = await Client.connect(port)
    await play(c, path)
    await c.wait_event(is_state("Playing"))
    await asyncio.sleep(seconds)
    return c


def sounding(heard):
    """The first and one past the last audible frame."""
    idx = np.nonzero(loud(heard))[0]
    return int(idx[0]), int(idx[-1]) + 1


def track_times(x, start, end, rate, window=RATE // 50, step=RATE // 100):
    """(frame, track second) along a chirp heard in x[start:end], from its frequency."""
    out = []
    for at in range(start, end - window, step):
        hz = peak_hz(x[at:at + window], CHIRP_LOW * 0.8, 2500)
        out.append((at + window // 2, (hz - CHIRP_LOW) / rate))
    return np.array(out)


class Speed(unittest.TestCase):
    def setUp(self):
        require_device()
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-speed-")
        self.tone = os.path.join(self.dir.name, "tone.wav")
        self.chirp = os.path.join(self.dir.name, "chirp.wav")
        make(self.tone, f"0.5*sin(2*PI*{TONE_HZ}*t)", SECONDS)
        make(self.chirp, chirp(CHIRP_RATE), SECONDS)

    def tearDown(self):
        self.dir.cleanup()

    def test_pitch_and_duration_at_each_speed(self):
        speeds = (0.5, 1.25, 2.0)
        with Player() as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                heard = []
                for path in (self.tone, self.chirp):
                    for speed in speeds:
                        answer = await c.request({"command": "SPEED", "args": speed})
                        self.assertEqual(answer["message"], f"Speed set to {speed:.2f}")
                        ev, _ = await c.wait_event(is_type("PlaybackSpeedChanged"))
                        self.assertEqual(ev["speed"], speed)
                        mark = mon.frames()
                        await play(c, path)
                        await c.wait_event(is_state("End"), timeout=15)
                        await asyncio.sleep(0.1)  # the monitor's latency
                        heard.append((path, speed, mon.samples(mark)[:, 0]))
                await c.close()
                return heard

            for path, speed, x in run(scenario()):
                name = "tone" if path == self.tone else "chirp"
                with self.subTest(signal=name, speed=speed):
                    start, end = sounding(x[:, None])
                    self.assertAlmostEqual((end - start) / RATE, SECONDS / speed, delta=0.02)
                    top = TONE_HZ if name == "tone" else CHIRP_LOW + CHIRP_RATE * SECONDS
                    self.assertLess(np.abs(np.diff(x[start:end])).max(), 1.5 * own_step(top),
                                    "a step in the stretched audio")
                    self.assertEqual(quiet_runs(x[start:end]), [], "silence inside the track")
                    inner = range(start + RATE // 20, end - RATE // 20 - RATE // 10, RATE // 10)
                    if name == "tone":
                        worst = max(abs(peak_hz(x[a:a + RATE // 10], 400, 480) - TONE_HZ)
                                    for a in inner)
                        self.assertLess(worst, 1.0, "the tone's pitch moved")
                    else:
                        # Heard at time t, the chirp is where the track is at speed x t: its
                        # pitch is kept (resampled, it would be `speed` times higher).
                        times = track_times(x, start + RATE // 20, end - RATE // 20, CHIRP_RATE)
                        expected = (times[:, 0] - start) / RATE * speed
                        self.assertLess(np.abs(times[:, 1] - expected).max(), 0.1)

    def test_a_change_while_playing_is_heard_promptly_without_a_break(self):
        long_chirp = os.path.join(self.dir.name, "long_chirp.wav")
        make(long_chirp, chirp(SLOW_CHIRP_RATE), 6)
        for output, args, env, within in (("ALSA", [], None, 0.8),
                                          ("PulseAudio", ["--device", "pulseaudio"],
                                           {"PULSE_SERVER": PULSE_SERVER}, 0.15)):
            with self.subTest(output=output), Player(args, env=env) as p, Monitor() as mon:
                port = p.wait_port()

                async def scenario():
                    mark = mon.frames()
                    c = await playing(port, long_chirp, 1.0)
                    sent = time.monotonic()
                    await c.request({"command": "SPEED", "args": 2.0})
                    await asyncio.sleep(1.5)
                    await c.close()
                    return mark, sent

                mark, sent = run(scenario())
                x = mon.samples(mark)[:, 0]
                start, end = sounding(x[:, None])
                self.assertEqual(quiet_runs(x[start:end]), [], "silence at the change")
                self.assertLess(np.abs(np.diff(x[start:end])).max(), 1.5 * own_step(1400))
                # Track time against heard time: slope 1, then 2 from the change on.
                times = track_times(x, start + RATE // 20, end - RATE // 20, SLOW_CHIRP_RATE)
                heard = (times[:, 0] - start) / RATE
                request = (mon.frame_at(sent) - mark - start) / RATE
                late = times[:, 1] - heard > 0.1  # well after the change
                slope, offset = np.polyfit(heard[late], times[late, 1], 1)
                self.assertAlmostEqual(slope, 2.0, delta=0.05)
                # Where the two lines meet is where the speed changed.
                changed = offset / (1.0 - slope)
                self.assertGreater(changed, request - 0.05)
                self.assertLess(changed, request + within, "the new speed was heard late")
                # Following those lines throughout: nothing skipped or heard twice there.
                model = np.where(heard < changed, heard, offset + slope * heard)
                self.assertLess(np.abs(times[:, 1] - model).max(), 0.08)

    def test_a_seek_at_twice_the_speed_lands_on_its_target(self):
        # In second n of long.flac the left channel is a sine of 200 + 20 n Hz.
        with Player(["--speed", "2"]) as p, Monitor() as mon:
            port = p.wait_port()

            async def scenario():
                c = await playing(port, fixture("long.flac"), 0.5)
                mark = mon.frames()
                await c.request({"command": "SEEK", "args": 25.5})
                ev, _ = await c.wait_event(
                    lambda e: e["type"] == "PlaybackPosition" and secs(e["position"]) >= 25)
                await asyncio.sleep(1.0)
                # Track time: two seconds of it a second.
                state = await c.request({"command": "STATE"})
                await c.close()
                return mark, ev, state["state"]["position"]

            mark, landed, later = run(scenario())
        self.assertEqual(landed["position"], {"secs": 25, "nanos": 500_000_000})
        self.assertGreater(secs(later), 27.2)
        x = mon.samples(mark)[:, 0]
        hz = np.array([peak_hz(x[i:i + 960], 600, 800) for i in range(0, len(x) - 960, 240)])
        # Where the target's second (700 Hz) begins, and where the next two do: a quarter and
        # three quarters of a second of heard time later, at 2x from 25.5 s.
        first = int(np.nonzero(np.abs(hz - 700) < 3)[0][0])
        edges = [first + int(np.nonzero(hz[first:] > f)[0][0]) for f in (710, 730)]
        self.assertAlmostEqual((edges[0] - first) * 240 / RATE, 0.25, delta=0.03)
        self.assertAlmostEqual((edges[1] - edges[0]) * 240 / RATE, 0.5, delta=0.03)

    def test_normal_speed_plays_exactly_what_it_played_without_a_speed(self):
        noise = fixture("noise.wav")

        def capture(args, requests):
            with Player(args) as p:
                port = p.wait_port()

                async def scenario():
                    c = await Client.connect(port)
                    for r in requests:
                        await c.request(r)
                    await play(c, noise, duration=2.5)
                    await c.wait_event(is_state("End"), timeout=15)
                    await c.close()

                run(scenario())
                # The file plugin writes what the device has played: all of it once it closed.
                self.assertEqual(p.terminate(), 0)
                written = p.capture()
            start, end = sounding(written)
            return written[start:end]

        plain = capture([], [])
        # Through another speed and back: the stretcher is left out, not merely neutral.
        back = capture(["--speed", "1.5"], [{"command": "SPEED", "args": 1.0}])
        self.assertEqual(len(back), len(plain))
        self.assertTrue(np.array_equal(back, plain), "1.0 is not what it was")


if __name__ == "__main__":
    unittest.main()
