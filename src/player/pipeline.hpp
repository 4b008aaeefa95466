// From a path to a decoded source: the decoders, one row each, chosen by the path's extension.
// Any thread; failures come back as the text the player reports.
#pragma once

#include "player/loader.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace kavro::player {

enum class Route { Opus, General };

// "opus" (any case) as the extension of the last path component takes the Opus route; no
// extension, a leading-dot-only name or a non-UTF-8 extension take the general one.
Route choose_route(std::string_view path);

// Opens the file with the decoder its path chooses. The error is the text a failed PLAY
// reports ("Failed to open file PATH: ..." and the like). Waits as long as the input does, or
// until `cancel` is raised, so it runs on a loader thread.
Loader::Opened open_track(const std::string& path, std::shared_ptr<io::CancelFlag> cancel);

}  // namespace kavro::player
