"""STATE, the ends of tracks of known length, and --event-causes, on the wire."""

import asyncio
import json
import unittest

from harness import Client, Player, fixture, is_state, is_type, require_device, run, secs

TONE_LENGTH = 10.0  # tone_pcm.wav
MONO_LENGTH = 2.0   # mono.wav


async def state_of(c):
    answer = await c.request({"id": "s", "command": "STATE"})
    assert list(answer) == ["id", "message", "state", "status"], answer
    assert (answer["id"], answer["message"], answer["status"]) == ("s", "State", "SUCCESS")
    return answer["state"]


def play_request(path, offset=0, paused=False, rid="p"):
    return {"id": rid, "command": "PLAY",
            "args": {"path": path, "duration": offset, "is_paused": paused}}


class State(unittest.TestCase):
    def test_state_in_each_playback_state(self):
        require_device()
        tone, mono = fixture("tone_pcm.wav"), fixture("mono.wav")
        tone_source = {"channels": 2, "duration": {"nanos": 0, "secs": 10}, "path": tone,
                       "sample_rate": 48000}
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                rows = []
                # Once the player has answered something, its device is open.
                await c.request({"command": "VOLUME", "args": 0.5})
                await c.wait_event(is_type("PlaybackVolumeChanged"))
                # The speed holds through PLAY, QUEUE and STOP.
                await c.request({"command": "SPEED", "args": 1.25})
                await c.wait_event(is_type("PlaybackSpeedChanged"))
                rows.append(("nothing loaded", await state_of(c)))
                await c.request(play_request(tone, offset=3, paused=True))
                await c.wait_event(is_state("Paused"))
                # The offset counts once the decoder has landed there, as for the positions.
                await c.wait_event(lambda e: e["type"] == "PlaybackPosition" and
                                   secs(e["position"]) == 3)
                rows.append(("paused", await state_of(c)))
                await c.request({"command": "QUEUE", "args": {"path": mono}})
                await c.request({"command": "RESUME"})
                await c.wait_event(is_state("Playing"))
                await c.wait_event(lambda e: e["type"] == "PlaybackPosition" and
                                   secs(e["position"]) > 3.2)
                rows.append(("playing", await state_of(c)))
                await c.request({"command": "STOP"})
                await c.wait_event(is_state("End"))
                rows.append(("stopped", await state_of(c)))
                # A second client that connects now learns the same at once.
                late = await Client.connect(port)
                rows.append(("late client", await state_of(late)))
                await late.close()
                await c.close()
                return rows

            rows = dict(run(scenario()))
        nothing = {"device": "default", "playback": "Stopped", "position": None, "queued": None,
                   "source": None, "speed": 1.25, "volume": 1.0}
        self.assertEqual(rows["nothing loaded"], dict(nothing, volume=0.5))
        self.assertEqual(rows["paused"], {"device": "default", "playback": "Paused",
                                          "position": {"nanos": 0, "secs": 3}, "queued": None,
                                          "source": tone_source, "speed": 1.25, "volume": 0.5})
        playing = rows["playing"]
        self.assertEqual(playing["playback"], "Playing")
        self.assertEqual(playing["source"], tone_source)
        self.assertEqual(playing["queued"], mono)
        self.assertEqual(playing["speed"], 1.25)
        self.assertGreater(secs(playing["position"]), 3.2)
        self.assertLess(secs(playing["position"]), 5.0)
        self.assertEqual(rows["stopped"], dict(nothing, volume=0.5))
        self.assertEqual(rows["late client"], dict(nothing, volume=0.5))


