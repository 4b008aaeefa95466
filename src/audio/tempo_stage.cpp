/*
 * Pulls input only as output is asked for: produce() either hands the caller's buffer straight to
 * the converter or feeds blocks to the stretcher until enough output is ready. The flags carry an
 * ending across calls: the stretcher is told once that no more input comes, and later calls drain
 * what it still holds. Both ways of changing speed reset that state through start().
 */
#include "audio/tempo_stage.hpp"

#include <algorithm>
#include <cmath>

namespace kavro::audio {

namespace {

// Input goes to the stretcher in blocks of up to this much audio.
constexpr std::size_t in_block_ms = 50;

}  // namespace

void TempoStage::start(float speed) {
    speed_ = speed;
    consumed_ = 0;
    finishing_ = false;
    finished_ = false;
    segment_ended_ = false;
    if (speed == 1.0f) {
        return;
    }
    if (!stretcher_) {
        stretcher_.emplace(device_.sample_rate, device_.channels);
        in_block_.resize(device_.sample_rate * in_block_ms / 1000 * device_.channels);
    }
    stretcher_->restart(speed);
}

void TempoStage::restart(float speed) {
    // Cleared here and not in start(), so continue_at() after the input has run out still finds it
    // ended.
    input_ended_ = false;
    start(speed);
}

void TempoStage::end_segment() {
    finishing_ = true;
}

void TempoStage::continue_at(float speed) {
    start(speed);
}

std::size_t TempoStage::produce(std::span<float> out) {
    const std::size_t channels = device_.channels;
    if (speed_ == 1.0f) {
        if (finishing_ || input_ended_) {
            // Nothing is held back at 1.0, so a requested segment end takes effect at once.
            segment_ended_ = finishing_;
            return 0;
        }
        const std::size_t got = input_.produce(out);
        consumed_ += got / channels;
        input_ended_ = got == 0;
        return got;
    }
    const std::size_t wanted = out.size() / channels;
    while (!finished_ && stretcher_->ready() < wanted) {
        if (finishing_ || input_ended_) {
            stretcher_->finish();
            finished_ = true;
            break;
        }
        // About as much input as the output asks for (at least 10 ms, which a resampling
        // converter always has room for); the stretcher buffers the difference.
        const auto frames = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::ceil(static_cast<double>(wanted) * speed_)),
            device_.sample_rate / 100, in_block_.size() / channels);
        // At 48 kHz, 1024 wanted frames ask for 1536 at 1.5x; at 0.25x the 256 rise to 480, and at
        // 4x the 4096 drop to 2400.
        const std::size_t got = input_.produce(std::span(in_block_).first(frames * channels));
        if (got == 0) {
            input_ended_ = true;
            continue;
        }
        stretcher_->put(std::span(in_block_).first(got));
        consumed_ += got / channels;
    }
    const std::size_t produced = stretcher_->receive(out);
    if (produced == 0 && finishing_) {
        segment_ended_ = true;
    }
    return produced;
}

StretchTiming TempoStage::timing() const {
    return speed_ == 1.0f ? StretchTiming{} : stretcher_->timing();
}

}  // namespace kavro::audio
