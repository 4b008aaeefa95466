// Turns one play command into sound: empties the sink, opens the file, picks the decoder by the
// path's extension, queues the source, applies the start offset and the paused flag, and
// announces the source (or the failure). Runs on the player thread; every outcome is reported
// through the log and the event channel, so nothing is returned.
#pragma once

#include "audio/sink.hpp"
#include "audio/source.hpp"
#include "messages/event_channel.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kavro::player {

enum class Route { Opus, General };

// "opus" (any case) as the extension of the last path component takes the Opus route; no
// extension, a leading-dot-only name or a non-UTF-8 extension take the general one.
Route choose_route(std::string_view path);

void handle_playback(const std::string& path, audio::Sink& sink, const EventSender& events,
                     Duration start_offset, bool start_paused);

// Queues an opened source; the same for both decoders.
void handle_play(const std::string& path, audio::Sink& sink, std::unique_ptr<audio::Source> source,
                 const EventSender& events, Duration start_offset, bool start_paused);

}  // namespace kavro::player
