#!/usr/bin/env bash
# Starts or stops the real daemons the tests talk to, on loopback only:
# a D-Bus system bus with avahi-daemon restricted to lo, a PulseAudio server
# with null-sink outputs, a private PipeWire (pipewire, wireplumber and
# pipewire-pulse, with its own runtime folder and session bus) with the same
# null-sink outputs, and an Xvfb display.
#   scripts/services.sh start   writes the environment to $KESTRIMON_SERVICES/env
#   scripts/services.sh stop
#   scripts/services.sh pipewire-start|pipewire-stop
#                               only the PipeWire daemons, as a desktop restarts
#                               them; a test runs its own instance by pointing
#                               KESTRIMON_SERVICES at a folder of its own
#   scripts/services.sh logs    whether each daemon still runs, and the end of
#                               its log, for a test run that failed
# Starting is idempotent: a daemon that already answers is left alone. Every
# daemon that fails to start says so in one line naming its log.
set -euo pipefail
dir=${KESTRIMON_SERVICES:-/tmp/kestrimon-services}
cmd=${1:-start}
system_bus=/run/dbus/system_bus_socket
# The display number; ":93" and "93" both do.
display_number=${KESTRIMON_DISPLAY:-97}
display_number=${display_number#:}

say() { echo "services: $*" >&2; }

stop_pidfile() {
    local f=$1
    if [[ -f $f ]]; then
        kill "$(cat "$f")" 2>/dev/null || true
        rm -f "$f"
    fi
}

# Whether a process from a pid file is still running.
running() { [[ -f $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null; }

system_bus_answers() {
    [[ -S $system_bus ]] && dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetId >/dev/null 2>&1
}

start_avahi() {
    # A session bus is no system bus: only the system bus socket counts.
    if ! system_bus_answers; then
        mkdir -p /run/dbus
        rm -f /run/dbus/pid "$system_bus"
        if ! dbus-daemon --system --fork 2>"$dir/dbus-system.log"; then
            say "the D-Bus system bus did not start (see $dir/dbus-system.log)"
            return 1
        fi
        for _ in $(seq 50); do system_bus_answers && break; sleep 0.1; done
        if ! system_bus_answers; then
            say "the D-Bus system bus does not answer on $system_bus (see $dir/dbus-system.log)"
            return 1
        fi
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
    if ! avahi-daemon -f "$dir/avahi-daemon.conf" --no-drop-root --no-chroot -D 2>"$dir/avahi.log"; then
        say "avahi-daemon did not start (see $dir/avahi.log)"
        return 1
    fi
    for _ in $(seq 50); do avahi-daemon --check 2>/dev/null && return; sleep 0.1; done
    say "avahi-daemon did not start (see $dir/avahi.log)"
    return 1
}

# Waits up to 5 s for a sound server to answer pactl.
pactl_answers() {
    local server=$1
    for _ in $(seq 50); do
        PULSE_SERVER=$server pactl info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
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
    if ! HOME=$pulse XDG_RUNTIME_DIR=$pulse pulseaudio -n -F "$dir/pulse.pa" --exit-idle-time=-1 \
        --daemonize=yes --use-pid-file=yes --log-target=file:"$dir/pulse.log" 2>>"$dir/pulse.log"; then
        say "pulseaudio did not start (see $dir/pulse.log)"
        return 1
    fi
    pactl_answers "unix:$pulse/native" && return
    say "pulseaudio did not start (see $dir/pulse.log)"
    return 1
}

# A private PipeWire: its own runtime folder (where pipewire-pulse makes
# pulse/native), home, configuration and state, and its own session bus for
# WirePlumber. The outputs are null sinks made by pipewire itself, so they
# live as long as the server and come back when it is restarted.
start_pipewire() {
    local pw=$dir/pipewire
    local run=$pw/run
    local server=unix:$run/pulse/native
    if [[ -S $run/pulse/native ]] && PULSE_SERVER=$server pactl info >/dev/null 2>&1; then return; fi
    stop_pipewire
    mkdir -p "$run" "$pw/home" "$pw/config/pipewire/pipewire.conf.d" "$pw/state"
    chmod 700 "$run"
    {
        echo "context.objects = ["
        for sink in "speakers Speakers" "headphones Headphones" "hdmi_out HDMI-Monitor"; do
            set -- $sink
            echo "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = $1"
            echo "    node.description = $2 media.class = Audio/Sink audio.position = [ FL FR ]"
            echo "    monitor.channel-volumes = true object.linger = true } }"
        done
        echo "]"
    } > "$pw/config/pipewire/pipewire.conf.d/kestrimon-sinks.conf"
    # WirePlumber remembers the last default; each start begins from speakers.
    rm -rf "$pw/state/wireplumber"

    local env=(env -u PULSE_SERVER -u PIPEWIRE_REMOTE -u DISPLAY XDG_RUNTIME_DIR="$run" HOME="$pw/home"
               XDG_CONFIG_HOME="$pw/config" XDG_STATE_HOME="$pw/state")
    if ! dbus-daemon --session --fork --address="unix:path=$run/bus" --print-pid=3 3>"$pw/dbus.pid" \
        2>"$pw/dbus.log"; then
        say "the private session bus for PipeWire did not start (see $pw/dbus.log)"
        return 1
    fi
    env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus")
    local daemon
    for daemon in pipewire wireplumber pipewire-pulse; do
        setsid "${env[@]}" "$daemon" </dev/null >"$pw/$daemon.log" 2>&1 &
        echo $! > "$pw/$daemon.pid"
        if [[ $daemon == pipewire ]]; then
            for _ in $(seq 50); do [[ -S $run/pipewire-0 ]] && break; sleep 0.1; done
        fi
    done
    if ! pactl_answers "$server"; then
        local d
        for d in pipewire wireplumber pipewire-pulse; do
            running "$pw/$d.pid" || { say "$d did not start (see $pw/$d.log)"; return 1; }
        done
        say "pipewire-pulse does not answer on $server (see $pw/pipewire-pulse.log)"
        return 1
    fi
    # WirePlumber picks a default once it has seen the sinks; then make it ours.
    for _ in $(seq 50); do
        [[ $(PULSE_SERVER=$server pactl get-default-sink 2>/dev/null) == speakers ]] && return
        PULSE_SERVER=$server pactl set-default-sink speakers >/dev/null 2>&1 || true
        sleep 0.1
    done
    say "WirePlumber did not make speakers the default output (see $pw/wireplumber.log)"
    return 1
}

stop_pipewire() {
    local pw=$dir/pipewire
    local daemon
    for daemon in pipewire-pulse wireplumber pipewire dbus; do stop_pidfile "$pw/$daemon.pid"; done
}

start_xvfb() {
    local display=:$display_number
    if running "$dir/xvfb.pid"; then return; fi
    Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$dir/xvfb.log" 2>&1 &
    echo $! > "$dir/xvfb.pid"
    for _ in $(seq 50); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
    say "Xvfb did not start on $display (see $dir/xvfb.log)"
    return 1
}

case $cmd in
start)
    mkdir -p "$dir"
    failed=0
    start_avahi || failed=1
    start_pulse || failed=1
    start_pipewire || failed=1
    start_xvfb || failed=1
    cat > "$dir/env" <<ENV
export KESTRIMON_PULSE_SERVER=unix:$dir/pulse/native
export KESTRIMON_PIPEWIRE_SERVER=unix:$dir/pipewire/run/pulse/native
export KESTRIMON_DISPLAY=:$display_number
export KESTRIMON_AVAHI=1
ENV
    exit $failed
    ;;
stop)
    stop_pidfile "$dir/xvfb.pid"
    stop_pipewire
    if [[ -S $dir/pulse/native ]]; then
        PULSE_SERVER=unix:$dir/pulse/native pactl exit 2>/dev/null || true
    fi
    avahi-daemon --kill 2>/dev/null || true
    ;;
pipewire-start)
    mkdir -p "$dir"
    start_pipewire
    ;;
