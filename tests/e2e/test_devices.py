"""Choosing and listing output devices, on the real binary.

Each test writes an ALSA configuration with three playback PCMs, each a `file` plugin with a
capture file of its own over the test device's sink: `default` (without a description, as is
usual) and two described ones, `first` and `second`.
"""

import os
import tempfile
import unittest

import numpy as np

from harness import (DEVICE_NAMES, LINE_RE, PIPEWIRE_RUNTIME_DIR, PULSE_SERVER, Client, Player,
                     fixture, is_state, require_device, run, run_binary, write_devices_conf)
from monitor import SINK

class Devices(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kavro-e2e-devices-")
        self.addCleanup(self.dir.cleanup)
        self.conf, self.captures = write_devices_conf(self.dir.name)
        self.env = {"ALSA_CONFIG_PATH": self.conf}

    def loud_frames(self, name):
        try:
            data = np.fromfile(self.captures[name], dtype="<f4")
        except FileNotFoundError:
            return 0
        frames = data[:len(data) // 2 * 2].reshape(-1, 2)
        return int(np.count_nonzero(np.abs(frames).max(axis=1) > 1e-3))

    def test_list_devices_prints_default_first_and_starts_nothing(self):
        status, out, err = run_binary(["--list-devices", "--cli"], env=self.env)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines(), ["default\tDefault audio output",
                                            "first\tFirst capture",
                                            "second\tSecond capture"])
        self.assertEqual(err, "")
        status, out, _ = run_binary(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("--device NAME", out)
        self.assertIn("--list-devices", out)
        # With a PulseAudio (or PipeWire) server, its default sink and then each sink follow.
        for var, server, prefix in (("PULSE_SERVER", PULSE_SERVER, "pulseaudio"),
                                    ("PIPEWIRE_RUNTIME_DIR", PIPEWIRE_RUNTIME_DIR, "pipewire")):
            if server:
                status, out, err = run_binary(["--list-devices"], env=dict(self.env, **{var: server}))
                self.assertEqual(status, 0, err)
                self.assertEqual([line.split("\t")[0] for line in out.splitlines()],
                                 [*DEVICE_NAMES, prefix, f"{prefix}:{SINK}"])
        # A configuration alsa-lib cannot read is an error, not an empty list.
        with open(self.conf, "a") as f:
            f.write("pcm.broken {\n")
        status, out, err = run_binary(["--list-devices"], env=self.env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "error: cannot list the audio devices: Invalid argument\n")

    def test_device_plays_into_the_chosen_pcm_only(self):
        require_device()
        path = fixture("tone_pcm.wav")
        with Player(["--device", "second"], device=False, env=self.env) as p:
            port = p.wait_port()

            async def scenario():
                c = await Client.connect(port)
                answer = await c.request({"id": "p", "command": "PLAY",
                                          "args": {"path": path, "duration": 9,
                                                   "is_paused": False}})
                self.assertEqual(answer["status"], "SUCCESS", answer)
                await c.wait_event(is_state("End"), timeout=15)
                await c.close()

            run(scenario(), 60)
            self.assertEqual(p.terminate(), 0)
        # The last second of the tone, give or take a chunk at its edges.
        self.assertGreater(self.loud_frames("second"), 47000)
        self.assertEqual(self.loud_frames("first"), 0)
        self.assertEqual(self.loud_frames("default"), 0)

    def test_a_device_that_does_not_open_ends_only_the_player(self):
        with Player(["--device", "nope"], device=False, env=self.env) as p:
            p.wait_port()
            p.wait_line(r"^Failed to initialize audio output stream: "
                        r"Cannot open ALSA PCM 'nope': No such file or directory$")
            self.assertIsNone(p.proc.poll())
            self.assertEqual(p.terminate(), 0)
            self.assertIn("Failed to send exit command: sending on a closed channel",
                          p.messages("vorlune_kavro"))
            for line in p.lines:
                self.assertRegex(line, LINE_RE)
        self.assertEqual([n for n in DEVICE_NAMES if os.path.exists(self.captures[n])], [])


if __name__ == "__main__":
    unittest.main()
