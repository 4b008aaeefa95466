"""The control server on the real binary, driven by Debian's websockets client."""

import asyncio
import http.client
import json
import resource
import signal
import subprocess
import sys
import time
import unittest

import websockets

from harness import LINE_RE, PORT_RE, Client, Player, fixture, is_type, run


# Holds N silent sockets to the port and reconnects each one the server drops, printing the
# count of reconnects every 512; ends on SIGTERM, or after a minute.
SIEGE = """
import resource, selectors, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
sel = selectors.DefaultSelector()
def open_one():
    s = socket.create_connection(("127.0.0.1", port), 10)
    sel.register(s, selectors.EVENT_READ)
for _ in range(count):
    open_one()
reconnects = 0
end = time.monotonic() + 60
while time.monotonic() < end:
    for key, _ in sel.select(0.1):
        try:
            data = key.fileobj.recv(1024)
        except OSError:
            data = b""
        if data:
            continue
        sel.unregister(key.fileobj)
        key.fileobj.close()
        open_one()
        reconnects += 1
        if reconnects % 512 == 0:
            print(reconnects, flush=True)
"""


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        conn.close()


async def answer_of(ws):
    """The next frame that is not an event, as text."""
    while True:
        text = await asyncio.wait_for(ws.recv(), 10)
        if not text.startswith('{"event"'):
            return text