pipewire-stop)
    stop_pipewire
    ;;
logs)
    # Only the daemons started from pid files here; avahi-daemon and
    # PulseAudio are asked directly.
    for pidfile in "$dir/xvfb.pid" "$dir"/pipewire/{pipewire,wireplumber,pipewire-pulse,dbus}.pid; do
        name=$(basename "$pidfile" .pid)
        if running "$pidfile"; then echo "services: $name is running"; else echo "services: $name is NOT running"; fi
    done
    if avahi-daemon --check 2>/dev/null; then echo "services: avahi-daemon is running"; else echo "services: avahi-daemon is NOT running"; fi
    if [[ -S $dir/pulse/native ]] && PULSE_SERVER=unix:$dir/pulse/native pactl info >/dev/null 2>&1; then
        echo "services: pulseaudio answers"
    else
        echo "services: pulseaudio does NOT answer"
    fi
    if [[ -S $dir/pipewire/run/pulse/native ]]; then
        echo "services: PipeWire's default output: $(PULSE_SERVER=unix:$dir/pipewire/run/pulse/native \
            pactl get-default-sink 2>&1 || true)"
    fi
    for log in "$dir"/*.log "$dir"/pipewire/*.log; do
        [[ -s $log ]] || continue
        echo "services: last lines of $log:"
        tail -n 30 "$log"
    done
    ;;
*)
    echo "usage: scripts/services.sh start|stop|pipewire-start|pipewire-stop|logs" >&2
    exit 2
    ;;
esac
