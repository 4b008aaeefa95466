// The PipeWire stream of the output controller: a playback stream of interleaved 32-bit float
// samples at 48000 Hz, stereo, on one sink node, with a connection of its own
// (pipewire_connection.hpp). The graph pulls audio from a real-time callback, once a quantum; the
// writer thread never meets it but through a lock-free ring (frame_ring.hpp): play() fills the
// ring, the callback empties it into the graph's buffer (silence when it is short) and signals an
// eventfd, on which wait_for_room() sleeps, once half the ring is free, so that the writer refills
// it in one go every few cycles. Since nothing the ring holds has reached the graph yet,
// take_back() takes back all of it, but for the next cycle's frames when that cycle is too close
// for the writer to write again first: a fade written after a control follows what the listener
// heard without a break, within a quantum.
//
// The stream asks for a node latency of 2048/48000 (42.7 ms), the most the graph allows by
// default: what the process pays for the graph is mostly a fixed cost per cycle (waking the
// callback, handing the buffer on), so the largest quantum costs least. The graph runs at the
// least any of its nodes asks, so this is only an upper bound (another client asking 5 ms has
// it run at 5 ms), and a control's latency follows the quantum in use, not the ring's size.
//
// Paused, the stream leaves the graph (pw_stream_set_active), holding exactly what was queued,
// and comes back on resume; cancelled (stopped, or emptied for new audio) it leaves it once it has
// not played again for a while, and comes back when it next plays; it starts out of it.
// Out of the graph nothing of it wakes, and the sink may suspend. What is written meanwhile waits
// in the ring, so coming back loses none of it. A server that goes away, or that ends the
// stream, fails every call that follows (room(), play()), so the controller loses the device
// and reopens it; one that stops pulling is found stalled by the controller.
//
// Device names: "pipewire" is the server's default sink, "pipewire:NODE" the sink node of that
// name (node.name), as the device list names it.
//
// Threads: opened by the player thread at start, a move's opening thread or the writer thread
// reopening a lost device, then used by the controller's writer thread alone (see
// pcm_stream.hpp); libpipewire's loop thread (kavro-pipewire) runs its state and timer
// callbacks, and the graph's real-time thread its process callback (graph_feed.hpp), without
// locking, allocating or logging. Opening fails with an OutputError carrying libpipewire's or the
// server's text, alone (the caller names the device); the stream's failures are StreamError
// values, all of them lost, whose code picks that text.
#pragma once

#include "output/pcm_stream.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kavro::output {

// The prefix of every device name of this backend, and the server's default sink.
inline constexpr std::string_view pipewire_device_prefix = "pipewire";

// Opens a playback stream on the named sink and waits until the graph runs it (2 s at most).
std::expected<std::unique_ptr<PcmStream>, OutputError> open_pipewire_stream(
    const std::string& name);

}  // namespace kavro::output