class Server(unittest.TestCase):
    def test_port_line_page_and_refusals(self):
        with Player() as p, Player() as q:
            port = p.wait_port()
            self.assertNotEqual(port, q.wait_port())
            status, kind, body = get(port, "/")
            self.assertEqual((status, kind), (200, "text/html"))
            self.assertIn("<title>VORLUNE WebSocket Player</title>", body)
            self.assertEqual(get(port, "/nothing")[0], 404)
            self.assertEqual(get(port, "/", "POST")[0], 405)
            self.assertGreaterEqual(get(port, "/ws")[0], 400)  # no upgrade headers

            async def handshake(origin):
                try:
                    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", origin=origin)
                except websockets.exceptions.InvalidStatusCode as refused:
                    return refused.status_code
                await ws.close()
                return 101

            async def main():
                return {origin: await handshake(origin) for origin in
                        (None, "http://evil.example", "null", "https://127.0.0.1.evil.example",
                         "http://localhost:5173", "tauri://localhost")}

            self.assertEqual(run(main()), {
                None: 101, "http://evil.example": 403, "null": 403,
                "https://127.0.0.1.evil.example": 403, "http://localhost:5173": 101,
                "tauri://localhost": 101})
            # Counted once the process has ended and its last records are out.
            self.assertEqual(p.terminate(), 0)
            refused = [m for m in p.messages("vorlune_kavro::ws_server")
                       if m.startswith("Refused WebSocket handshake: ")]
            self.assertEqual(len(refused), 3, refused)

    def test_answers_in_order_and_one_event_frame_for_everyone(self):
        with Player() as p:
            port = p.wait_port()

            async def main():
                a = await websockets.connect(f"ws://127.0.0.1:{port}/ws")
                b = await websockets.connect(f"ws://127.0.0.1:{port}/ws")
                await a.send(json.dumps({"id": "1", "command": "volume", "args": 0.5}))
                await a.send(json.dumps({"id": "2", "command": "SEEK", "args": -5}))
                await a.send(json.dumps({"id": "3", "command": "status"}))
                answers = [await answer_of(a) for _ in range(3)]
                frame_b = await asyncio.wait_for(b.recv(), 10)
                while "PlaybackVolumeChanged" not in frame_b:
                    frame_b = await asyncio.wait_for(b.recv(), 10)
                await a.close()
                await b.close()
                return answers, frame_b

            answers, frame = run(main())
            self.assertEqual(answers, [
                '{"message":"Set volume to 0.50","status":"SUCCESS"}',
                '{"id":"2","message":"Invalid seek position","status":"ERROR"}',
                '{"id":"3","message":"Unknown command: STATUS","status":"ERROR"}'])
            self.assertEqual(frame,
                             '{"event":{"type":"PlaybackVolumeChanged","volume":0.5}}')
            self.assertEqual(p.terminate(), 0)

    def test_ping_close_reason_and_dropped_connection(self):
        with Player() as p:
            port = p.wait_port()

            async def main():
                ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None)
                await asyncio.wait_for(await ws.ping(b"hello"), 5)  # the pong came back
                await ws.close(code=4000, reason="host going away")
                echoed = (ws.close_rcvd.code, ws.close_rcvd.reason)
                dropped = await websockets.connect(f"ws://127.0.0.1:{port}/ws")
                dropped.transport.abort()  # no close frame
                c = await Client.connect(port)
                answer = await c.request({"command": "PAUSE"})
                await c.close()
                return echoed, answer

            echoed, answer = run(main())
            self.assertEqual(echoed, (4000, "host going away"))
            self.assertEqual(answer["message"], "Paused playback")
            p.wait_line(r"^WebSocket connection closed: code 4000, description \"host going "
                        r"away\"$")
            self.assertEqual(p.terminate(), 0)
            # The dropped connection has no close line of its own; the last client closed
            # normally.
            self.assertEqual([m for m in p.messages("vorlune_kavro::ws_server")
                              if m.startswith("WebSocket connection closed: ")],
                             ['WebSocket connection closed: code 4000, description "host going '
                              'away"', "WebSocket connection closed: code 1000"])
            closed = [m for m in p.messages("vorlune_kavro::ws_server")
                      if m.startswith("WebSocket connection closed (id: ")]
            self.assertEqual(len(closed), 3, closed)

    def test_a_client_that_stops_reading_does_not_stall_the_others(self):
        with Player() as p:
            port = p.wait_port()

            async def main():
                # websockets stops reading its socket once 4 messages wait unread.
                stalled = await websockets.connect(f"ws://127.0.0.1:{port}/ws", max_queue=4,
                                                   ping_interval=None)
                reader = await Client.connect(port)
                for i in range(1500):
                    level = (i % 100) / 100
                    answer = await reader.request({"command": "VOLUME", "args": level})
                    assert answer["status"] == "SUCCESS", answer
                    event, _ = await reader.wait_event(is_type("PlaybackVolumeChanged"), 5)
                    assert event["volume"] == level, (event, level)
                await reader.close()
                stalled.transport.abort()

            run(main())
            self.assertEqual(p.terminate(), 0)

    def test_exit_ends_only_the_player(self):
        with Player() as p:
            port = p.wait_port()

            async def main():
                c = await Client.connect(port)
                first = await c.request({"id": "e", "command": "EXIT"})
                later = None
                for _ in range(100):
                    later = await c.request({"id": "p", "command": "PAUSE"})
                    if later["status"] == "ERROR":
                        break
                    await asyncio.sleep(0.05)
                seek = await c.request({"command": "SEEK", "args": -5})
                await c.close()
                return first, later, seek

            first, later, seek = run(main())
            self.assertEqual(first, {"id": "e", "message": "Exit command sent",
                                     "status": "SUCCESS"})
            self.assertEqual(later, {"id": "p", "message": "Failed to send pause command",
                                     "status": "ERROR"})
            self.assertEqual(seek["message"], "Invalid seek position")
            self.assertEqual(p.terminate(), 0)
            main_lines = p.messages("vorlune_kavro")
            self.assertIn("WebSocket server started successfully", main_lines)
            self.assertIn("Failed to send exit command: sending on a closed channel", main_lines)


    def test_token_from_the_environment(self):
        with Player(env={"KAVRO_TOKEN": "host-made-token"}) as p:
            port = p.wait_port()

            async def main():
                try:
                    await websockets.connect(f"ws://127.0.0.1:{port}/ws")
                    refused = None
                except websockets.exceptions.InvalidStatusCode as e:
                    refused = e.status_code
                ws = await websockets.connect(
                    f"ws://127.0.0.1:{port}/ws",
                    extra_headers={"Authorization": "Bearer host-made-token"})
                await ws.send(json.dumps({"command": "PAUSE"}))
                answer = await answer_of(ws)
                await ws.close()
                return refused, answer

            refused, answer = run(main())
            self.assertEqual(refused, 401)
            self.assertIn("Paused playback", answer)
            self.assertEqual(p.terminate(), 0)
            self.assertFalse(any("host-made-token" in line for line in p.lines))

    def test_silent_sockets_reconnecting_in_a_loop_cannot_keep_a_host_out(self):
        # Twice the pending pool: every new silent socket drops the oldest pending one, which
        # reconnects at once.
        siege = 2048
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < siege + 256:
            self.skipTest("too few descriptors for the siege")
        with Player() as p:
            port = p.wait_port()
            attacker = subprocess.Popen([sys.executable, "-c", SIEGE, str(port), str(siege)],
                                        stdout=subprocess.PIPE, text=True)
            try:
                reconnects = 0
                while reconnects < 2 * siege:
                    line = attacker.stdout.readline()
                    self.assertTrue(line, "the siege ended early")
                    reconnects = int(line)

                async def host():
                    start = time.monotonic()
                    c = await Client.connect(port)
                    answer = await c.request({"command": "PAUSE"})
                    took = time.monotonic() - start
                    await c.close()
                    return answer, took

                for _ in range(5):
                    answer, took = run(host())
                    self.assertEqual(answer["message"], "Paused playback")
                    self.assertLess(took, 1.0)
                during = reconnects
                self.assertGreater(int(attacker.stdout.readline()), during)
            finally:
                attacker.terminate()
                attacker.wait(10)
                attacker.stdout.close()
            self.assertEqual(p.terminate(), 0)
            self.assertEqual(
                p.messages("vorlune_kavro::ws_server").count(
                    "Pending connection limit of 1024 reached; the oldest pending connections "
                    "are dropped"), 1)

    def test_control_characters_in_a_path_stay_inside_one_record(self):
        forged = ("/nonexistent/a.mp3\n[2024-05-01T10:00:00Z INFO  vorlune_kavro::ws_server] "
                  "Starting WebSocket server on 127.0.0.1:1\x1b[2J\x00")
        with Player() as p:
            port = p.wait_port()

            async def main():
                c = await Client.connect(port)
                await c.request({"command": "PLAY",
                                 "args": {"path": forged, "duration": 0, "is_paused": False}})
                await c.wait_event(is_type("PlaybackError"))
                await c.close()

            run(main())
            self.assertEqual(p.terminate(), 0)
            for line in p.lines:
                self.assertRegex(line, LINE_RE)
                self.assertNotIn("\x1b", line)
                self.assertNotIn("\x00", line)
            self.assertEqual(len([m for m in p.messages() if PORT_RE.search(m)]), 1)
            self.assertTrue(any(
                "a.mp3\\n[2024-05-01T10:00:00Z INFO  vorlune_kavro::ws_server] Starting WebSocket "
                "server on 127.0.0.1:1\\x1b[2J\\x00" in m
                for m in p.messages("vorlune_kavro::player")), p.lines[-10:])

    def test_sigterm_overtakes_a_backlog_and_closes_every_client(self):
        path = fixture("long.flac")
        with Player() as p:
            port = p.wait_port()
            play = json.dumps({"command": "PLAY",
                               "args": {"path": path, "duration": 0, "is_paused": False}})

            async def main():
                ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws")
                other = await websockets.connect(f"ws://127.0.0.1:{port}/ws")
                for _ in range(2000):
                    await ws.send(play)
                for _ in range(2000):  # every PLAY is queued for the player
                    await answer_of(ws)
                start = time.monotonic()
                p.proc.send_signal(signal.SIGTERM)
                codes = []
                for client in (ws, other):
                    try:
                        while True:
                            await asyncio.wait_for(client.recv(), 5)
                    except websockets.exceptions.ConnectionClosed:
                        codes.append((client.close_code, client.close_reason))
                status = await asyncio.to_thread(p.proc.wait, 5)
                return codes, status, time.monotonic() - start

            codes, status, took = run(main())
            self.assertEqual(codes, [(1001, "going away")] * 2)
            self.assertEqual(status, 0)
            self.assertLess(took, 5.0)
            p.terminate()
            # A slow build may have worked through the whole backlog before the signal; then
            # there is nothing to drop, and the exit must still say so at most once.
            dropped = [m for m in p.messages("vorlune_kavro")
                       if m.startswith("Dropped ") and m.endswith(" queued player commands at exit")]
            self.assertLessEqual(len(dropped), 1, p.lines[-10:])


if __name__ == "__main__":
    unittest.main()
