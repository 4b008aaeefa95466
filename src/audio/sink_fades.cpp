#include "audio/sink_fades.hpp"

#include <algorithm>

namespace kavro::audio {

void SinkFades::heard_to(std::uint64_t frame) {
    if (pause_fading && pause_end && frame >= *pause_end) {
        pause_fading = false;  // faded out and heard: the device may pause now
    }
    if (tail_heard_end && frame >= *tail_heard_end) {
        tail_heard_end.reset();  // faded out and heard: the device may rest or pause now
    }
}

void SinkFades::discarded_from(std::uint64_t frame) {
    if (tail_end && frame < *tail_end) {
        fade = after_tail;  // the tail was thrown away with the rest
        tail_end.reset();
    }
    if (tail_heard_end && frame < *tail_heard_end) {
        tail_heard_end.reset();
    }
}

void SinkFades::rendering_from(std::uint64_t frame) {
    if (tail_end && pending_tail == Tail::None && frame >= *tail_end) {
        fade = after_tail;
        tail_end.reset();
    }
}

std::uint64_t SinkFades::frames_until_pause(std::uint64_t frame) const {
    std::uint64_t end = frame;
    if (pause_end) {
        end = *pause_end;
    } else if (tail_end) {
        end = *tail_end;
    }
    if (pause_end && tail_end) {
        end = std::min(end, *tail_end);
    }
    return end > frame ? end - frame : 0;
}

void SinkFades::anchor(std::uint64_t frame, std::uint64_t length, std::uint64_t& next_frame,
                       bool paused) {
    const bool in_tail = tail_end && frame < *tail_end;
    if (pending_tail != Tail::None) {
        if (!in_tail) {
            // As much of the fade as the device held; nothing of it is kept beyond.
            const std::uint64_t end = frame + std::min(length, next_frame - frame);
            fade.move_to(0.0f, frame, end - frame);
            tail_end = end;
            tail_heard_end = end;
            next_frame = end;
        }
        after_tail = Ramp::steady(1.0f);
        pending_tail = Tail::None;
    }
    if (fade_pending) {
        if (tail_end && frame < *tail_end) {
            // Fading out already: only what follows the tail changes.
            after_tail = paused ? Ramp::steady(0.0f) : Ramp{0.0f, 1.0f, *tail_end, length};
            if (paused) {
                pause_end = *tail_end;
            }
        } else {
            fade.move_to(paused ? 0.0f : 1.0f, frame, length);
            if (paused) {
                pause_end = frame + length;
            }
        }
        fade_pending = false;
    }
}

SinkFades::Resume SinkFades::resume() {
    pause_fading = false;
    pause_end.reset();
    Resume resume = Resume::AtOnce;
    if (pause_faded) {
        resume = Resume::FadeIn;  // from the gain reached
    } else if (target_fades_in) {
        fade = Ramp::steady(0.0f);
        resume = Resume::TargetFadesIn;
    } else if (tail_end || pending_tail != Tail::None) {
        after_tail = Ramp::steady(1.0f);  // a new source after a stop: unfaded
    } else {
        fade = Ramp::steady(1.0f);
    }
    pause_faded = false;
    target_fades_in = false;
    return resume;
}

void SinkFades::dropped() {
    pause_fading = false;
    pause_faded = false;
    target_fades_in = false;
    pause_end.reset();
    fade_pending = false;
}

}  // namespace kavro::audio
