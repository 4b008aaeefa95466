#!/usr/bin/env bash
# Installs everything the build, the player and the tests need on a bare Debian 12.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential dpkg-dev cmake pkg-config git clang-format clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libicu-dev
  libasound2-dev alsa-utils libasound2-plugins
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libopus-dev libogg-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  pulseaudio pulseaudio-utils
  python3 python3-websockets python3-numpy
  ffmpeg sox
)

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
