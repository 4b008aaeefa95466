#include "ws_server/info_page.hpp"

#include "messages/command_table.hpp"

#include <fmt/format.h>

namespace kavro::ws {

std::string info_page_html() {
    std::string page = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>VORLUNE WebSocket Player</title>
</head>
<body>
<h1>VORLUNE WebSocket Player</h1>
<p>Connect to the WebSocket endpoint at <code>/ws</code> to control the player</p>
<p>Send commands as JSON: <code>{"command": "PLAY", "args": {"path": "/path/to/file.mp3", "duration": 0, "is_paused": false}}</code></p>
<h2>Available commands:</h2>
<ul>
)";
    // The texts of the table hold nothing that HTML would read as markup but quotes, which are
    // fine in element content.
    for (const auto& row : commands::table()) {
        if ((row.routes & commands::websocket) == 0)
            continue;
        std::string names = fmt::format("<code>{}</code>", row.name);
        if (!row.other_name.empty())
            names += fmt::format(" or <code>{}</code>", row.other_name);
        page += fmt::format("<li>{} - {}: {}</li>\n", names, row.summary,
                            commands::websocket_arguments(row));
    }
    page += "</ul>\n</body>\n</html>\n";
    return page;
}

}  // namespace kavro::ws
