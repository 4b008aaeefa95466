"""Start-up, logging, shut-down and the console, on the real binary."""

import os
import tempfile
import time
import unittest

from harness import LINE_RE, Player, fixture, run


class CommandLine(unittest.TestCase):
    def test_version_help_and_usage_errors(self):
        status, out, _ = run(["--version"])
        self.assertEqual((status, out), (0, "vorlune-kavro 0.5.0\n"))
        status, out, _ = run(["-V"])
        self.assertEqual((status, out), (0, "vorlune-kavro 0.5.0\n"))
        status, out, _ = run(["--help"])
        self.assertEqual(status, 0)
        for text in ("--cli", "--test-opus", "Enable CLI interface", "Test opus file"):
            self.assertIn(text, out)
        for args in (["--bogus"], ["stray"], ["--test-opus"]):
            status, out, err = run(args)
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

    def test_no_audio_device_keeps_the_server_up(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf") as empty:
            with Player(device=False, env={"ALSA_CONFIG_PATH": empty.name}) as p:
                p.wait_port()
                p.wait_line(r"^Failed to initialize audio output stream: ")
                self.assertIsNone(p.proc.poll())
                self.assertEqual(p.terminate(), 0)
                main = p.messages("vorlune_kavro")
                self.assertIn("Failed to send exit command: sending on a closed channel", main)
                self.assertEqual(main[-1], "Player thread finished.")
                # alsa-lib's own complaints stay out of standard error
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
                             ["PLAY", "PAUSE", "RESUME", "STOP", "SEEK", "VOLUME", "STATUS",
                              "POSITION", "EXIT", "HELP"])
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
