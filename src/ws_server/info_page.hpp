// The static information page served on GET /: the commands for a human who opens the port in
// a browser, written from the command table (messages/command_table.hpp); docs/protocol.md is
// the reference. Any thread; never fails.
#pragma once

#include <string>

namespace kavro::ws {

std::string info_page_html();

}  // namespace kavro::ws
