"""Losing the audio output while playing: the sound server behind the PCM dies and, in some
tests, comes back on the same socket, or hangs and goes on. Each test runs a sound server of its
own (the shared test device must not die under the other tests), killed and restarted, or
stopped and continued, by its pid; what is heard is read from its monitor, restarted with it."""

import asyncio
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest


from harness import (DEVICE_KIND, Client, Player, fixture, is_state, is_type, play, reference,
                     require_device, run, secs)
from monitor import RATE, Monitor, exact_matches, first_loud, runs_of

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "test-audio-device.sh")
LOST = "Audio output lost: "
SLACK = 1440  # 30 ms: where audio goes on is judged to a few of the monitor's blocks
BLOCK = 240  # the player's 5-ms chunk: the most lost or heard twice where a stalled server goes on
FADE = 240  # the default --fade-ms, in frames
STALL_SLACK = 0.3  # seconds a loaded machine may add to when a stall is found
# How far a position may run past what was heard once a server stops, beside how often the
# device shows that it plays (per output below): the block a device's clock is trusted past
# that, one more for the monitor's latency, and its 10-ms blocks (what the sink played last
# before the stop may reach the monitor only once the server goes on).
AHEAD = (2 * BLOCK + 480) / RATE
# How often each output shows that it plays: the ALSA period, the PulseAudio output's timing
# reports, the PipeWire output's quantum.
PROGRESS = {"default": 0.167, "pulseaudio": 0.050, "pipewire": 0.043}


class SoundServer:
    """A private test audio device whose daemon a test may kill and start again."""

    def __init__(self, pipewire=False):
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-loss-")
        self.pipewire = pipewire
        self.start()
        with open(os.path.join(self.dir.name, "env")) as f:
            self.server = next(line.split("=", 1)[1].strip().strip("'") for line in f
                               if "KAVRO_TEST_PULSE_SERVER" in line)
        # Straight to the daemon: the capture file plugin would truncate its file on a reopen.
        self.conf = os.path.join(self.dir.name, "player.conf")
        with open(self.conf, "w") as f:
            f.write(f'pcm.!default {{ type pulse server "{self.server}" }}\n'
                    f'ctl.!default {{ type pulse server "{self.server}" }}\n')

    def start(self):
        subprocess.run(["bash", SCRIPT, "start", self.dir.name] +
                       (["--pipewire"] if self.pipewire else []), check=True, timeout=30)

    def pid(self):
        """The daemon that plays: PulseAudio, or in PipeWire mode the graph's own."""
        name = "pipewire.pid" if self.pipewire else "pulse.pid"
        with open(os.path.join(self.dir.name, name)) as f:
            return int(f.read())

    def runtime(self):
        return os.path.join(self.dir.name, "runtime")

    def kill(self):
        """The daemon dies at once, as a crashing one does; its keeper stream goes with it."""
        for name in ("pulse.pid", "keeper.pid"):
            path = os.path.join(self.dir.name, name)
            with open(path) as f:
                pid = int(f.read())
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.remove(path)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.01)

    def close(self):
        subprocess.run(["bash", SCRIPT, "stop", self.dir.name], timeout=30)
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def is_lost(e):
    return e.get("type") == "PlaybackError" and e.get("message", "").startswith(LOST)


async def positions(client, seconds):
    """The positions reported during the next `seconds`; fails on a loss reported meanwhile."""
    seen = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            ev, skipped = await client.wait_event(is_type("PlaybackPosition"), left)
        except AssertionError:
            break
        assert not any(is_lost(e) for e in skipped), "a loss reported (again)"
        seen.append(secs(ev["position"]))
    return seen


async def drain(client, seconds=0.1):
    """The events that arrive within `seconds`."""
    seen = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            seen.append(await client.next_event(left))
        except asyncio.TimeoutError:
            break
    return seen


def heard_whole(test, heard, ref, faded=0):
    """Checks that the track (noise, `ref`) was heard from its start to its end, each frame
    once to within a block, however many stretches it came in; `faded` frames more may be
    missing, heard through a fade (which is not the track). Returns the stretches (see
    runs_of)."""
    runs = runs_of(heard, ref)
    test.assertTrue(runs, "the track was not heard")
    test.assertLessEqual(runs[0][1], BLOCK, runs)
    # Positive: frames lost across a join; negative: frames heard twice.
    joins = [b[1] - (a[1] + a[2]) for a, b in zip(runs, runs[1:])]
    test.assertTrue(all(-BLOCK <= j <= BLOCK + faded for j in joins), f"joins {joins}, runs {runs}")
    test.assertGreaterEqual(runs[-1][1] + runs[-1][2], len(ref) - BLOCK, runs)
    return runs


