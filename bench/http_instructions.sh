#!/usr/bin/env bash
# User-space instructions the agent spends on one HTTP/1.1 request, counted
# exactly with callgrind: an agent on mock audio answers GET /api/v1/state
# to `h2load --h1` twice, 1,000 requests and then 11,000, each under a fresh
# callgrind; the difference of the two totals over 10,000 is one request,
# free of start-up and pairing. Unlike wall or CPU time, the count does not
# move with the machine's speed, so it shows changes of a few per cent.
# Prints the count, then the agent's own functions that cost most per
# request (each with what it calls).
#   bench/http_instructions.sh   (KESTRIMON_BENCH_BUILD=build; TLS=1 for TLS)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KESTRIMON_BENCH_BUILD:-build}
for tool in valgrind callgrind_annotate h2load curl; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
cmake --build "$build" --target kestrimon-agent >/dev/null
agent_bin=$(realpath "$build/kestrimon-agent")

. bench/agent_lib.sh

plain=--plain
label=plain
scheme=http
if [[ -n ${TLS:-} ]]; then plain=; scheme=https; label=TLS; fi

# count <requests>: runs one agent under callgrind for that many requests.
count() {
    local requests=$1 port link code reply token
    port=$(free_port)
    valgrind --tool=callgrind --callgrind-out-file="$work/$requests.out" "$agent_bin" --headless --mock-audio \
        --store "$work/identity-$requests.json" --port "$port" --pair $plain 2>"$work/agent-$requests.log" &
    agent=$!
    # Start-up under callgrind takes some seconds.
    link=$(pair_link "$work/agent-$requests.log" 60)
    code=$(sed -n 's/.*[?&]code=\([0-9a-f]*\).*/\1/p' <<<"$link")
    # The link comes before the server listens, and callgrind is slow to get there.
    reply=
    for _ in $(seq 300); do
        reply=$(curl -sk -d "{\"code\":\"$code\",\"deviceName\":\"bench\"}" "$scheme://127.0.0.1:$port/api/v1/pair") && break
        sleep 0.1
    done
    token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$reply")
    [[ -n $token ]] || { echo "bench: pairing failed: $reply" >&2; exit 1; }
    local load
    load=$(h2load --h1 -n "$requests" -c4 -H "authorization: Bearer $token" "$scheme://127.0.0.1:$port/api/v1/state")
    grep -q " $requests succeeded" <<<"$load" || { echo "bench: h2load did not get $requests answers" >&2; exit 1; }
    kill -TERM "$agent"
    wait "$agent" 2>/dev/null || true
    agent=
    callgrind_annotate --inclusive=yes --threshold=100 "$work/$requests.out" >"$work/$requests.txt" 2>/dev/null
}

echo "agent user-space instructions per HTTP/1.1 GET /api/v1/state ($label, callgrind, 11,000 - 1,000 requests)"
count 1000
count 11000
/usr/bin/python3 - "$work/1000.txt" "$work/11000.txt" <<'PY'
import re, sys

def load(path):
    costs = {}
    for line in open(path):
        m = re.match(r'\s*([\d,]+)\s+\([^)]*\)\s+(\S.*)', line)
        if m:
            costs[m.group(2)] = int(m.group(1).replace(',', ''))
    return costs

before, after = load(sys.argv[1]), load(sys.argv[2])
per = {name: (after.get(name, 0) - before.get(name, 0)) / 10000 for name in after}
print(f'  per request: {per.get("PROGRAM TOTALS", 0):,.0f}')
own = []
for name, cost in per.items():
    m = re.match(r'\S*/kestrimon-agent/[^:]*:(.*?)(?: \[.*\])?$', name)
    if m and cost >= 100:
        function = re.sub(r'\(.*', '', m.group(1).replace('(anonymous namespace)::', ''))
        # The server's functions; main and the start-up frames hold everything.
        if 'kestrimon::server::' in function and 'run_serve' not in function:
            own.append((cost, function.replace('kestrimon::server::', '')))
seen = set()
for cost, function in sorted(own, reverse=True):
    if function in seen or len(seen) == 12:
        continue
    seen.add(function)
    print(f'  {cost:8,.0f}  {function[:100]}')
PY
