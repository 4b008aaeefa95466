// Waits that unit tests and benchmarks need of a sink, beside its own API: they drive a
// hand-advanced device and must know that the decode threads have caught up before they render.
// The player never calls them; they block the calling thread (boundedly), which the player's
// thread must never be.
#pragma once

#include "audio/sink.hpp"
#include "audio/source.hpp"
#include "messages/duration.hpp"

#include <chrono>
#include <expected>

namespace kavro::audio {

struct SinkTestAccess {
    // Seeks the playing source on its decode thread and returns its result; success at once
    // when nothing is queued. On success the position becomes the target, and the device drops
    // the old audio and plays from the target.
    static std::expected<void, SeekError> seek_and_wait(Sink& sink, Duration position);
    // Waits until every queued source has decoded as far ahead as its buffer allows, or to its
    // end.
    static bool wait_decoded(const Sink& sink, std::chrono::milliseconds timeout);
};

}  // namespace kavro::audio
