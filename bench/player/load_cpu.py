#!/usr/bin/python3
"""CPU and memory of the player while it plays, under load against without, in one run:

- alone: one client, one track playing;
- +100 idle: the same with 100 more WebSocket clients connected that never send anything (they
  receive every event; a separate process reads and discards it);
- queued: one client, with the next track queued for a gapless join (QUEUE);
- both: 100 idle clients and a queued track.

Each configuration starts a fresh player on the test audio device, plays a 40-s noise Opus
file made for the run, and measures the player's CPU share over a window 1.5 s after PLAY
(scheduler statistics of every thread), its resident memory at the end of that window and its
peak. Configurations are interleaved run by run; medians are printed with the ratio to "alone".

    bench/player/load_cpu.py BUILD_DIR [--runs 3] [--seconds 10] [--clients 100]
"""

import argparse
import asyncio
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import websockets
from benchlib import proc_cpu, start_player, test_device

LEAD_IN = 1.5

# Opens N WebSocket connections on 127.0.0.1:PORT, prints "ready K", then reads and discards
# what arrives until its standard input closes (bounded: 300 s at most).
DRAINER = r"""
import base64, os, selectors, socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    if answer.startswith(b"HTTP/1.1 101"):
        s.setblocking(False)
        socks.append(s)
print("ready", len(socks), flush=True)
sel = selectors.DefaultSelector()
for s in socks:
    sel.register(s, selectors.EVENT_READ)
sel.register(sys.stdin.buffer, selectors.EVENT_READ)
end = time.monotonic() + 300
while time.monotonic() < end:
    for key, _ in sel.select(timeout=1.0):
        if key.fileobj is sys.stdin.buffer:
            if not os.read(sys.stdin.fileno(), 4096):
                sys.exit(0)
            continue
        try:
            if not key.fileobj.recv(65536):
                sel.unregister(key.fileobj)
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            sel.unregister(key.fileobj)
"""

CONFIGS = [("alone", 0, False), ("+idle", None, False), ("queued", 0, True),
           ("+idle queued", None, True)]


def memory_mib(pid):
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0]) / 1024
    return fields["VmRSS"], fields["VmHWM"]


async def request(ws, number, command, args=None):
    await ws.send(json.dumps({"id": str(number), "command": command, "args": args}))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        message = json.loads(await asyncio.wait_for(ws.recv(), 5))
        if message.get("id") == str(number):
            if message.get("status") != "SUCCESS":
                raise RuntimeError(f"{command}: {message}")
            return message
    raise RuntimeError(f"{command} got no answer")


async def measure(binary, env, track, clients, queue, seconds):
    proc, port = start_player(binary, [], env)
    drainer = None
    try:
        if clients:
            drainer = subprocess.Popen([sys.executable, "-c", DRAINER, str(port), str(clients)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            ready = drainer.stdout.readline().split()
            if ready[:1] != ["ready"] or int(ready[1]) != clients:
                raise RuntimeError(f"idle clients: {ready}")
        async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
            await request(ws, 1, "PLAY", {"path": track, "duration": 0, "is_paused": False})
            if queue:
                await request(ws, 2, "QUEUE", {"path": track, "duration": 0})
            # Events keep arriving on this connection: read them as the idle clients do.
            reader = asyncio.ensure_future(drain(ws))
            await asyncio.sleep(LEAD_IN)
            before = proc_cpu(proc.pid)
            start = time.monotonic()
            await asyncio.sleep(seconds)
            used = proc_cpu(proc.pid) - before
            wall = time.monotonic() - start
            rss, peak = memory_mib(proc.pid)
            reader.cancel()
        return 100 * used / wall, rss, peak
    finally:
        if drainer:
            drainer.stdin.close()
            drainer.wait(10)
        proc.send_signal(signal.SIGTERM)
        proc.wait(30)


async def drain(ws):
    try:
        while True:
            await ws.recv()
    except (asyncio.CancelledError, websockets.ConnectionClosed):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--clients", type=int, default=100)
    args = ap.parse_args()
    if args.seconds + LEAD_IN >= 38:
        ap.error("--seconds must end before the 40-s track does")
    binary = os.path.join(args.build_dir, "src", "vorlune-kavro")
    with tempfile.TemporaryDirectory(prefix="kavro-load-") as folder, test_device() as env:
        env["KAVRO_LOG"] = "off"
        track = os.path.join(folder, "noise40.opus")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                        "lavfi", "-i", "anoisesrc=d=40:c=white:r=48000:a=0.3", "-ac", "2", "-c:a",
                        "libopus", "-b:a", "128k", track], check=True)
        results = {name: [] for name, _, _ in CONFIGS}
        for run in range(args.runs):
            for name, clients, queue in CONFIGS:
                n = args.clients if clients is None else clients
                cpu, rss, peak = asyncio.run(measure(binary, env, track, n, queue, args.seconds))
                results[name].append((cpu, rss, peak))
                print(f"run {run + 1} {name:13s} CPU {cpu:.3f} %  RSS {rss:.1f} MiB  "
                      f"peak {peak:.1f} MiB", flush=True)
        base = [statistics.median(v[i] for v in results["alone"]) for i in range(3)]
        print(f"medians of {args.runs} runs ({args.clients} idle clients; ratio to alone):")
        for name, _, _ in CONFIGS:
            m = [statistics.median(v[i] for v in results[name]) for i in range(3)]
            print(f"  {name:13s} CPU {m[0]:.3f} % ({m[0] / base[0]:.2f}x)  "
                  f"RSS {m[1]:.1f} MiB ({m[1] / base[1]:.2f}x)  peak {m[2]:.1f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
