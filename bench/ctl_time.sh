#!/usr/bin/env bash
# Wall time of `kestrimon-ctl volume +5` against a headless agent over TLS on
# loopback, from process start to exit, next to curl sending the same command
# (HTTP/2 over TLS, a new process each time) as the reference measured in the
# same run; then where kestrimon-ctl's time goes: process start-up (loading,
# reading agents.json; `kestrimon-ctl help` stands for the part before any
# work), the TCP connection, the TLS handshake with the pin check, and the
# request, from the program's own KESTRIMON_CTL_TIMING line.
#   bench/ctl_time.sh            (KESTRIMON_BENCH_BUILD=build, BENCH_RUNS=200)
# Uses hyperfine when installed, a loop over `date +%s%N` otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KESTRIMON_BENCH_BUILD:-build}
runs=${BENCH_RUNS:-200}
cmake --build "$build" --target kestrimon-agent kestrimon-ctl >/dev/null
agent_bin=$(realpath "$build/kestrimon-agent")
ctl=$(realpath "$build/kestrimon-ctl")

. bench/agent_lib.sh
mkdir -p -m 700 "$work/run" "$work/config"
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run HOME=$work

port=$(free_port)
"$agent_bin" --headless --mock-audio --store "$work/identity.json" --port "$port" --pair 2>"$work/agent.log" &
agent=$!
link=$(pair_link "$work/agent.log" 10)
# The link names this host's .local name; pairing finds the agent through
# DNS-SD when that does not resolve, and keeps the address for later runs.
"$ctl" pair "$link" --name bench >/dev/null
"$ctl" volume +5 >/dev/null
token=$(sed -n 's/.*"token": "\([0-9a-f]*\)".*/\1/p' "$XDG_CONFIG_HOME/kestrimon/agents.json")
curl_cmd="curl -sk --http2 -o /dev/null -H 'authorization: Bearer $token' --data '{\"type\":\"stepVolume\",\"delta\":0.05}' https://127.0.0.1:$port/api/v1/command"

echo "kestrimon-ctl volume +5 against a TLS agent on 127.0.0.1:$port, $runs runs each"
if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 10 --runs "$runs" --style basic \
        --command-name "kestrimon-ctl volume +5" "$ctl volume +5" \
        --command-name "kestrimon-ctl help (start-up only)" "$ctl help" \
        --command-name "curl, same command (reference)" "$curl_cmd" \
        --export-json "$work/times.json" >/dev/null
    /usr/bin/python3 - "$work/times.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = sorted(r["times"])
    print(f'  {r["command"]:<36} mean {r["mean"]*1e3:6.2f} ms  median {r["median"]*1e3:6.2f} ms'
          f'  p95 {t[int(len(t)*0.95)-1]*1e3:6.2f} ms')
PY
else
    for name in "volume +5" "help"; do
        total=0
        for _ in $(seq "$runs"); do
            start=$(date +%s%N); $ctl $name >/dev/null; end=$(date +%s%N)
            total=$((total + end - start))
        done
        echo "  kestrimon-ctl $name: mean $((total / runs / 1000)) us"
    done
fi

# CPU time (user + system) of each, which a busy machine inflates far less
# than the wall time.
if command -v perf >/dev/null; then
    for name in "volume +5" "help"; do
        cpu=$(perf stat -x, -e task-clock -r 50 $ctl $name 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}')
        printf '  CPU time, kestrimon-ctl %-10s %6.2f ms\n' "$name:" "$cpu"
    done
    cpu=$(perf stat -x, -e task-clock -r 50 sh -c "$curl_cmd" 2>&1 >/dev/null | awk -F, '/task-clock/ {print $1}')
    printf '  CPU time, curl (reference, with sh) %6.2f ms\n' "$cpu"
fi
echo "  load average while measuring: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# The split, averaged over the runs.
for _ in $(seq 50); do KESTRIMON_CTL_TIMING=1 "$ctl" volume +5 2>&1 >/dev/null | grep 'timing:'; done |
    /usr/bin/python3 -c '
import re, sys
rows = [list(map(float, re.findall(r"([0-9.]+) ms", line))) for line in sys.stdin]
mean = [sum(col) / len(rows) for col in zip(*rows)]
print(f"  split (mean of {len(rows)}): in process {mean[0]:.2f} ms = connect {mean[1]:.2f} ms"
      f" + TLS handshake {mean[2]:.2f} ms + request {mean[3]:.2f} ms + the rest {mean[0]-sum(mean[1:]):.2f} ms;"
      " start-up and exit are the wall time less the in-process time")
'
