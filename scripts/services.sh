#!/usr/bin/env bash
# Starts or stops the real daemons the tests talk to, on loopback only:
# a D-Bus system bus with avahi-daemon restricted to lo, a PulseAudio server
# with null-sink outputs, and an Xvfb display.
#   scripts/services.sh start   writes the environment to $KESTRIMON_SERVICES/env
#   scripts/services.sh stop
set -euo pipefail
dir=${KESTRIMON_SERVICES:-/tmp/kestrimon-services}
cmd=${1:-start}

stop_pidfile() {
    local f=$1
    if [[ -f $f ]]; then
        kill "$(cat "$f")" 2>/dev/null || true
        rm -f "$f"
    fi
}

start_avahi() {
    if ! pgrep -x dbus-daemon >/dev/null; then
        mkdir -p /run/dbus
        rm -f /run/dbus/pid
        dbus-daemon --system --fork
    fi
    if avahi-daemon --check 2>/dev/null; then return; fi
    cat > "$dir/avahi-daemon.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
CONF
    avahi-daemon -f "$dir/avahi-daemon.conf" --no-drop-root --no-chroot -D
    for _ in $(seq 50); do avahi-daemon --check 2>/dev/null && return; sleep 0.1; done
    echo "services: avahi-daemon did not start" >&2
    return 1
}

start_pulse() {
    local pulse=$dir/pulse
    mkdir -p "$pulse"
    if [[ -S $pulse/native ]] && PULSE_SERVER=unix:$pulse/native pactl info >/dev/null 2>&1; then return; fi
    cat > "$dir/pulse.pa" <<CONF
load-module module-native-protocol-unix socket=$pulse/native auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=headphones sink_properties=device.description=Headphones
load-module module-null-sink sink_name=hdmi_out sink_properties=device.description=HDMI-Monitor
set-default-sink speakers
CONF
    HOME=$pulse XDG_RUNTIME_DIR=$pulse pulseaudio -n -F "$dir/pulse.pa" --exit-idle-time=-1 \
        --daemonize=yes --use-pid-file=yes --log-target=file:"$dir/pulse.log"
    for _ in $(seq 50); do
        PULSE_SERVER=unix:$pulse/native pactl info >/dev/null 2>&1 && return
        sleep 0.1
    done
    echo "services: pulseaudio did not start (see $dir/pulse.log)" >&2
    return 1
}

start_xvfb() {
    local display=:${KESTRIMON_DISPLAY:-97}
    if [[ -f $dir/xvfb.pid ]] && kill -0 "$(cat "$dir/xvfb.pid")" 2>/dev/null; then return; fi
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
    echo $! > "$dir/xvfb.pid"
    for _ in $(seq 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
    echo "services: Xvfb did not start" >&2
    return 1
}

case $cmd in
start)
    mkdir -p "$dir"
    start_avahi
    start_pulse
    start_xvfb
    cat > "$dir/env" <<ENV
export KESTRIMON_PULSE_SERVER=unix:$dir/pulse/native
export KESTRIMON_DISPLAY=:${KESTRIMON_DISPLAY:-97}
export KESTRIMON_AVAHI=1
ENV
    ;;
stop)
    stop_pidfile "$dir/xvfb.pid"
    if [[ -S $dir/pulse/native ]]; then
        PULSE_SERVER=unix:$dir/pulse/native pactl exit 2>/dev/null || true
    fi
    avahi-daemon --kill 2>/dev/null || true
    ;;
*)
    echo "usage: scripts/services.sh start|stop" >&2
    exit 2
    ;;
esac
