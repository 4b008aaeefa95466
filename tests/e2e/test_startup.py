"""Start-up, logging, shut-down and the console, on the real binary."""

import os
import tempfile
import time
import unittest

from harness import LINE_RE, Player, fixture, run_binary

# From project() in CMakeLists.txt, through the test's environment.
VERSION = os.environ.get("KAVRO_VERSION", "")


class CommandLine(unittest.TestCase):
    def test_version_help_and_usage_errors(self):
        self.assertTrue(VERSION, "KAVRO_VERSION is not set")
        for flag in ("--version", "-V"):
            status, out, _ = run_binary([flag])
            self.assertEqual((status, out), (0, f"vorlune-kavro {VERSION}\nLicense: MIT\n"))
        status, out, _ = run_binary(["--help"])
        self.assertEqual(status, 0)
        for text in ("--cli", "--test-opus", "Enable CLI interface", "Test opus file"):
            self.assertIn(text, out)
        for args in (["--bogus"], ["stray"], ["--test-opus"]):
            status, out, err = run_binary(args)
            self.assertEqual(status, 2, args)
            self.assertEqual(out, "")
            self.assertNotIn("Kavro Player Engine Ready", err)


class Lifecycle(unittest.TestCase):
    def test_log_lines_and_sigterm_shutdown(self):
        with Player(["--cli"], stdin=True) as p:
            p.wait_port()
            p.send_stdin("VOLUME 0.5\n")
            p.wait_line(r"^Volume set to 0\.5$")
            self.assertEqual(p.terminate(), 0)
            for line in p.lines:
                self.assertRegex(line, LINE_RE)
            targets = {LINE_RE.match(line).group(3) for line in p.lines}
            for t in ("vorlune_kavro", "vorlune_kavro::ws_server", "vorlune_kavro::player",
                      "vorlune_kavro::cli"):
                self.assertIn(t, targets)
            main = p.messages("vorlune_kavro")
            self.assertEqual(main[0], "INFO Kavro Player Engine Ready")
            self.assertEqual(main[1], "CLI interface enabled")
            self.assertEqual(main[-1], "Player thread finished.")
            self.assertIn("INFO Player thread exiting.", p.messages("vorlune_kavro::player"))

    def test_without_cli_waits_for_server(self):
        with Player() as p:
            p.wait_port()
            p.wait_line("No CLI interface running, main thread will wait for WebSocket server")
            self.assertIn("CLI interface disabled, use --cli flag to enable it",
                          p.messages("vorlune_kavro"))
            self.assertEqual(p.terminate(), 0)

    def test_error_filter_hides_the_port_line(self):
        with Player(env={"KAVRO_LOG": "error"}) as p:
            time.sleep(1.0)
            self.assertEqual(p.terminate(), 0)
            self.assertFalse(any("Starting WebSocket server" in l for l in p.lines))

    def test_no_audio_device_explains_itself_and_keeps_the_server_up(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as empty:
            with Player(["--cli"], device=False, env={"ALSA_CONFIG_PATH": empty.name},
                        stdin=True) as p:
                p.wait_port()
                p.wait_line(r"^Failed to initialize audio output stream: ")
                # Console commands then fail as they always have, once the player thread has
                # let its channel go (a moment after its record: until then one is queued).
                for _ in range(50):
                    p.send_stdin("PAUSE\n")
                    try:
                        p.wait_line(r"^Failed to send command to player thread$", timeout=0.1)
                        break
                    except AssertionError:
                        pass
                else:
                    self.fail("console commands did not fail")
                self.assertIsNone(p.proc.poll())
                self.assertEqual(p.terminate(), 0)
                errors = [LINE_RE.match(l).group(4) for l in p.lines
                          if LINE_RE.match(l).group(2) == "ERROR"]
                # The device's record, the console's, and the exit's (the player is gone).
                self.assertGreaterEqual(len(errors), 3, errors)
                device_error, console_error = errors[0], errors[-2]
                # What was tried, why it failed, and what to do, in one record.
                for text in ("tried default (No such file or directory)", "--list-devices",
                             "--device NAME", "scripts/test-audio-device.sh"):
                    self.assertIn(text, device_error)
                self.assertEqual(console_error, "Failed to send command to player thread")
                main = p.messages("vorlune_kavro")
                self.assertIn("Failed to send exit command: sending on a closed channel", main)
                self.assertEqual(main[-1], "Player thread finished.")
                # alsa-lib's own complaints stay out of standard error
                for line in p.lines:
                    self.assertRegex(line, LINE_RE)

    def test_what_libraries_write_to_stderr_becomes_records(self):
        # The JACK client library reports a missing server on standard error by itself.
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as conf:
            conf.write("pcm.!default { type jack playback_ports { 0 none:a 1 none:b } }\n")
            conf.flush()
            env = {"ALSA_CONFIG_PATH": conf.name, "JACK_NO_START_SERVER": "1"}
            with Player(device=False, env=env) as p:
                p.wait_port()
                p.wait_line(r"^Failed to initialize audio output stream: ")
                m = p.wait_line(r"^jack server is not running or cannot be started$")
                self.assertEqual((m.group(2), m.group(3)), ("WARN ", "vorlune_kavro::player"))
                self.assertEqual(p.terminate(), 0)
                for line in p.lines:
                    self.assertRegex(line, LINE_RE)


class Console(unittest.TestCase):
    def test_session(self):
        with Player(["--cli"], stdin=True) as p:
            p.wait_port()
            p.send_stdin("volume 0.5\nSTATUS\nSEEK 5\nSEEK -1\nPLAY\n")
            # Not UTF-8: refused, and the console goes on.
            p.proc.stdin.write(b"PLAY /music/\xff\xfe.mp3\n")
            p.send_stdin("dance\nquit\n")
            p.wait_line(r"^CLI interface shutting down\.$")
            p.wait_line(r"^INFO Player thread exiting\.$")
            player = p.messages("vorlune_kavro::player")
            self.assertIn("Volume set to 0.5", player)
            self.assertIn("Player status: PlayerStatus { state: Stopped, volume: 0.5, "
                          "position: Some(0ns) }", player)
            self.assertIn("Cannot seek when stopped or sink is empty.", player)
            self.assertIn("Received EXIT command. Stopping player thread.", player)
            cli = p.messages("vorlune_kavro::cli")
            self.assertEqual(cli, ["CLI interface started.",
                                   "Type HELP for the list of commands.", "Usage: SEEK <seconds (float)>",
                                   "Usage: PLAY <file_path>", "Invalid UTF-8 in command line",
                                   "Unknown command",
                                   "CLI interface shutting down."])
            # The process keeps serving until it is told to end.
            time.sleep(0.3)
            self.assertIsNone(p.proc.poll())
            self.assertEqual(p.terminate(), 0)
            self.assertIn("Failed to send exit command: sending on a closed channel",
                          p.messages("vorlune_kavro"))

    def test_help_and_a_path_with_spaces(self):
        with tempfile.TemporaryDirectory() as directory, \
                Player(["--cli"], stdin=True) as p:
            path = os.path.join(directory, "my  song .flac")
            os.symlink(fixture("tone.flac"), path)
            p.wait_port()
            p.wait_line(r"^Type HELP for the list of commands\.$")
            p.send_stdin("HELP\n")
            p.wait_line(r"^HELP - list the commands$")
            cli = p.messages("vorlune_kavro::cli")
            listed = cli[cli.index("Type HELP for the list of commands.") + 1:]
            self.assertEqual([line.split(" ")[0] for line in listed],
                             ["PLAY", "QUEUE", "PAUSE", "RESUME", "STOP", "SEEK", "VOLUME", "SPEED",
                              "STATUS", "POSITION", "EXIT", "HELP"])
            self.assertIn("PLAY <file_path> - ", listed[0])
            p.send_stdin(f"PLAY   {path} \n")
            p.wait_line(r"^Received PLAY for: .*/my  song \.flac$")
            playing = False
            for _ in range(50):
                start = len(p.lines)
                p.send_stdin("STATUS\n")
                m = p.wait_line(r"^Player status: ", start=start)
                playing = "state: Playing" in m.group(4)
                if playing:
                    break
                time.sleep(0.1)
            self.assertTrue(playing)
            self.assertEqual(p.terminate(), 0)

    def test_sigterm_ends_a_console_still_waiting_for_input(self):
        with Player(["--cli"], stdin=True) as p:
            p.wait_port()
            p.wait_line(r"^CLI interface started\.$")
            self.assertEqual(p.terminate(), 0)
            self.assertEqual(p.messages("vorlune_kavro")[-1], "Player thread finished.")


if __name__ == "__main__":
    unittest.main()
