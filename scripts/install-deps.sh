#!/usr/bin/env bash
# Installs what the build needs on a bare Debian 12 (debootstrap --variant=minbase is enough):
#
#   scripts/install-deps.sh          everything the test command uses: the build, the tests,
#                                    the fuzzing, the Debian package and its checks
#   scripts/install-deps.sh player   only what building and running the player takes (run.sh)
#
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# Building the player and playing through ALSA, PulseAudio or PipeWire; SoundTouch stretches the
# speed.
player=(
  build-essential cmake pkg-config
  libboost1.81-dev libicu-dev
  libasound2-dev libasound2-plugins libpulse-dev libpipewire-0.3-dev libsoundtouch-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libopus-dev libogg-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
)
# The test command on top: unit tests and benchmarks (Google Test, Google Benchmark), fuzzing
# (clang), the private test audio device (PulseAudio, pactl/pacat/parec, aplay; for its --pipewire
# mode PipeWire, its session manager, pipewire-pulse and a session bus, but never pipewire-alsa,
# which would take over the machine's ALSA default), the fixtures (ffmpeg, sox), the end-to-end
# tests and the example host (Python), and the Debian package:
# dpkg-buildflags and dpkg-shlibdeps (dpkg-dev), `file`, which CPack runs to find the binaries
# whose libraries become Depends, help2man for the manual page, lintian to check the result.
tests=(
  dpkg-dev file help2man lintian git clang-format clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  alsa-utils pulseaudio pulseaudio-utils
  pipewire pipewire-bin pipewire-pulse wireplumber dbus
  python3 python3-websockets python3-numpy
  ffmpeg sox
)

case "${1:-all}" in
  player) packages=("${player[@]}") ;;
  all) packages=("${player[@]}" "${tests[@]}") ;;
  *)
    echo "usage: $0 [player]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
