#!/usr/bin/env bash
# A real-time audio device for machines without a sound card: a private PulseAudio daemon with a
# null sink (paced by the daemon's clock) behind an ALSA configuration whose default PCM is a
# `file` plugin, so the capture file holds exactly the samples a program wrote.
#
#   test-audio-device.sh start DIR   starts the daemon, writes DIR/env (lines to source)
#   test-audio-device.sh stop DIR    stops the daemon started for DIR, by its pid
#
# DIR/env sets ALSA_CONFIG_PATH to DIR/asound.conf (capture file DIR/capture.raw) and
# KAVRO_TEST_PULSE_SERVER, from which tests write configurations with capture files of their own.
# KAVRO_TEST_SINK_FORMAT (a PulseAudio sample format, e.g. float32le) sets the null sink's
# format; by default the daemon's own (16-bit), whose quantisation sets a floor near -100 dBFS.
set -euo pipefail

cmd=${1:?usage: test-audio-device.sh start|stop DIR}
dir=${2:?usage: test-audio-device.sh start|stop DIR}

write_alsa_conf() {  # write_alsa_conf CONF CAPTURE SERVER
    cat >"$1" <<CONF
pcm.!default { type file  slave.pcm "sink"  file "$2"  format "raw" }
pcm.sink { type pulse  server "$3" }
ctl.!default { type pulse  server "$3" }
CONF
}

case "$cmd" in
start)
    mkdir -p "$dir/runtime" "$dir/home"
    dir=$(cd "$dir" && pwd)
    socket="$dir/pulse.sock"
    server="unix:$socket"
    sink_format=${KAVRO_TEST_SINK_FORMAT:+format=$KAVRO_TEST_SINK_FORMAT}
    export HOME="$dir/home" PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/runtime"
    # Without norewinds=1 a client with small buffers underruns and plays at 0.5-0.7x.
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --realtime=no \
        --high-priority=no --use-pid-file=no --log-target=file:"$dir/pulse.log" \
        --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
        --load="module-null-sink sink_name=kavro_test rate=48000 channels=2 norewinds=1 $sink_format" \
        </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/pulse.pid"
    ok=0
    for _ in $(seq 1 100); do
        if PULSE_SERVER="$server" pactl info >/dev/null 2>&1; then ok=1; break; fi
        sleep 0.1
    done
    if [ "$ok" != 1 ]; then
        echo "test audio device: pulseaudio did not come up; its log:" >&2
        cat "$dir/pulse.log" >&2 || true
        exit 1
    fi
    PULSE_SERVER="$server" pactl set-default-sink kavro_test >/dev/null 2>&1 || true
    # A silent low-latency stream keeps the null sink rendering in small steps; without it the
    # first stream can start up to 2 s late.
    PULSE_SERVER="$server" pacat --playback --device=kavro_test --latency-msec=20 --raw \
        --format=s16le --rate=48000 --channels=2 /dev/zero </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/keeper.pid"
    write_alsa_conf "$dir/asound.conf" "$dir/capture.raw" "$server"
    {
        echo "export ALSA_CONFIG_PATH='$dir/asound.conf'"
        echo "export KAVRO_TEST_PULSE_SERVER='$server'"
    } >"$dir/env"
    ;;
stop)
    for f in keeper.pid pulse.pid; do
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
    echo "usage: test-audio-device.sh start|stop DIR" >&2
    exit 2
    ;;
esac
