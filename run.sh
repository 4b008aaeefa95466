#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (toolchain and libraries), builds, and starts the player with
# its console: type PLAY <file>, PAUSE, RESUME, STOP, SEEK <s>, VOLUME <x>, STATUS, POSITION, QUIT.
set -euo pipefail
cd "$(dirname "$0")"
scripts/build.sh
exec build/src/vorlune-kavro --cli "$@"
