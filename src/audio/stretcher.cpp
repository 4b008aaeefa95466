#include "audio/stretcher.hpp"

#include <SoundTouch.h>

#include <algorithm>
#include <cmath>

namespace kavro::audio {

namespace {

// What finish() can reflect: more than the longest stretch of input SoundTouch holds back
// (about 150 ms at 4x).
constexpr std::uint32_t tail_ms = 250;
// Reflected input goes in in blocks of this many frames, and never more than a second of it:
// enough to push out whatever SoundTouch holds at any speed.
constexpr std::size_t pad_block_frames = 480;
constexpr std::size_t max_pad_blocks = 100;

// The lengths SoundTouch would pick for itself at each speed, set here so that the timing
// is known: longer sequences and seek windows for slow speeds, shorter for fast ones, within
// 40 to 90 ms and 15 to 20 ms over 0.5x to 2x; the overlap of two sequences is 8 ms.
struct Lengths {
    int sequence_ms;
    int seek_ms;
    int overlap_ms;
};

Lengths lengths_for(float speed) {
    const double low = 0.5;
    const double high = 2.0;
    const double x = std::clamp((static_cast<double>(speed) - low) / (high - low), 0.0, 1.0);
    return Lengths{static_cast<int>(std::lround(90.0 - 50.0 * x)),
                   static_cast<int>(std::lround(20.0 - 5.0 * x)), 8};
}

}  // namespace

Stretcher::Stretcher(std::uint32_t rate, std::uint16_t channels)
    : touch_(std::make_unique<soundtouch::SoundTouch>()),
      rate_(rate),
      channels_(channels),
      tail_(static_cast<std::size_t>(rate) * tail_ms / 1000 * channels) {
    touch_->setSampleRate(rate);
    touch_->setChannels(channels);
    restart(1.0f);
}

Stretcher::~Stretcher() = default;

void Stretcher::restart(float speed) {
    touch_->clear();
    const Lengths l = lengths_for(speed);
    touch_->setSetting(SETTING_SEQUENCE_MS, l.sequence_ms);
    touch_->setSetting(SETTING_SEEKWINDOW_MS, l.seek_ms);
    touch_->setSetting(SETTING_OVERLAP_MS, l.overlap_ms);
    touch_->setTempo(speed);
    speed_ = speed;
    frames_in_ = 0;
    frames_out_ = 0;
    owed_ = ~std::uint64_t{0};
    tail_frames_ = 0;
}

StretchTiming Stretcher::timing() const {
    // A sequence and the overlap into the next one follow the input one to one.
    const Lengths l = lengths_for(speed_);
    const double sequence = touch_->getSetting(SETTING_NOMINAL_OUTPUT_SEQUENCE) +
                            l.overlap_ms * static_cast<double>(rate_) / 1000.0;
    const double seek = l.seek_ms * static_cast<double>(rate_) / 1000.0;
    const double drift = (1.0 - speed_) * sequence;
    return StretchTiming{drift / 2.0,
                         static_cast<std::uint64_t>(std::ceil(std::max(0.0, -drift) + seek / 2.0))};
}

void Stretcher::put(std::span<const float> samples) {
    const std::size_t frames = samples.size() / channels_;
    if (frames == 0) {
        return;
    }
    touch_->putSamples(samples.data(), static_cast<unsigned>(frames));
    frames_in_ += frames;
    // Keeps the newest frames at the end of tail_.
    const std::size_t keep = tail_.size();
    const std::size_t incoming = std::min(samples.size(), keep);
    const std::size_t old = std::min(tail_frames_ * channels_, keep - incoming);
    std::copy(tail_.end() - static_cast<std::ptrdiff_t>(old), tail_.end(),
              tail_.end() - static_cast<std::ptrdiff_t>(old + incoming));
    std::copy(samples.end() - static_cast<std::ptrdiff_t>(incoming), samples.end(),
              tail_.end() - static_cast<std::ptrdiff_t>(incoming));
    tail_frames_ = (old + incoming) / channels_;
}

void Stretcher::finish() {
    owed_ = static_cast<std::uint64_t>(std::llround(static_cast<double>(frames_in_) / speed_));
    if (tail_frames_ == 0) {
        return;
    }
    // The input played backwards from its last frame (and forwards again, should SoundTouch ask
    // for more than was kept): it goes on from there without a step, and is cut off anyway.
    const float* tail = tail_.data() + tail_.size() - tail_frames_ * channels_;
    std::vector<float> pad(pad_block_frames * channels_);
    std::size_t step = 0;
    for (std::size_t block = 0; block < max_pad_blocks && frames_out_ + ready() < owed_; ++block) {
        for (std::size_t f = 0; f < pad_block_frames; ++f, ++step) {
            const std::size_t round = step / tail_frames_;
            const std::size_t within = step % tail_frames_;
            const std::size_t from = round % 2 == 0 ? tail_frames_ - 1 - within : within;
            std::copy_n(tail + from * channels_, channels_, pad.data() + f * channels_);
        }
        touch_->putSamples(pad.data(), static_cast<unsigned>(pad_block_frames));
    }
}

std::size_t Stretcher::ready() const {
    const std::uint64_t available = touch_->numSamples();
    return static_cast<std::size_t>(std::min(available, owed_ - frames_out_));
}

std::size_t Stretcher::receive(std::span<float> out) {
    const std::size_t frames = std::min(out.size() / channels_, ready());
    if (frames == 0) {
        return 0;
    }
    const unsigned got = touch_->receiveSamples(out.data(), static_cast<unsigned>(frames));
    frames_out_ += got;
    return static_cast<std::size_t>(got) * channels_;
}

}  // namespace kavro::audio
