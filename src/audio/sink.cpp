// The sink's construction and end, the queue's lookups that both threads use, and Sink's public
// API, each call forwarded to its implementation (sink_impl.hpp, which says which file holds
// which job). Construction and the end run on the owning thread; the lookups on either, with the
// lock held.
#include "audio/sink.hpp"

#include "audio/sink_impl.hpp"
#include "audio/sink_test_access.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace kavro::audio {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Sink::Impl::Impl(output::OutputDevice& device, SinkOptions options)
    : format_(device.format()),
      options_(options),
      device_(device),
      wake_(std::make_shared<WakeTarget>(&device)),
      threads_(std::make_shared<DecodeThreads>()),
      fade_frames_(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(options.fade.count()) * format_.sample_rate / 1000,
          format_.buffer_frames)),
      history_(format_.buffer_frames, format_.channels),
      gains_(history_.capacity(), 1.0f),
      switch_(fade_frames_, format_.channels, format_.sample_rate),
      crossfade_old_(fade_frames_ * format_.channels, 0.0f) {}

Sink::Impl::~Impl() {
    // The writer has stopped; decode threads still running find nobody to wake.
    wake_->detach();
    std::list<SinkEntry> entries;
    {
        Lock lock(mutex_);
        entries.swap(entries_);
    }
    entries.clear();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(end_by_ - Clock::now(), Clock::duration::zero()));
    if (!threads_->wait_all(std::min(options_.decoder_exit_timeout, left))) {
        log::player().warn("A decoder is still inside its source; leaving it behind");
    }
}

// The playing source: the first one not yet heard to its end.
SinkEntry* Sink::Impl::current_locked(const Lock& lock) {
    return first_locked(lock, [](const SinkEntry& e) { return !e.finished; });
}

// The source whose samples are being rendered: the first one not rendered to its end.
SinkEntry* Sink::Impl::current_writing_locked(const Lock& lock) {
    return first_locked(lock, [](const SinkEntry& e) { return !e.ended; });
}

std::expected<std::unique_ptr<Sink>, output::OutputError> Sink::create(output::OutputDevice& device,
                                                                       SinkOptions options) {
    auto impl = std::make_unique<Impl>(device, options);
    if (auto started = device.start(*impl); !started) {
        return std::unexpected(started.error());
    }
    impl->device_started_ = true;
    return std::make_unique<Sink>(Key{}, std::move(impl));
}

Sink::Sink(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sink::~Sink() {
    close(Clock::time_point::max());
}

void Sink::close(Clock::time_point deadline) {
    if (!impl_) {
        return;
    }
    // Decode threads may outlive the sink, and the device does not outlive the sink's owner:
    // from here on their wakes go nowhere, whether the impl is destroyed or left behind.
    impl_->wake_->detach();
    // The writer thread ends first; then the sources are let go.
    if (impl_->device_started_ && !impl_->device_.stop_by(deadline)) {
        // A writer left behind in the device renders from us again once the device lets it go:
        // its renderer stays alive (a stuck device at exit is the one case, so this is bounded).
        (void)impl_.release();
        return;
    }
    impl_->end_by_ = deadline;
    impl_.reset();
}

void Sink::append(std::unique_ptr<Source> source, Duration start, std::uint64_t id, float gain) {
    if (source) {
        impl_->append(std::move(source), start, id, gain);
    }
}
void Sink::set_gain(std::uint64_t id, float gain) {
    impl_->set_gain(id, gain);
}
void Sink::drop_queued() {
    impl_->drop_queued();
}
bool Sink::seek(Duration position) {
    return impl_->seek(position);
}
std::optional<SeekAnswer> Sink::take_seek_answer() {
    return impl_->take_seek_answer();
}
Heard Sink::heard() const {
    return impl_->heard();
}
void Sink::clear() {
    impl_->clear();
}
void Sink::stop() {
    impl_->stop();
}
void Sink::pause() {
    impl_->pause();
}
void Sink::play() {
    impl_->play();
}
bool Sink::is_paused() const {
    return impl_->is_paused();
}
void Sink::set_volume(float volume) {
    impl_->set_volume(volume);
}
float Sink::volume() const {
    return impl_->volume();
}
float Sink::speed() const {
    return impl_->speed();
}
void Sink::set_speed(float speed) {
    impl_->set_speed(speed);
}
std::size_t Sink::len() const {
    return impl_->len();
}
Duration Sink::position() const {
    return impl_->position();
}
std::expected<void, SeekError> SinkTestAccess::seek_and_wait(Sink& sink, Duration position) {
    return sink.impl_->try_seek(position);
}
bool SinkTestAccess::wait_decoded(const Sink& sink, std::chrono::milliseconds timeout) {
    return sink.impl_->wait_decoded(timeout);
}

}  // namespace kavro::audio
