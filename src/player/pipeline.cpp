#include "player/pipeline.hpp"

#include "ffmpeg_decoder/ffmpeg_decoder.hpp"
#include "io/byte_stream.hpp"
#include "log/log.hpp"
#include "opus_decoder/opus_decoder.hpp"

#include <algorithm>
#include <cctype>

namespace kavro::player {

namespace {

void report_failure(const std::string& message, const EventSender& events) {
    log::player().error("{}", message);
    (void)events.send(event::PlaybackError{message});
}

}  // namespace

Route choose_route(std::string_view path) {
    std::string_view name =
        path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return Route::General;
    std::string_view extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension))
        return Route::General;
    std::string lower(extension);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "opus" ? Route::Opus : Route::General;
}

void handle_playback(const std::string& path, audio::Sink& sink, const EventSender& events,
                     Duration start_offset, bool start_paused) {
    // The previous track ends before the new file is looked at, playable or not.
    sink.clear();
    sink.stop();

    const std::string shown = lossy_utf8(path);
    log::player().info("Opening file for playback: {}", shown);

    if (choose_route(path) == Route::Opus) {
        auto file = io::FileReader::open(path);
        if (!file) {
            return report_failure(
                "Failed to open Opus file " + shown + ": " + file.error().message(), events);
        }
        auto decoder = opus_decoder(std::make_unique<io::FileReader>(std::move(*file)));
        if (!decoder) {
            return report_failure(
                "Failed to decode Opus file " + shown + ": " + decoder.error().to_text(), events);
        }
        return handle_play(path, sink, std::move(*decoder), events, start_offset, start_paused);
    }

    auto file = io::FileReader::open(path);
    if (!file) {
        return report_failure("Failed to open file " + shown + ": " + file.error().message(),
                              events);
    }
    auto source = ffmpeg_decoder::open_ffmpeg_source(std::make_unique<io::FileReader>(std::move(*file)));
    if (!source) {
        return report_failure("Failed to decode file " + shown + ": " + source.error().to_text(),
                              events);
    }
    handle_play(path, sink, std::move(*source), events, start_offset, start_paused);
}

void handle_play(const std::string& path, audio::Sink& sink, std::unique_ptr<audio::Source> source,
                 const EventSender& events, Duration start_offset, bool start_paused) {
    // Read before queuing: the sink owns the source from then on.
    const std::uint32_t sample_rate = source->sample_rate();
    const std::uint16_t channels = source->channels();
    const std::optional<Duration> duration = source->total_duration();

    sink.append(std::move(source));
    if (!start_offset.is_zero()) {
        // The sink is still paused, so the seek lands before the first sample is heard.
        if (auto r = sink.try_seek(start_offset); !r) {
            report_failure("Failed to seek in sink: " + r.error().to_text(), events);
        }
    }
    if (start_paused) {
        sink.pause();
    } else {
        sink.play();
    }
    log::player().info("Playing file: {}", lossy_utf8(path));
    (void)events.send(event::SourceInfoChanged{SourceInfo{path, duration, channels, sample_rate}});
}

}  // namespace kavro::player
