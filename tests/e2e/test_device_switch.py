"""Output devices at run time: DEVICES lists them, DEVICE moves playback to another one.

The playback PCMs are test_devices' three; two of them, `first` and `second`, are `file` plugins over the test device's sink, each
with a capture file of its own, so the capture files tell which device was given what and the
sink's monitor tells what was heard. The track is white noise, which never repeats: every
stretch heard is found at exactly one place in it, so a switch that loses or repeats audio
shows as a gap or an overlap between the stretches."""

import asyncio
import os
import tempfile
import time
import unittest

import numpy as np

from harness import (DEVICE_KIND, PIPEWIRE_ALSA_PAUSED_CLOSE, PIPEWIRE_RUNTIME_DIR, PULSE_SERVER,
                     Client, Player, fixture, is_state, is_type, reference, require_device, run,
                     secs, write_devices_conf)
from monitor import (RATE, SINK, Monitor, first_loud, largest_step, last_loud, runs_of,
                     second_sink)

# The old device's report of what it played, against what the monitor heard: up to 5 ms heard
# twice on the test device (its sink has mixed a little of the old stream ahead when it is
# dropped), 16 ms seen on a loaded machine. A join from the wrong frame is off by up to the
# device buffer, half a second.
JOIN_SLACK = 1440
# A device that can take back what it queued knows to the frame where its fade-out begins: a
# join is off by no more than a millisecond then.
ANSWER_SLACK = 48
# The fade of the moves that are listened to, and the second sink they move to.
FADE_MS = 10
MOVED_SINK = "kavro_move"


def is_moved(name):
    return lambda e: e.get("type") == "OutputDeviceChanged" and e.get("name") == name


