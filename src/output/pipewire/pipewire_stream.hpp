// The PipeWire stream of the output controller: a playback stream of interleaved 32-bit float
// samples at 48000 Hz, stereo, on one sink node, with a connection of its own
// (pipewire_connection.hpp). The graph pulls audio from a real-time callback, once a quantum; the
// writer thread never meets it but through a small lock-free ring (frame_ring.hpp): write() fills
// the ring, the callback empties it into the graph's buffer (silence when it is short) and
// signals an eventfd, on which wait() sleeps, when it made room. Since nothing the ring holds
// has reached the graph yet, rewind() takes back all of it but a guard of one quantum, and a fade
// written after a control follows what the listener heard without a break, within the ring's
// and the graph's few milliseconds.
//
// The stream asks for a node latency of 512/48000 (10.7 ms): the graph's quantum is the least
// any of its nodes asks for, so this sets it at most; the ring holds two such quanta. A quantum
// of 256 would halve what is heard late but leave the writer, which renders 5-ms chunks and is
// woken once a quantum, a 5-ms margin before the graph finds the ring short on a loaded machine;
// with 512 the margin is one quantum of its own, and a control is still heard within about two
// quanta plus the graph's own delay.
//
// Paused, or not yet started, the stream stays in the graph and the callback gives it silence
// without taking from the ring, so a pause holds exactly what was queued. A server that goes
// away, or that ends the stream, fails every call that follows (avail(), write()), so the
// controller loses the device and reopens it; one that stops pulling is found stalled by the
// controller.
//
// Device names: "pipewire" is the server's default sink, "pipewire:NODE" the sink node of that
// name (node.name), as the device list names it.
//
// Threads: opened on any thread, then used by the controller's writer thread alone (see
// pcm_stream.hpp); libpipewire's loop thread and the graph's real-time thread run its callbacks,
// the latter without locking, allocating or logging. Errors come back as OutputError values
// carrying libpipewire's or the server's text, alone (the caller names the device).
#pragma once

#include "output/pcm_stream.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::audio {

// The prefix of every device name of this backend, and the server's default sink.
inline constexpr std::string_view pipewire_device_prefix = "pipewire";

// Opens a playback stream on the named sink and waits until the graph runs it (2 s at most).
std::expected<std::unique_ptr<PcmStream>, OutputError> open_pipewire_stream(
    const std::string& name);

}  // namespace kavro::audio
