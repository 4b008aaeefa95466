/*
 * init() settles the path before the first produce(): a Resampler is kept only when rate or
 * channel count differs, and its presence is what produce() tests. On that path blocks go from the
 * source through in_block_ into the caller's buffer until source_ended_ is set, then the filter is
 * drained. reset() makes reading start again.
 */
#include "audio/format_converter.hpp"

#include "log/log.hpp"

#include <algorithm>

namespace kavro::audio {

bool FormatConverter::init() {
    const auto rate = source_.sample_rate();
    const auto channels = source_.channels();
    if (rate == 0 || channels == 0) {
        log::player().error("Cannot play a source of {} Hz with {} channels", rate, channels);
        return false;
    }
    if (rate == device_.sample_rate && channels == device_.channels) {
        return true;
    }
    auto created = Resampler::create(rate, channels, device_.sample_rate, device_.channels);
    if (!created) {
        log::player().error("Cannot convert {} Hz with {} channels to the output format: {}", rate,
                            channels, created.error().to_text());
        return false;
    }
    resampler_ = std::move(*created);
    // At 44100 Hz stereo this is 441 frames, 882 samples.
    in_block_.resize(static_cast<std::size_t>(rate / 100) * channels);  // 10 ms
    return true;
}

std::size_t FormatConverter::produce(std::span<float> out) {
    const std::size_t out_channels = device_.channels;
    out = out.first(out.size() - out.size() % out_channels);
    if (!resampler_) {
        std::size_t got = std::min(source_.read(out), out.size());
        return got - got % out_channels;
    }
    const std::size_t in_channels = source_.channels();
    std::size_t done = 0;
    while (done < out.size()) {
        std::span<float> dst = out.subspan(done);
        const std::size_t dst_frames = dst.size() / out_channels;
        if (!source_ended_) {
            // Each pass starts again from the full block: if 441 frames could yield too much, 220,
            // 110 and so on are tried, down to one.
            std::size_t in_frames = in_block_.size() / in_channels;
            // Never hand the library more than fits: it would buffer the excess and grow.
            while (in_frames > 1 && resampler_->max_output_frames(in_frames) > dst_frames) {
                in_frames /= 2;
            }
            if (resampler_->max_output_frames(in_frames) > dst_frames) {
                break;  // the rest next time
            }
            std::span<float> in = std::span(in_block_).first(in_frames * in_channels);
            std::size_t got = std::min(source_.read(in), in.size());
            got -= got % in_channels;
            if (got > 0) {
                auto produced = resampler_->convert(in.first(got), dst);
                if (!produced) {
                    // What was converted before the failure is still returned.
                    break;
                }
                done += *produced * out_channels;
                continue;
            }
            // Less than one whole frame counts as the end; from here on only flush() is called,
            // until reset().
            source_ended_ = true;
        }
        // The filter's delay: what it still holds once the source has ended.
        auto produced = resampler_->flush(dst);
        if (!produced || *produced == 0) {
            break;
        }
        done += *produced * out_channels;
    }
    return done;
}

void FormatConverter::reset() {
    // Left set, this would keep produce() flushing and never reading the source after a seek.
    source_ended_ = false;
    if (resampler_ && !resampler_->reset()) {
        log::player().error("Cannot reset the sample rate converter after a seek");
    }
}

}  // namespace kavro::audio