class DeviceSwitch(unittest.TestCase):
    def setUp(self):
        require_device()
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-e2e-switch-")
        self.addCleanup(self.dir.cleanup)
        self.conf, self.captures = write_devices_conf(self.dir.name)

    def captured(self, name):
        try:
            return os.path.getsize(self.captures[name]) // 8
        except FileNotFoundError:
            return 0

    async def ends_without_errors(self, c):
        _, skipped = await c.wait_event(is_state("End"), 15)
        self.assertFalse([e for e in skipped if e.get("type") == "PlaybackError"], skipped)
        await c.close()

    def heard_after(self, scenario, p, mon):
        """Runs the scenario, then ends the player; what the monitor heard meanwhile."""
        run(scenario(), 60)
        # Let the monitor take the last block.
        asyncio.run(asyncio.sleep(0.3))
        heard = mon.samples()
        self.assertEqual(p.terminate(), 0)
        return heard

    def check_heard_whole(self, heard, ref):
        """The track was heard from its start to its end, each sample once, however many
        stretches it came in."""
        runs = runs_of(heard, ref)
        self.assertTrue(runs, "the track was not heard")
        self.assertLessEqual(runs[0][1], JOIN_SLACK, runs)
        joins = [b[1] - (a[1] + a[2]) for a, b in zip(runs, runs[1:])]
        for lost in joins:
            # Positive: samples lost across the join; negative: samples heard twice.
            self.assertLessEqual(abs(lost), JOIN_SLACK, f"joins {joins}, runs {runs}")
        self.assertGreaterEqual(runs[-1][1] + runs[-1][2], len(ref) - JOIN_SLACK, runs)
        return joins

    def test_devices_and_a_move_while_playing_or_paused(self):
        path = fixture("noise.wav")
        ref = reference("noise.wav")
        for paused in (False, True):
            with self.subTest(paused=paused):
                for c in self.captures.values():
                    if os.path.exists(c):
                        os.remove(c)
                self.run_move(path, ref, paused)

    def run_move(self, path, ref, paused):
        if paused and DEVICE_KIND == "pipewire":
            self.skipTest(PIPEWIRE_ALSA_PAUSED_CLOSE)
        # The paused run also has the DEVICE's id carried on to the event it caused.
        args = ["--device", "first"] + (["--event-causes"] if paused else [])
        with Player(args, device=False, env={"ALSA_CONFIG_PATH": self.conf}) \
                as p, Monitor(PULSE_SERVER) as mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                listed = await c.request({"id": "l", "command": "DEVICES"})
                self.assertEqual(listed, {
                    "current": "first", "id": "l", "message": "Devices", "status": "SUCCESS",
                    "devices": [{"description": "Default audio output", "name": "default"},
                                {"description": "First capture", "name": "first"},
                                {"description": "Second capture", "name": "second"}]})
                await c.request({"command": "PLAY", "args": {"path": path, "duration": 0,
                                                             "is_paused": False}})
                while True:
                    ev, _ = await c.wait_event(is_type("PlaybackPosition"), 5)
                    if ev["position"] and secs(ev["position"]) >= 1.0:
                        break
                if paused:
                    await c.request({"command": "PAUSE"})
                    await c.wait_event(is_state("Paused"), 5)
                # A device that does not open changes nothing.
                bad = await c.request({"id": "b", "command": "DEVICE", "args": {"name": "nope"}})
                self.assertEqual(bad, {"id": "b", "status": "ERROR",
                                       "message": "Unknown output device: nope"})
                good = await c.request({"id": "g", "command": "device",
                                        "args": {"name": "second"}})
                self.assertEqual(good, {"id": "g", "status": "SUCCESS",
                                        "message": "Output device set to second"})
                moved, skipped = await c.wait_event(is_moved("second"), 5)
                self.assertEqual(moved.get("cause"), "g" if paused else None)
                self.assertFalse([e for e in skipped if e.get("type") in
                                  ("PlaybackStateChanged", "PlaybackError")], skipped)
                listed = await c.request({"id": "l", "command": "DEVICES"})
                self.assertEqual(listed["current"], "second")
                if paused:
                    # Still paused on the new device: the position stands, nothing is heard.
                    before = mon.frames()
                    ev, _ = await c.wait_event(is_type("PlaybackPosition"), 5)
                    stood = secs(ev["position"])
                    await asyncio.sleep(0.5)
                    ev, skipped = await c.wait_event(is_type("PlaybackPosition"), 5)
                    self.assertEqual(secs(ev["position"]), stood)
                    self.assertFalse(np.abs(mon.samples(before)).max() > 1e-3)
                    await c.request({"command": "RESUME"})
                await self.ends_without_errors(c)

            heard = self.heard_after(scenario, p, mon)
        self.check_heard_whole(heard, ref)
        self.assertGreater(self.captured("first"), RATE)
        self.assertGreater(self.captured("second"), RATE)
        self.assertEqual(self.captured("default"), 0)

    def test_a_move_across_outputs_loses_nothing(self):
        """ALSA's PCM, then the PulseAudio output's sink, then ALSA's again, while playing."""
        path = fixture("noise.wav")
        ref = reference("noise.wav")
        env = {"ALSA_CONFIG_PATH": self.conf, "PULSE_SERVER": PULSE_SERVER}
        with Player(["--device", "first"], device=False, env=env) as p, \
                Monitor(PULSE_SERVER) as mon:
            port = p.wait_port()

            async def past(c, seconds):
                while True:
                    ev, _ = await c.wait_event(is_type("PlaybackPosition"), 5)
                    if ev["position"] and secs(ev["position"]) >= seconds:
                        return

            async def scenario():
                c = await Client.connect(port)
                await c.request({"command": "PLAY", "args": {"path": path, "duration": 0,
                                                             "is_paused": False}})
                await past(c, 0.8)
                for i, name in enumerate(("pulseaudio", "second")):
                    answer = await c.request({"command": "DEVICE", "args": {"name": name}})
                    self.assertEqual(answer["status"], "SUCCESS", answer)
                    await c.wait_event(is_moved(name), 5)
                    await past(c, 1.6 + 0.8 * i)
                await self.ends_without_errors(c)

            heard = self.heard_after(scenario, p, mon)
        self.check_heard_whole(heard, ref)
        self.assertGreater(self.captured("first"), RATE // 2)
        self.assertGreater(self.captured("second"), RATE // 2)

    def test_a_move_while_playing_fades_across(self):
        """The old device fades out and the new one fades in, within the fade of what the old
        one last played, and is heard at once: between two sinks of one output, across outputs
        (to an ALSA PCM on the second sink), and from an ALSA PCM, which cannot take back what
        it holds and is cut. Each sink has a monitor of its own."""
        native = "pipewire" if DEVICE_KIND == "pipewire" else "pulseaudio"
        with open(self.conf, "a") as f:
            f.write(f'pcm.moved {{ type pulse server "{PULSE_SERVER}" device "{MOVED_SINK}" '
                    'hint.description "Second sink" }\n')
        env = {"ALSA_CONFIG_PATH": self.conf, "PULSE_SERVER": PULSE_SERVER,
               "PIPEWIRE_RUNTIME_DIR": PIPEWIRE_RUNTIME_DIR}
        cases = [  # (from, to, whether the old device fades out)
            (f"{native}:{SINK}", f"{native}:{MOVED_SINK}", True),
            (f"{native}:{SINK}", "moved", True),
            ("first", f"{native}:{MOVED_SINK}", False),
        ]
        tone = reference("tone_pcm.wav")
        own_step = largest_step(tone, 0, RATE)
        with second_sink(PULSE_SERVER, MOVED_SINK):
            for source, target, old_fades in cases:
                with self.subTest(source=source, target=target):
                    self.run_fading_move(source, target, old_fades, env, own_step)

    def run_fading_move(self, source, target, old_fades, env, own_step):
        tracks = {"noise.wav": reference("noise.wav"), "tone_pcm.wav": None}
        heard = {}
        with Player(["--device", source, "--fade-ms", str(FADE_MS)], device=False, env=env) \
                as p, Monitor(PULSE_SERVER) as old_mon, \
                Monitor(PULSE_SERVER, sink=MOVED_SINK) as new_mon:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                for name in tracks:
                    marks = (old_mon.frames(), new_mon.frames())
                    await c.request({"command": "PLAY", "args": {
                        "path": fixture(name), "duration": 0, "is_paused": False}})
                    while True:
                        ev, _ = await c.wait_event(is_type("PlaybackPosition"), 5)
                        if ev["position"] and secs(ev["position"]) >= 1.0:
                            break
                    sent = time.monotonic()
                    answer = await c.request({"command": "DEVICE", "args": {"name": target}})
                    self.assertEqual(answer["status"], "SUCCESS", answer)
                    await c.wait_event(is_moved(target), 5)
                    await asyncio.sleep(0.5)
                    await c.request({"command": "STOP"})
                    await asyncio.sleep(0.3)  # the monitors' last blocks
                    heard[name] = (old_mon.samples(marks[0]), new_mon.samples(marks[1]), sent,
                                   marks[1])
                    # Back while stopped, for the next track.
                    answer = await c.request({"command": "DEVICE", "args": {"name": source}})
                    self.assertEqual(answer["status"], "SUCCESS", answer)
                    await c.wait_event(is_moved(source), 5)
                await c.close()

            run(scenario(), 60)
            fade = FADE_MS * RATE // 1000
            for name, (old, new, sent, mark) in heard.items():
                end, start = last_loud(old), first_loud(new)
                self.assertIsNotNone(end, f"{name}: nothing heard on the old sink")
                self.assertIsNotNone(start, f"{name}: nothing heard on the new sink")
                late = new_mon.heard_at(mark + start) - sent
                self.assertLess(late, 0.15, f"{name}: the new sink heard after {late:.3f} s")
                if tracks[name] is not None:
                    a, b = runs_of(old, tracks[name]), runs_of(new, tracks[name])
                    self.assertTrue(a and b, f"runs {a} then {b}")
                    # From the last frame heard unfaded on the old sink to the first on the new:
                    # the fade's frames, less the few near its ends that a fade leaves
                    # unchanged. Negative: heard twice. A device that is cut reports what it
                    # played less exactly.
                    join = b[0][1] - (a[-1][1] + a[-1][2])
                    slack = ANSWER_SLACK if old_fades else JOIN_SLACK
                    self.assertGreaterEqual(join, -slack, f"runs {a} then {b}")
                    self.assertLessEqual(join, fade + slack, f"runs {a} then {b}")
                else:
                    # A cut or a start without a fade is a step up to the tone's amplitude.
                    steps = [largest_step(new, start - 2, start + fade)]
                    if old_fades:
                        steps.append(largest_step(old, end - fade, end + 2))
                    self.assertLess(max(steps), 1.5 * own_step, steps)
            self.assertEqual(p.terminate(), 0)

    def test_a_name_not_listed_is_refused_and_opens_nothing(self):
        # What a system's ALSA configuration defines: `file` writes wherever its argument says,
        # or pipes into a command. None of them is listed, nor is `sink`, which plays.
        with open(self.conf, "a") as f:
            f.write('pcm.null { type null }\n'
                    'pcm.plug { @args [ SLAVE ] @args.SLAVE { type string } '
                    'type plug slave.pcm $SLAVE }\n'
                    'pcm.file { @args [ FILE FORMAT ] @args.FILE { type string } '
                    '@args.FORMAT { type string default raw } '
                    'type file slave.pcm null file $FILE format $FORMAT }\n')
        d = self.dir.name
        made = [os.path.join(d, n) for n in "xyzw"]
        names = [f"file:'|touch {made[0]}'", f"file:FILE={made[1]}",
                 f'{{type file slave.pcm null file "{made[2]}"}}', f"file:'{made[3]}',raw",
                 "first\0garbage", "first\x1b[2J", "sink", "plug:sink", "null"]
        shown = {"first\0garbage": "first\\x00garbage", "first\x1b[2J": "first\\x1b[2J"}
        with Player(["--device", "first"], device=False, env={"ALSA_CONFIG_PATH": self.conf}) \
                as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await c.request({"command": "PLAY", "args": {"path": fixture("long.flac"),
                                                             "duration": 0, "is_paused": False}})
                await c.wait_event(is_state("Playing"), 5)
                for name in names:
                    with self.subTest(name=name):
                        answer = await c.request({"id": "d", "command": "DEVICE",
                                                  "args": {"name": name}})
                        self.assertEqual(answer, {"id": "d", "status": "ERROR", "message":
                                                  "Unknown output device: " +
                                                  shown.get(name, name)})
                # Still playing on `first`, with nothing moved or lost.
                before = self.captured("first")
                ev, skipped = await c.wait_event(is_type("PlaybackPosition"), 5)
                await asyncio.sleep(0.3)
                self.assertGreater(self.captured("first"), before)
                self.assertFalse([e for e in c.events + skipped if e.get("type") in
                                  ("OutputDeviceChanged", "PlaybackError")])
                listed = await c.request({"command": "DEVICES"})
                self.assertEqual(listed["current"], "first")
                await c.close()

            run(scenario(), 60)
            self.assertEqual(p.terminate(), 0)
        self.assertEqual([m for m in made if os.path.exists(m)], [])


if __name__ == "__main__":
    unittest.main()
