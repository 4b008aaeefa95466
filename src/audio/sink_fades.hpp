// The sink's fades and tails on the device's frame timeline: the fade of the gain stage (a
// pause fading out, play fading in, a seek's target fading in after a cut) and the tail of old
// audio that a stop fades out of what the device held. (A seek on a device that takes back what
// it holds crossfades instead: the sink mixes that itself, see sink.cpp.) The sink asks for a
// change; the change starts at the first frame the writer renders after the device dropped what it
// held (the anchor), from the gain reached there.
//
// A plain value: the sink keeps it under its lock, the owner's thread asking for changes and its
// writer thread (kavro-audio) anchoring them, rendering with them and reporting what was heard.
// Nothing here fails, allocates or blocks.
#pragma once

#include "audio/gain_stage.hpp"

#include <cstdint>
#include <optional>

namespace kavro::audio {

struct SinkFades {
    // What a tail fades out: what a stop or clear dropped (a source appended after it starts
    // unfaded).
    enum class Tail { None, Stop };
    // What play() needs of the sink.
    enum class Resume {
        FadeIn,         // anchor a fade-in, with what the device holds rendered again
        TargetFadesIn,  // anchor a fade-in of what comes next; nothing is rendered again
        AtOnce,         // nothing to anchor
    };

    Ramp fade;
    // A fade asked for and not anchored yet.
    bool fade_pending = false;
    // A tail asked for and not anchored yet.
    Tail pending_tail = Tail::None;
    // A tail: frames up to tail_end are the old audio fading out (fade); from there on
    // after_tail is the fade.
    std::optional<std::uint64_t> tail_end;
    // The end of the last tail, until it was heard: rendered to its end is not played out, and
    // the device must neither rest nor pause before.
    std::optional<std::uint64_t> tail_heard_end;
    Ramp after_tail;
    // Paused with a fade: nothing is rendered from pause_end on; until it is heard
    // (pause_fading) the device plays on. pause_faded: play() fades in again.
    std::optional<std::uint64_t> pause_end;
    bool pause_fading = false;
    bool pause_faded = false;
    // Seeked while paused on a device that cannot fade out of what it held (it was dropped):
    // play() fades the target in.
    bool target_fades_in = false;

    // The fade's gain at `frame`.
    float at(std::uint64_t frame) const {
        return tail_end && frame >= *tail_end ? after_tail.at(frame) : fade.at(frame);
    }
    // The fade's gain from `first` to `first + frames`, when it is one and the same (see
    // Ramp::steady_over).
    std::optional<float> steady_over(std::uint64_t first, std::uint64_t frames) const {
        if (!tail_end || first + frames <= *tail_end) {
            return fade.steady_over(first, frames);
        }
        return first >= *tail_end ? after_tail.steady_over(first, frames) : std::nullopt;
    }
    // A tail asked for, being rendered or not heard to its end yet.
    bool tail_on() const { return tail_end || tail_heard_end || pending_tail != Tail::None; }
    // A tail that keeps the device playing: asked for, or rendered and not heard to its end.
    bool holds_device() const { return pending_tail != Tail::None || tail_heard_end.has_value(); }

    // Every frame before `frame` has been heard: a pause's fade-out or a tail heard to its end
    // lets the device pause or rest.
    void heard_to(std::uint64_t frame);
    // The device threw away what it held from `frame` on: a tail not rendered by then is gone.
    void discarded_from(std::uint64_t frame);
    // The writer renders from `frame`: past a tail's end, what follows it has the gain now.
    void rendering_from(std::uint64_t frame);
    // Frames from `frame` on that may be rendered while paused: only the rest of the fade-out
    // (and of a tail).
    std::uint64_t frames_until_pause(std::uint64_t frame) const;
    // Starts the tail and the fade asked for at `frame`, each `length` long at most: a tail
    // keeps as much of its fade as the device held, up to `next_frame`, which it then ends.
    void anchor(std::uint64_t frame, std::uint64_t length, std::uint64_t& next_frame, bool paused);
    // play() after a pause or a seek while paused.
    Resume resume();
    // Everything was dropped (stop, clear): a pause fading out fades with the tail, and a
    // source appended later is not one to fade in again.
    void dropped();
};

}  // namespace kavro::audio
