#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it the way the
# distribution's tools and a user would: lintian on the package; the desktop
# entry, AppStream and systemd validators on the files it installs; then it
# unpacks the package into a throwaway root and runs the agent from there:
# --help, a headless start that answers GET /api/v1/info over TLS, and tray
# mode on the Xvfb display, which must load the installed tray module.
#
#   scripts/package_test.sh [build-dir]      (default: build)
#
# Needs the loopback daemons of scripts/services.sh (Xvfb for the tray).
# Every wait is bounded; the whole run takes about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
services=${KESTRIMON_SERVICES:-/tmp/kestrimon-services}
if [[ -z ${KESTRIMON_DISPLAY:-} ]]; then
    if [[ ! -f $services/env ]]; then
        echo "package test: no Xvfb display: run scripts/services.sh start first" >&2
        exit 1
    fi
    # shellcheck disable=SC1091
    . "$services/env"
fi

work=$(mktemp -d /tmp/kestrimon-package.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo "package test: $*"; }
die() {
    echo "package test: FAILED: $*" >&2
    exit 1
}

# --- The package ---------------------------------------------------------
targets=(kestrimon-agent kestrimon-tray man debian_changelog)
if [[ -f kestrimon-ctl/CMakeLists.txt ]]; then targets+=(kestrimon-ctl); fi
cmake --build "$build" --target "${targets[@]}" >/dev/null
rm -rf "$build/package"
(cd "$build" && timeout 300 cpack -G DEB) >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    die "cpack -G DEB"
}
debs=("$build"/package/kestrimon-agent_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one kestrimon-agent_*.deb in $build/package"
deb=${debs[0]}
step "built $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Section Depends Recommends

# Errors and warnings fail; what is right as it is stands in
# packaging/lintian-overrides with the reason beside it.
step "lintian"
lintian_status=0
timeout 300 lintian --fail-on error,warning --display-info --pedantic "$deb" >"$work/lintian.log" 2>&1 ||
    lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[[ $lintian_status -eq 0 ]] || die "lintian reports errors or warnings (status $lintian_status)"
step "lintian: no errors, no warnings"

# --- The installed files -------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"
app=com.trellowen.kestrimon.agent

# Exactly the programs and the tray module: no tests, benchmarks or fuzzers.
expected=(usr/bin/kestrimon-agent usr/libexec/kestrimon/kestrimon-tray.so)
if [[ -f kestrimon-ctl/CMakeLists.txt ]]; then expected+=(usr/bin/kestrimon-ctl); fi
mapfile -t elves < <(cd "$root" && find . -type f -exec sh -c \
    'file -b "$1" | grep -q "^ELF" && echo "${1#./}"' _ {} \; | sort)
mapfile -t wanted < <(printf '%s\n' "${expected[@]}" | sort)
[[ "${elves[*]}" == "${wanted[*]}" ]] || die "ELF files are '${elves[*]}', expected '${wanted[*]}'"
# Every program has its man page.
for program in "$root"/usr/bin/*; do
    [[ -f $root/usr/share/man/man1/$(basename "$program").1.gz ]] ||
        die "no man page for $(basename "$program")"
done
# The desktop entry's icon is in the hicolor theme.
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/$app.desktop")
compgen -G "$root/usr/share/icons/hicolor/*/apps/$icon.*" >/dev/null ||
    die "the icon $icon is not in usr/share/icons/hicolor"

step "desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/$app.desktop" | tee "$work/desktop.log"
if grep -Eq ': (error|warning):' "$work/desktop.log"; then die "desktop-file-validate"; fi

step "appstreamcli validate"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$app.metainfo.xml"

# systemd-analyze checks that the unit's programs exist, so it reads a copy
# that runs the unpacked program; the unit itself must name /usr/bin's.
step "systemd-analyze verify"
unit=$root/usr/lib/systemd/user/kestrimon-agent.service
grep -qx 'ExecStart=/usr/bin/kestrimon-agent --headless' "$unit" || die "ExecStart in $unit"
mkdir -p "$work/unit" "$work/runtime"
chmod 700 "$work/runtime"
sed "s#=/usr/bin/kestrimon-agent#=$root/usr/bin/kestrimon-agent#" "$unit" >"$work/unit/kestrimon-agent.service"
for mode in --system --user; do
    # Documentation=man:kestrimon-agent(1) is looked up in the package too.
    XDG_RUNTIME_DIR=$work/runtime MANPATH=$root/usr/share/man \
        systemd-analyze verify "$mode" "$work/unit/kestrimon-agent.service" >"$work/verify.log" 2>&1 || {
        cat "$work/verify.log" >&2
        die "systemd-analyze verify $mode"
    }
    if [[ -s $work/verify.log ]]; then
        cat "$work/verify.log" >&2
        die "systemd-analyze verify $mode has complaints"
    fi
done
step "systemd-analyze verify: clean in system and user mode"

# --- The installed agent -------------------------------------------------
agent=$root/usr/bin/kestrimon-agent
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"

step "kestrimon-agent --help"
help_status=0
"$agent" --help >"$work/help.out" 2>"$work/help.err" || help_status=$?
[[ $help_status -eq 2 ]] || die "--help exited with $help_status, expected 2"
[[ ! -s $work/help.out ]] || die "--help wrote to standard output"
grep -qx 'usage: kestrimon-agent \[--headless\] \[--plain\] \[--mock-audio\] \[--store <file>\] \[--port <n>\] \[--pair\]' \
    "$work/help.err" || die "--help printed: $(cat "$work/help.err")"

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 20 s for GET /api/v1/info on the port to answer; prints it.
info() {
    local port=$1 pid=$2
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        if curl -sfk --max-time 2 "https://127.0.0.1:$port/api/v1/info"; then return 0; fi
        sleep 0.2
    done
    return 1
}

# Starts the agent ("$@", without --port) on a free port with its standard
# error in $log and waits until it answers; sets port, started and answer. A
# port found free can be taken before the agent binds it ("Address already in
# use"): then it starts again on another one.
start_agent() {
    local log=$1
    shift
    for _ in 1 2 3 4 5; do
        port=$(free_port)
        "$@" --port "$port" 2>"$log" &
        started=$!
        pids+=("$started")
        answer=$(info "$port" "$started") && return 0
        kill -0 "$started" 2>/dev/null && return 1
        grep -q 'Address already in use' "$log" || return 1
        echo "  port $port was taken meanwhile; starting again on another"
    done
    return 1
}

step "headless start from the unpacked package"
start_agent "$work/headless.log" "$agent" --headless --mock-audio --store "$work/identity.json" || {
    cat "$work/headless.log" >&2
    die "no answer to GET /api/v1/info on port $port"
}
headless=$started
echo "  GET /api/v1/info: $answer"
server_id=$(sed -n 's/^server id \([0-9a-f]*\), cert sha256 .*/\1/p' "$work/headless.log")
fingerprint=$(sed -n 's/^server id [0-9a-f]*, cert sha256 \([0-9a-f]*\), .*/\1/p' "$work/headless.log")
[[ -n $server_id && $answer == *"\"serverId\":\"$server_id\""* ]] || die "the answer does not carry server id '$server_id'"
# The certificate served is the one the start-up report names.
served=$(openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum) ||
    die "cannot read the certificate served on port $port"
[[ ${served%% *} == "$fingerprint" ]] || die "served certificate ${served%% *}, reported $fingerprint"
if grep -q kestrimon-tray "/proc/$headless/maps"; then die "a headless agent mapped the tray module"; fi
kill "$headless"
wait "$headless" 2>/dev/null || true

step "tray mode on $KESTRIMON_DISPLAY from the unpacked package"
module=$root/usr/libexec/kestrimon/kestrimon-tray.so
start_agent "$work/tray.log" env -u WAYLAND_DISPLAY DISPLAY="$KESTRIMON_DISPLAY" QT_QPA_PLATFORM=xcb \
    "$agent" --mock-audio --store "$work/identity.json" || {
    cat "$work/tray.log" >&2
    die "the tray agent's server does not answer on port $port"
}
tray=$started
loaded=no
for _ in $(seq 100); do
    kill -0 "$tray" 2>/dev/null || break
    if grep -q " $module\$" "/proc/$tray/maps" && grep -q '/libQt6Widgets\.so' "/proc/$tray/maps"; then
        loaded=yes
        break
    fi
    sleep 0.2
done
[[ $loaded == yes ]] || {
    cat "$work/tray.log" >&2
    die "the tray agent did not map $module"
}
echo "  mapped: $module"
[[ $answer == *"\"serverId\":\"$server_id\""* ]] || die "the tray agent does not serve the stored identity"
kill "$tray"
wait "$tray" 2>/dev/null || true

step "passed"
