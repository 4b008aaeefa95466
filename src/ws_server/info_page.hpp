// The static information page served on GET /. It describes the commands loosely for a human
// who opens the port in a browser; the request protocol itself is defined by request.hpp.
#pragma once

#include <string_view>

namespace kavro::ws {

inline constexpr std::string_view info_page_html = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>VORLUNE WebSocket Player</title>
</head>
<body>
<h1>VORLUNE WebSocket Player</h1>
<p>Connect to the WebSocket endpoint at <code>/ws</code> to control the player</p>
<p>Send commands as JSON: <code>{"command": "PLAY", "args": "/path/to/file.mp3"}</code></p>
<h2>Available commands:</h2>
<ul>
<li><code>PLAY</code> - String argument with file path</li>
<li><code>PAUSE</code> - No arguments</li>
<li><code>RESUME</code> - No arguments</li>
<li><code>STOP</code> - No arguments</li>
<li><code>VOLUME</code> - Float argument for volume level</li>
<li><code>SEEK</code> - Float argument for position in seconds</li>
<li><code>STATUS</code> - No arguments</li>
<li><code>POSITION</code> - No arguments</li>
<li><code>EXIT</code> or <code>QUIT</code> - No arguments</li>
</ul>
</body>
</html>
)";

}  // namespace kavro::ws