def heard_by(runs, frame):
    """The frames of the track heard by the time the monitor had recorded `frame` frames."""
    reached = 0
    for at, start, length in runs:
        if at < frame:
            reached = start + min(length, frame - at)
    return reached


def track_frame(heard, ref, at, near=None):
    """Where in the track the 20 ms of `heard` from `at` come from: within 30 ms of `near`, or
    within the second it is heard in (the signal repeats within a second)."""
    lo = 0 if near is None else max(0, near - SLACK)
    hi = len(ref) if near is None else near + SLACK + 960
    lags = exact_matches(ref[lo:hi], heard[at:at + 960])
    return lo + lags[0] if lags else None


def continues(heard, ref, at, near):
    """Whether the audio heard from `at` is the track from `near` on (within the slack). A sound
    server may not play the very first block of a stream it has just started exactly, so the
    next two 20-ms windows count as well."""
    return any(track_frame(heard, ref, at + k * 960, near + k * 960) is not None
               for k in range(3))


class DeviceLoss(unittest.TestCase):
    def setUp(self):
        require_device()

    def test_lost_and_back_goes_on_where_it_was_heard_and_keeps_a_pause(self):
        path = fixture("long.flac")
        ref = reference("long.flac")
        with SoundServer() as dev, \
                Player(env={"ALSA_CONFIG_PATH": dev.conf}, device=False) as p:
            port = p.wait_port()
            recordings = []

            async def lose(c):
                """Kills the daemon while playing; returns where the track stands then."""
                mon = recordings[-1]
                dev.kill()
                ev, _ = await c.wait_event(is_lost, 3)
                p.wait_line(r"^" + LOST, 1)
                # Nothing is heard, so the position stands still, though the state is Playing.
                still = await positions(c, 0.6)
                self.assertGreater(len(still), 2)
                self.assertEqual(min(still), max(still))
                mon.close()
                heard = mon.samples()
                end = track_frame(heard, ref, len(heard) - 960)
                self.assertIsNotNone(end, "the track was not heard before the loss")
                # The monitor delivers in blocks of up to a second, and the daemon's death loses
                # the last one: it only shows that the position is not behind what was heard.
                self.assertGreaterEqual(still[0], (end + 960) / RATE - 0.03)
                return ev, round(still[0] * RATE)

            def back(restored_before):
                t0 = time.monotonic()
                dev.start()
                recordings.append(Monitor(dev.server))
                p.wait_line(r"^Audio output restored: default$", 3, restored_before)
                return t0

            async def scenario():
                c = await Client.connect(port)
                recordings.append(Monitor(dev.server))
                await play(c, path)
                await c.wait_event(is_state("Playing"))
                await asyncio.sleep(1.5)

                # Lost while playing, back on its own.
                ev, end = await lose(c)
                # The text is alsa-lib's for the error that ended it.
                self.assertGreater(len(ev["message"]), len(LOST))
                t0 = back(len(p.lines))
                mon = recordings[-1]
                while first_loud(mon.samples()) is None:
                    self.assertLess(time.monotonic() - t0, 3.0, "not heard again")
                    await asyncio.sleep(0.02)
                await asyncio.sleep(1.0)
                heard = mon.samples()
                # From where it stood: nothing lost, nothing played twice.
                self.assertTrue(continues(heard, ref, first_loud(heard), end))

                # Lost again; paused meanwhile, which holds once it is back.
                _, end = await lose(c)
                answer = await c.request({"command": "PAUSE"})
                self.assertEqual(answer["status"], "SUCCESS")
                await c.wait_event(is_state("Paused"))
                back(len(p.lines))
                await asyncio.sleep(0.8)
                mon = recordings[-1]
                self.assertIsNone(first_loud(mon.samples()), "a pause is kept across the loss")
                mark = mon.frames()
                await c.request({"command": "RESUME"})
                await asyncio.sleep(1.0)
                heard = mon.samples()
                loud = first_loud(heard, mark)
                self.assertIsNotNone(loud, "not heard after resuming")
                self.assertTrue(continues(heard, ref, loud, end))
                await c.close()

            try:
                run(scenario())
            finally:
                for mon in recordings:
                    mon.close()
            self.assertEqual(p.terminate(), 0)

    def test_a_hung_sound_server_is_lost_within_a_second_and_goes_on_where_it_stopped(self):
        # Through ALSA's plugin for the server, and through the PulseAudio output; on the
        # PipeWire device also through ALSA's plugin to its PulseAudio service, and through the
        # PipeWire output, with the graph's daemon the one that hangs. The server goes on by
        # itself, or after a PAUSE while it was lost, which holds until RESUME.
        #
        # A PipeWire graph that goes on after hanging runs the cycles it missed at once, and its
        # sink's monitor never hears them: what the streams held then is gone, though the server
        # counts it as played (a plain client, pacat, loses its whole buffer the same way). The
        # track may there lose what the device held when the graph stopped: the ALSA buffer,
        # held by the server's PulseAudio service, and a quantum or two the graph had taken; the
        # PipeWire output's ring and what the graph had taken of it.
        def alsa(dev):
            return [], {"ALSA_CONFIG_PATH": dev.conf}

        outputs = [(False, "default", alsa, 0),
                   (False, "pulseaudio", lambda dev: (["--device", "pulseaudio"],
                                                      {"PULSE_SERVER": dev.server}), 0)]
        if DEVICE_KIND == "pipewire":
            outputs += [(True, "default", alsa, RATE // 2 + 2 * 512),
                        (True, "pipewire", lambda dev: (["--device", "pipewire"],
                                                        {"PIPEWIRE_RUNTIME_DIR": dev.runtime()}),
                         6 * 2048)]
        for pipewire, name, setup, dropped in outputs:
            for pause in (False, True):
                with self.subTest(output=name, pipewire=pipewire, pause=pause), \
                        SoundServer(pipewire) as dev:
                    args, env = setup(dev)
                    with Player(args, env=env, device=False) as p, Monitor(dev.server) as mon:
                        self.hang_and_go_on(dev, p, mon, name, pause, dropped)

    def hang_and_go_on(self, dev, p, mon, name, pause, dropped):
        path = fixture("noise.wav")
        ref = reference("noise.wav")
        port = p.wait_port()
        pid = dev.pid()
        reported = []  # every position, in order
        stalled = []  # of those, the ones reported while the server was stopped

        def note(events, while_stopped=False):
            seen = [secs(e["position"]) for e in events
                    if e.get("type") == "PlaybackPosition" and e["position"]]
            reported.extend(seen)
            if while_stopped:
                stalled.extend(seen)

        async def scenario():
            c = await Client.connect(port)
            await play(c, path)
            _, skipped = await c.wait_event(is_state("Playing"))
            note(skipped)
            await asyncio.sleep(1.0)
            note(await drain(c))
            os.kill(pid, signal.SIGSTOP)
            stopped = time.monotonic()
            try:
                ev, skipped = await c.wait_event(is_lost, 4)
                lost_after = time.monotonic() - stopped
                note(skipped, True)
                self.assertEqual(ev["message"], LOST + "Connection timed out")
                # Counted from the device's last sign that it played, up to a period before the
                # server stopped.
                self.assertGreater(lost_after, 0.7)
                self.assertLess(lost_after, 1.2 + STALL_SLACK)
                still = await positions(c, 0.5)
                self.assertEqual(min(still), max(still))
                reported.extend(still)
                stalled.extend(still)
                if pause:
                    # Requests do not wait for the writer, which may be stuck in the server.
                    t0 = time.monotonic()
                    await c.request({"command": "PAUSE"})
                    _, skipped = await c.wait_event(is_state("Paused"))
                    self.assertLess(time.monotonic() - t0, 0.5)
                    note(skipped, True)
                await asyncio.sleep(max(0.0, 2.0 - (time.monotonic() - stopped)))
                note(await drain(c), True)
                heard_before = mon.frames()
                mark = len(p.lines)
            finally:
                os.kill(pid, signal.SIGCONT)
            p.wait_line(rf"^Audio output restored: {name}$", 5, mark)
            if pause:
                # Still paused once it is back: what the server played of what it held on going
                # on was heard, and the position stands there.
                await asyncio.sleep(0.3)
                note(await drain(c))
                held = await positions(c, 0.5)
                self.assertEqual(min(held), max(held))
                reported.extend(held)
                await c.request({"command": "RESUME"})
            _, skipped = await c.wait_event(is_state("End"), 10)
            note(skipped)
            await asyncio.sleep(0.3)
            await c.close()
            return heard_before

        heard_before = run(scenario())
        self.assertEqual(p.terminate(), 0)
        mon.close()
        # A pause fades out and its resume in, on the PulseAudio output.
        runs = heard_whole(self, mon.samples(), ref, (2 * FADE if pause else 0) + dropped)
        # While the server was stopped the position ran on from what was heard no further than
        # the device's clock is trusted past its last sign that it played, and it never went
        # back.
        at_stop = heard_by(runs, heard_before) / RATE
        self.assertLess(max(stalled), at_stop + PROGRESS[name] + AHEAD,
                        f"{max(stalled) - at_stop:.4f} s ahead of {at_stop:.4f}: {stalled}")
        for a, b in zip(reported, reported[1:]):
            self.assertGreaterEqual(b, a - 0.001, f"the position went back: {reported}")

    def test_the_device_moved_to_is_the_one_reopened_and_a_move_ends_a_loss(self):
        # Two sound servers: `default` on one, `other` (listed, as DEVICE takes listed names only)
        # on the other, so that a reopen of the wrong name would succeed at once and say so.
        path = fixture("long.flac")
        with SoundServer() as first, SoundServer() as second:
            conf = os.path.join(first.dir.name, "both.conf")
            with open(conf, "w") as f:
                f.write(f'pcm.!default {{ type pulse server "{first.server}" }}\n'
                        f'pcm.other {{ type pulse server "{second.server}" '
                        f'hint.description "Second server" }}\n'
                        f'ctl.!default {{ type pulse server "{first.server}" }}\n')
            with Player(env={"ALSA_CONFIG_PATH": conf}, device=False) as p:
                port = p.wait_port()

                async def moving(c):
                    seen = await positions(c, 0.6)
                    self.assertGreater(max(seen), min(seen))

                async def scenario():
                    c = await Client.connect(port)
                    await play(c, path)
                    await c.wait_event(is_state("Playing"))
                    answer = await c.request({"command": "DEVICE", "args": {"name": "other"}})
                    self.assertEqual(answer["status"], "SUCCESS", answer)
                    await c.wait_event(is_type("OutputDeviceChanged"))
                    await moving(c)

                    second.kill()
                    await c.wait_event(is_lost, 3)
                    mark = len(p.lines)
                    second.start()
                    p.wait_line(r"^Audio output restored: other$", 3, mark)
                    self.assertFalse([line for line in p.lines[mark:]
                                      if "Audio output restored: default" in line])
                    await moving(c)

                    second.kill()
                    await c.wait_event(is_lost, 3)
                    answer = await c.request({"command": "DEVICE", "args": {"name": "default"}})
                    self.assertEqual(answer["status"], "SUCCESS", answer)
                    await moving(c)
                    await c.close()

                run(scenario())
                self.assertEqual(p.terminate(), 0)

    def test_a_long_pause_is_no_stall(self):
        # A paused device holds a full buffer and takes nothing, for as long as the pause lasts.
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                await play(c, fixture("long.flac"))
                await c.wait_event(is_state("Playing"))
                await asyncio.sleep(0.5)
                await c.request({"command": "PAUSE"})
                await asyncio.sleep(1.5)
                await c.request({"command": "RESUME"})
                await positions(c, 1.5)
                await c.close()

            run(scenario())
            self.assertFalse([m for m in p.messages() if m.startswith(LOST)])

    def test_sigterm_while_the_sound_server_hangs_ends_within_a_second(self):
        # Stopped at several points of starting to play: the writer may be inside the device
        # or the player closing it when the termination comes. On the PulseAudio output a DEVICE
        # is still opening on the stopped server (sent 2 s after the stop, also with the writer
        # stuck reopening the lost device), and the client hangs as well, never answering its
        # close frame: every stage of the shutdown waits on something, and together they must
        # end in time.
        path = fixture("long.flac")
        # The process's own end takes longer when sanitized.
        sanitized = any(os.environ.get(v) for v in ("ASAN_OPTIONS", "TSAN_OPTIONS"))
        cases = [("alsa", delay, None) for delay in (0.05, 0.15, 0.3)] + \
            [("pulseaudio", 0.3, moved_after) for moved_after in (0, 2.0)]
        for output, delay, moved_after in cases:
            with self.subTest(output=output, delay=delay, moved_after=moved_after), \
                    SoundServer() as dev, \
                    self.player_on(output, dev) as p:
                port = p.wait_port()
                pid = dev.pid()
                stopped = []

                def terminate():
                    t0 = time.monotonic()
                    self.assertEqual(p.terminate(), 0)
                    return time.monotonic() - t0

                async def scenario():
                    c = await Client.connect(port)
                    listed = await c.request({"command": "DEVICES"})
                    await play(c, path)
                    await c.wait_event(is_state("Playing"))
                    if output == "alsa":
                        await asyncio.sleep(delay)
                        await c.close()
                        return None
                    sink = next(d["name"] for d in listed["devices"]
                                if d["name"].startswith("pulseaudio:"))
                    os.kill(pid, signal.SIGSTOP)
                    stopped.append(pid)
                    await asyncio.sleep(moved_after)
                    await c.ws.send(json.dumps({"command": "DEVICE", "args": {"name": sink}}))
                    await asyncio.sleep(delay)
                    return terminate()  # from inside the client's loop, which then hangs

                try:
                    took = run(scenario())
                    if took is None:
                        os.kill(pid, signal.SIGSTOP)
                        stopped.append(pid)
                        time.sleep(0.2)
                        took = terminate()
                    self.assertLess(took, 3.0 if sanitized else 1.5)
                finally:
                    if stopped:
                        os.kill(pid, signal.SIGCONT)

    @staticmethod
    def player_on(output, dev):
        if output == "pulseaudio":
            return Player(["--device", "pulseaudio"], env={"PULSE_SERVER": dev.server},
                          device=False)
        return Player(env={"ALSA_CONFIG_PATH": dev.conf}, device=False)

    def test_never_back_stop_exit_and_sigterm_complete_at_once(self):
        path = fixture("long.flac")
        with SoundServer() as dev, \
                Player(env={"ALSA_CONFIG_PATH": dev.conf}, device=False) as a, \
                Player(env={"ALSA_CONFIG_PATH": dev.conf}, device=False) as b:
            ports = a.wait_port(), b.wait_port()

            async def scenario():
                ca, cb = [await Client.connect(port) for port in ports]
                for c in (ca, cb):
                    await play(c, path)
                    await c.wait_event(is_state("Playing"))
                await asyncio.sleep(0.5)
                dev.kill()
                for c in (ca, cb):
                    await c.wait_event(is_lost, 3)

                t0 = time.monotonic()
                await ca.request({"command": "STOP"})
                ev, _ = await ca.wait_event(is_type("PlaybackStateChanged"))
                self.assertEqual(ev["state"], "Stopped")
                self.assertLess(time.monotonic() - t0, 0.5)
                # A new track and a seek are taken while the device stays away.
                await play(ca, path)
                answer = await ca.request({"command": "SEEK", "args": 20})
                self.assertEqual(answer["status"], "SUCCESS")
                ev, _ = await ca.wait_event(
                    lambda e: e["type"] == "PlaybackPosition" and secs(e["position"]) >= 20)
                self.assertEqual(ev["position"], {"secs": 20, "nanos": 0})

                t0 = time.monotonic()
                await ca.request({"command": "EXIT"})
                a.wait_line(r"^INFO Player thread exiting\.$", 1.0)
                self.assertLess(time.monotonic() - t0, 1.0)
                await ca.close()
                await cb.close()

            run(scenario())
            t0 = time.monotonic()
            self.assertEqual(b.terminate(), 0)
            # Bounded anyway (a writer stuck in the device is left behind after a second); at
            # once means it was not stuck. The process's own end takes longer when sanitized.
            self.assertLess(time.monotonic() - t0, 2.0)
            self.assertEqual(a.terminate(), 0)
            for p in (a, b):
                self.assertFalse([m for m in p.messages() if "leaving its writer behind" in m])


if __name__ == "__main__":
    unittest.main()
