#!/usr/bin/env python3
"""A minimal host for vorlune-kavro: the whole life of a companion player, in one file.

    python3 examples/host.py [--player PATH] [--start SECONDS] [--device NAME] FILE

It starts the player with --exit-with-parent (so the player ends by itself should this script
die), reads the port from the player's standard error, connects to the control WebSocket and:

  0. asks for the whole state (STATE), as a host that connects late or reconnects would;
  1. plays FILE from SECONDS in, following the events;
  2. pauses, sets the volume to one half, seeks back to SECONDS and resumes;
  3. lists the output devices and moves playback to NAME (without --device: to the device in
     use, opened anew), where the track goes on from where it was;
  4. lets the track run out: End without a Stopped before it means "finished" (the last
     position before it is the track's length, when the file tells it);
  5. plays FILE again and stops it: Stopped, then End, means "stopped";
  6. sends EXIT, closes the connection and ends the process with SIGTERM.

Needs Python 3.9+ and the websockets package; nothing else beyond the standard library. See
docs/protocol.md for every request, answer and event used here.
"""

import argparse
import asyncio
import json
import re
import signal
import sys

import websockets

PORT_LINE = re.compile(rb"Starting WebSocket server on 127\.0\.0\.1:(\d+)")


def say(text):
    print(text, flush=True)


def seconds(duration):
    """A duration object of an event ({"secs": 1, "nanos": 500000000}) in seconds."""
    return duration["secs"] + duration["nanos"] / 1e9


class Player:
    """The player process and one control connection."""

    def __init__(self, proc, ws):
        self.proc = proc
        self.ws = ws
        self.events = asyncio.Queue()
        self.answers = asyncio.Queue()
        self.last_state = None
        self.last_end = None  # "finished" or "stopped"
        self.last_position = None
        self._reader = asyncio.create_task(self._read())

    @classmethod
    async def start(cls, binary):
        proc = await asyncio.create_subprocess_exec(
            binary, "--exit-with-parent",
            stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.PIPE)
        port = None
        while port is None:
            line = await asyncio.wait_for(proc.stderr.readline(), 10)
            if not line:
                raise RuntimeError("the player ended before it announced its port")
            m = PORT_LINE.search(line)
            if m:
                port = int(m.group(1))
        # The player never blocks on its log, but draining it keeps the records for us.
        asyncio.create_task(cls._drain_log(proc.stderr))
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws")
        say(f"player started, control port {port}")
        return cls(proc, ws)

    @staticmethod
    async def _drain_log(stream):
        while await stream.readline():
            pass

    async def _read(self):
        # Answers and events share the connection: an answer has "status", an event frame has
        # only "event". Answers come back in request order.
        async for text in self.ws:
            frame = json.loads(text)
            if "event" in frame:
                await self.events.put(frame["event"])
            else:
                await self.answers.put(frame)

    async def request(self, command, args=None, id=None):
        message = {"command": command}
        if args is not None:
            message["args"] = args
        if id is not None:
            message["id"] = id
        await self.ws.send(json.dumps(message))
        answer = await asyncio.wait_for(self.answers.get(), 10)
        if answer["status"] != "SUCCESS":
            raise RuntimeError(f"{command} refused: {answer['message']}")
        return answer

    async def until(self, predicate, timeout=15):
        """Returns the first event that matches, describing the others on the way."""
        async def wait():
            while True:
                event = await self.events.get()
                self._note(event)
                if predicate(event):
                    return event
        return await asyncio.wait_for(wait(), timeout)

    def _note(self, event):
        kind = event["type"]
        if kind == "PlaybackStateChanged":
            state = event["state"]
            if state == "End":
                # End closes every track; the state before it tells how it ended.
                self.last_end = "stopped" if self.last_state == "Stopped" else "finished"
                at = (f" at {seconds(self.last_position):.2f} s"
                      if self.last_end == "finished" and self.last_position else "")
                say(f"track {self.last_end}{at}")
            else:
                say(f"state {state}")
            self.last_state = state
        elif kind == "SourceInfoChanged":
            source = event["source"]
            length = source["duration"]
            say(f"source {source['path']}: {source['channels']} channels at "
                f"{source['sample_rate']} Hz, "
                + (f"{seconds(length):.2f} s" if length else "length unknown"))
        elif kind == "PlaybackVolumeChanged":
            say(f"volume {event['volume']}")
        elif kind == "OutputDeviceChanged":
            say(f"output device {event['name']}")
        elif kind == "PlaybackError":
            say(f"error: {event['message']}")
        elif kind == "PlaybackPosition":
            # About ten times a second; too many to print.
            self.last_position = event["position"]

    async def close(self):
        await self.ws.close()
        self._reader.cancel()
        self.proc.send_signal(signal.SIGTERM)
        return await asyncio.wait_for(self.proc.wait(), 10)


def is_state(state):
    return lambda e: e["type"] == "PlaybackStateChanged" and e["state"] == state


def position_at_least(value):
    return lambda e: (e["type"] == "PlaybackPosition" and e["position"] is not None
                      and seconds(e["position"]) >= value)


async def main(binary, path, start, device):
    player = await Player.start(binary)
    play = {"path": path, "duration": start, "is_paused": False}

    # Whatever happened before we connected: one answer says where the player stands.
    state = (await player.request("STATE", id="state-1"))["state"]
    source = state["source"]["path"] if state["source"] else "nothing loaded"
    say(f"on connect: {state['playback']}, {source}, volume {state['volume']}, "
        f"device {state['device'] or 'not open yet'}")

    answer = await player.request("PLAY", play, id="play-1")
    say(f"answer: {answer['message']}")
    await player.until(is_state("Playing"))
    await player.until(position_at_least(start + 0.3))

    await player.request("PAUSE")
    await player.until(is_state("Paused"))
    await player.request("VOLUME", 0.5)
    await player.until(lambda e: e["type"] == "PlaybackVolumeChanged")
    await player.request("SEEK", start)
    # A seek answers at once; the position event that follows shows where it landed.
    landed = await player.until(lambda e: e["type"] == "PlaybackPosition")
    say(f"seeked to {seconds(landed['position']):.2f} s")
    await player.request("RESUME")
    await player.until(is_state("Playing"))

    # The player answers DEVICES and DEVICE itself: DEVICE once the new device has opened (an
    # ERROR with ALSA's reason when it does not, and playback stays where it was).
    listed = await player.request("DEVICES")
    for d in listed["devices"]:
        say(f"device {d['name']}: {d['description']}")
    say(f"device in use: {listed['current']}")
    await player.request("DEVICE", {"name": device or listed["current"]})
    await player.until(lambda e: e["type"] == "OutputDeviceChanged")

    await player.until(is_state("End"), timeout=600)
    finished = player.last_end == "finished"

    await player.request("PLAY", play)
    await player.until(is_state("Playing"))
    await player.request("STOP")
    await player.until(is_state("End"))
    stopped = player.last_end == "stopped"

    await player.request("EXIT")
    status = await player.close()
    say(f"player exited with status {status}")
    return 0 if finished and stopped and status == 0 else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", help="audio file to play")
    parser.add_argument("--start", type=float, default=0.0, help="start offset in seconds")
    parser.add_argument("--player", default="vorlune-kavro", help="the player binary")
    parser.add_argument("--device", help="the output device to move playback to")
    options = parser.parse_args()
    sys.exit(asyncio.run(main(options.player, options.file, options.start, options.device)))