class Ends(unittest.TestCase):
    """Where the length is known: the last position is the length, none goes past it."""

    def check_positions(self, before_end, length):
        positions = [secs(e["position"]) for e in before_end if e["type"] == "PlaybackPosition"]
        self.assertTrue(positions)
        self.assertEqual(before_end[-1]["type"], "PlaybackPosition")
        self.assertEqual(positions[-1], length)
        self.assertLessEqual(max(positions), length)
        return positions

    def test_ends(self):
        require_device()
        tone, mono = fixture("tone_pcm.wav"), fixture("mono.wav")
        with Player() as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                # Played to its end.
                await c.request(play_request(mono, offset=1.2))
                _, before = await c.wait_event(is_state("End"), timeout=15)
                with self.subTest("played to its end"):
                    positions = self.check_positions(before, MONO_LENGTH)
                    self.assertGreaterEqual(len(positions), 4)
                # A SEEK far past the end: the track ends there.
                await c.request(play_request(tone))
                await c.wait_event(is_type("PlaybackPosition"))
                answer = await c.request({"command": "SEEK", "args": 100})
                _, before = await c.wait_event(is_state("End"), timeout=5)
                with self.subTest("seek past the end"):
                    self.assertEqual(answer["message"], "Seeking to 100.00 seconds")
                    self.check_positions(before, TONE_LENGTH)
                # A start offset past the end: an error, then the whole track.
                await c.request(play_request(mono, offset=20))
                _, before = await c.wait_event(is_state("End"), timeout=15)
                with self.subTest("start offset past the end"):
                    errors = [e["message"] for e in before if e["type"] == "PlaybackError"]
                    self.assertEqual(errors, ["Failed to seek in sink: start offset 20s is at or "
                                              "past the end of the track (2s)"])
                    positions = self.check_positions(before, MONO_LENGTH)
                    self.assertLess(positions[0], 0.5)
                    self.assertGreaterEqual(len(positions), 10)
                await c.close()

            run(scenario())


class EventCauses(unittest.TestCase):
    """The same requests with and without the flag: only the cause members differ."""

    async def frames(self, port, missing):
        c = await Client.connect(port)
        raw = []

        async def request(obj, events):
            await c.ws.send(json.dumps(obj))
            while len([f for f in raw if f.startswith('{"event"')]) < events:
                raw.append(await asyncio.wait_for(c.ws.recv(), 10))

        count = 0
        for obj, n in [
            (play_request(missing, rid="a"), 3),     # error, Stopped, End
            ({"id": "b", "command": "VOLUME", "args": 0.25}, 1),
            ({"id": "c", "command": "PAUSE"}, 1),    # nothing loaded: Stopped
            ({"id": 7, "command": "RESUME"}, 1),     # not a string id
            ({"command": "STOP"}, 1),
        ]:
            count += n
            await request(obj, count)
        await c.close()
        return [f for f in raw if f.startswith('{"event"')]

    def test_on_and_off(self):
        require_device()
        missing = "/nonexistent/kavro-e2e.flac"
        results = {}
        for flag in (False, True):
            with Player(["--event-causes"] if flag else []) as p:
                results[flag] = run(self.frames(p.wait_port(), missing))
        error = f"Failed to open file {missing}: No such file or directory"
        # Off: byte for byte what a player without the flag has always sent.
        self.assertEqual(results[False], [
            '{"event":{"message":"' + error + '","type":"PlaybackError"}}',
            '{"event":{"state":"Stopped","type":"PlaybackStateChanged"}}',
            '{"event":{"state":"End","type":"PlaybackStateChanged"}}',
            '{"event":{"type":"PlaybackVolumeChanged","volume":0.25}}',
            '{"event":{"state":"Stopped","type":"PlaybackStateChanged"}}',
            '{"event":{"state":"Stopped","type":"PlaybackStateChanged"}}',
            '{"event":{"state":"Stopped","type":"PlaybackStateChanged"}}',
        ])
        self.assertEqual(results[True], [
            '{"event":{"cause":"a","message":"' + error + '","type":"PlaybackError"}}',
            '{"event":{"cause":"a","state":"Stopped","type":"PlaybackStateChanged"}}',
            '{"event":{"cause":"a","state":"End","type":"PlaybackStateChanged"}}',
            '{"event":{"cause":"b","type":"PlaybackVolumeChanged","volume":0.25}}',
            '{"event":{"cause":"c","state":"Stopped","type":"PlaybackStateChanged"}}',
            '{"event":{"state":"Stopped","type":"PlaybackStateChanged"}}',
            '{"event":{"state":"Stopped","type":"PlaybackStateChanged"}}',
        ])


if __name__ == "__main__":
    unittest.main()
