"""Inputs that must neither hang nor mislead the player: FIFOs without a writer, paths holding a
NUL byte, a playlist naming a playable file, and termination signals that keep coming while the
player shuts down."""

import os
import signal
import tempfile
import time
import unittest

from harness import Client, Player, fixture, is_state, run


def play_error(port, path):
    """Plays `path` on a fresh connection; returns the two events that follow the answer."""
    async def scenario():
        c = await Client.connect(port)
        answer = await c.request({"command": "PLAY",
                                  "args": {"path": path, "duration": 0, "is_paused": False}})
        assert answer["status"] == "SUCCESS", answer
        err = await c.next_event(timeout=5)
        stopped = await c.next_event(timeout=5)
        await c.close()
        return err, stopped
    return run(scenario(), 60)


class BadInput(unittest.TestCase):
    def test_fifo_without_writer_fails_at_once(self):
        with tempfile.TemporaryDirectory(prefix="kavro-e2e-") as d, Player() as p:
            port = p.wait_port()
            for name, text in [("stream.mp3", "Failed to decode file {}: Unrecognized format"),
                               ("stream.opus", "Failed to decode Opus file {}: ")]:
                with self.subTest(name=name):
                    fifo = os.path.join(d, name)
                    os.mkfifo(fifo)
                    err, stopped = play_error(port, fifo)
                    self.assertEqual(err["type"], "PlaybackError")
                    self.assertTrue(err["message"].startswith(text.format(fifo)), err)
                    self.assertTrue(is_state("Stopped")(stopped), stopped)
            self.assertEqual(p.terminate(), 0)

    def test_path_with_a_nul_byte_opens_nothing(self):
        # The part before the NUL names a playable file, which must not be played.
        real = fixture("tone.flac")
        with Player() as p:
            port = p.wait_port()
            for path, text in [(real + "\0.opus", "Failed to open Opus file {}: "),
                               (real + "\0.mp3", "Failed to open file {}: ")]:
                with self.subTest(path=path):
                    err, stopped = play_error(port, path)
                    self.assertEqual(err, {"type": "PlaybackError",
                                           "message": text.format(path) +
                                           "path contains a NUL byte"})
                    self.assertTrue(is_state("Stopped")(stopped), stopped)
            self.assertEqual(p.terminate(), 0)

    def test_a_playlist_plays_nothing_it_names(self):
        # The playlist names a playable file: had anything opened it, it would play.
        with tempfile.TemporaryDirectory(prefix="kavro-e2e-") as d, Player() as p:
            port = p.wait_port()
            path = os.path.join(d, "list.m3u8")
            with open(path, "w") as f:
                f.write("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" +
                        fixture("tone.flac") + "\n#EXT-X-ENDLIST\n")
            err, stopped = play_error(port, path)
            self.assertEqual(err, {"type": "PlaybackError",
                                   "message": f"Failed to decode file {path}: "
                                              "Unsupported format (hls)"})
            self.assertTrue(is_state("Stopped")(stopped), stopped)
            self.assertEqual(p.terminate(), 0)

    def test_signals_during_shutdown_do_not_kill(self):
        with Player() as p:
            p.wait_port()
            # Signals keep coming until the process has gone: each must be taken in order.
            deadline = time.monotonic() + 10
            while p.proc.poll() is None and time.monotonic() < deadline:
                p.proc.send_signal(signal.SIGTERM)
                time.sleep(0.001)
            self.assertEqual(p.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
