#include "audio/sink_entry.hpp"

#include <algorithm>

namespace kavro::audio {

void SinkEntry::add_gap(std::uint64_t at, std::uint64_t length) {
    if (gap_count > 0 && gaps[gap_count - 1].at + gaps[gap_count - 1].length == at) {
        gaps[gap_count - 1].length += length;
    } else if (gap_count < gaps.size()) {
        gaps[gap_count++] = Gap{at, length};
    } else {
        // Out of slots (a source that trickles in): this gap counts from the start, so the
        // position lags behind by its length until the gaps before it have been heard.
        device_start += length;
    }
}

void SinkEntry::fold_heard_gaps(std::uint64_t heard_frame) {
    std::size_t folded = 0;
    while (folded < gap_count && heard_frame >= gaps[folded].at + gaps[folded].length) {
        device_start += gaps[folded].length;
        ++folded;
    }
    std::copy(gaps.begin() + static_cast<std::ptrdiff_t>(folded),
              gaps.begin() + static_cast<std::ptrdiff_t>(gap_count), gaps.begin());
    gap_count -= folded;
}

std::uint64_t SinkEntry::heard_of(std::uint64_t heard_frame) const {
    if (!started || heard_frame <= device_start)
        return 0;
    std::uint64_t skipped = 0;
    for (std::size_t i = 0; i < gap_count && heard_frame > gaps[i].at; ++i)
        skipped += std::min(heard_frame, gaps[i].at + gaps[i].length) - gaps[i].at;
    return std::min(heard_frame - device_start - skipped, frames);
}

std::uint64_t SinkEntry::playable() const {
    if (gap_count == 0)
        return frames;
    return std::min(frames, gaps[0].at > device_start ? gaps[0].at - device_start : 0);
}

void SinkEntry::forget_rendered() {
    started = false;
    frames = 0;
    ended = false;
    gap_count = 0;
}

}  // namespace kavro::audio
