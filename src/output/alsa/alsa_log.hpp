// alsa-lib's own error printing, routed into the player's log at debug level: standard error is
// kept for our log lines alone.
//
// Threads: any; the handler is process-wide and called on whichever thread alsa-lib complains.
#pragma once

namespace kavro::output {

// Idempotent; every entry into alsa-lib that may complain (opening, listing) calls it first.
void route_alsa_errors_to_log();

}  // namespace kavro::output
