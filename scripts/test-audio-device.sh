#!/usr/bin/env bash
# A real-time audio device for machines without a sound card: a null sink paced by a sound
# server's clock, behind an ALSA configuration whose default PCM is a `file` plugin, so the
# capture file holds exactly the samples a program wrote. The server is a private PulseAudio
# daemon, or with --pipewire a private PipeWire stack (pipewire, wireplumber and pipewire-pulse on
# a session bus of their own, with their packaged configuration), which serves the same protocol
# on a socket of its own and native PipeWire clients too.
#
#   test-audio-device.sh start DIR [--pipewire]   starts the servers, writes DIR/env (to source)
#   test-audio-device.sh stop DIR                 stops what was started for DIR, by its pids
#
# DIR/env sets ALSA_CONFIG_PATH to DIR/asound.conf (capture file DIR/capture.raw),
# KAVRO_TEST_PULSE_SERVER, from which tests write configurations with capture files of their own,
# and KAVRO_TEST_DEVICE_KIND (pulseaudio or pipewire); with --pipewire also PIPEWIRE_RUNTIME_DIR,
# where native PipeWire clients find the server.
# KAVRO_TEST_SINK_FORMAT (a PulseAudio sample format, e.g. float32le) sets the null sink's
# format; by default PulseAudio's own (16-bit), whose quantisation sets a floor near -100 dBFS,
# and float32le on PipeWire.
set -euo pipefail

usage="usage: test-audio-device.sh start DIR [--pipewire] | stop DIR"
cmd=${1:?$usage}
dir=${2:?$usage}
kind=pulseaudio
case "${3:-}" in
    "") ;;
    --pipewire) kind=pipewire ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
sink=kavro_test
# Stopped in this order: the clients first, then each server before what it runs on.
pid_files=(keeper.pid pulse.pid pipewire-pulse.pid wireplumber.pid pipewire.pid dbus.pid)

write_alsa_conf() {  # write_alsa_conf CONF CAPTURE SERVER
    cat >"$1" <<CONF
pcm.!default { type file  slave.pcm "sink"  file "$2"  format "raw" }
pcm.sink { type pulse  server "$3" }
ctl.!default { type pulse  server "$3" }
CONF
}

# wait_for WHAT LOG PIDFILE COMMAND...: runs COMMAND every 0.1 s until it succeeds, for 10 s at
# most; fails with the server's log when it does not, or when the server has exited.
wait_for() {
    local what=$1 log=$2 pid
    pid=$(cat "$dir/$3")
    shift 3
    for _ in $(seq 1 100); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "test audio device: $what did not come up; its log:" >&2
    cat "$log" >&2 || true
    return 1
}

start_pulseaudio() {
    socket="$dir/pulse.sock"
    server="unix:$socket"
    local sink_format=${KAVRO_TEST_SINK_FORMAT:+format=$KAVRO_TEST_SINK_FORMAT}
    export HOME="$dir/home" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/runtime"
    # Without norewinds=1 a client with small buffers underruns and plays at 0.5-0.7x.
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --realtime=no \
        --high-priority=no --use-pid-file=no --log-target=file:"$dir/pulse.log" \
        --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
        --load="module-null-sink sink_name=$sink rate=48000 channels=2 norewinds=1 $sink_format" \
        </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/pulse.pid"
    wait_for pulseaudio "$dir/pulse.log" pulse.pid env PULSE_SERVER="$server" pactl info
    PULSE_SERVER="$server" pactl set-default-sink "$sink" >/dev/null 2>&1 || true
    # A silent low-latency stream keeps the null sink rendering in small steps; without it the
    # first stream can start up to 2 s late.
    PULSE_SERVER="$server" pacat --playback --device="$sink" --latency-msec=20 --raw \
        --format=s16le --rate=48000 --channels=2 /dev/zero </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/keeper.pid"
}

# spawn NAME COMMAND...: starts COMMAND in the background, its output in DIR/NAME.log.
spawn() {
    local name=$1
    shift
    "$@" </dev/null >"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
}

default_sink_is_ours() {
    pactl -s "$server" set-default-sink "$sink" && pactl -s "$server" info | grep -qx "Default Sink: $sink"
}

start_pipewire() {
    local runtime="$dir/runtime"
    socket="$runtime/pulse/native"
    server="unix:$socket"
    chmod 700 "$runtime"
    # Nothing of the caller's session: the servers find one another through these alone.
    while read -r var; do unset "$var"; done < <(env | sed -n 's/^\(PULSE_[^=]*\|PIPEWIRE_[^=]*\|DBUS_[^=]*\|XDG_[^=]*\)=.*/\1/p')
    export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_STATE_HOME="$dir/home/.state"
    export XDG_RUNTIME_DIR="$runtime" PIPEWIRE_RUNTIME_DIR="$runtime"
    # Outside the runtime folder: a D-Bus client that is given XDG_RUNTIME_DIR alone (the tests'
    # own sound servers) would take $XDG_RUNTIME_DIR/bus for its session bus.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    spawn dbus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
    wait_for dbus-daemon "$dir/dbus.log" dbus.pid test -S "$dir/bus"
    spawn pipewire pipewire
    wait_for pipewire "$dir/pipewire.log" pipewire.pid test -S "$runtime/pipewire-0"
    spawn wireplumber wireplumber
    spawn pipewire-pulse pipewire-pulse
    wait_for pipewire-pulse "$dir/pipewire-pulse.log" pipewire-pulse.pid pactl -s "$server" info
    pactl -s "$server" load-module module-null-sink sink_name="$sink" \
        format="${KAVRO_TEST_SINK_FORMAT:-float32le}" rate=48000 channels=2 >/dev/null
    # The session manager may set its own default first, once it has seen the sink.
    wait_for "the null sink as the default" "$dir/wireplumber.log" wireplumber.pid default_sink_is_ours
}

case "$cmd" in
start)
    mkdir -p "$dir/runtime" "$dir/home"
    dir=$(cd "$dir" && pwd)
    "start_$kind"
    write_alsa_conf "$dir/asound.conf" "$dir/capture.raw" "$server"
    {
        echo "export ALSA_CONFIG_PATH='$dir/asound.conf'"
        echo "export KAVRO_TEST_PULSE_SERVER='$server'"
        echo "export KAVRO_TEST_DEVICE_KIND=$kind"
        # Not XDG_RUNTIME_DIR: libpulse and D-Bus clients would find pipewire-pulse and the
        # session bus there unasked, and tests that expect no sound server would find one.
        if [ "$kind" = pipewire ]; then
            echo "export PIPEWIRE_RUNTIME_DIR='$dir/runtime'"
        fi
    } >"$dir/env"
    ;;
stop)
    for f in "${pid_files[@]}"; do
        if [ -f "$dir/$f" ]; then
            pid=$(cat "$dir/$f")
            kill "$pid" 2>/dev/null || true
            for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -9 "$pid" 2>/dev/null || true
            rm -f "$dir/$f"
        fi
    done
    ;;
*)
    echo "$usage" >&2
    exit 2
    ;;
esac
