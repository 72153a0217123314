#!/usr/bin/env bash
# Server benchmark: builds the agent and the WebSocket load client, starts the
# agent with mock audio on loopback, and prints
#   - GET /api/v1/state requests per second over HTTP/1.1 keep-alive (wrk)
#     and HTTP/2 (h2load), plain and TLS, next to nginx serving the same
#     bytes as a static file, with the ratio agent / nginx and each server's
#     CPU time per request;
#   - WebSocket setVolume round trips and the fan-out of one change to 1, 100
#     and 1,000 sessions with the server's CPU time per push; resident memory
#     idle and per session; CPU time while 100 sessions sit idle
#     (bench/ws_load), for the agent and, driven by the same client, for a
#     Node.js server with the ws package on mock audio (bench/peer), with the
#     ratios agent / Node.js, and beside them the floor: the same reader fed
#     by a bare sender thread that makes one send() per socket; the three
#     run in turn, and the rows are medians over the rounds;
#   - with a real PulseAudio server of its own: the time from a volume change
#     of the default sink to the state push on a WebSocket session; setVolume
#     round trips next to an agent on mock audio; with the sound server
#     stopped (SIGSTOP), how long info, a 401, a state request and a command
#     take; the agent's CPU time while idle; and, the sound server restarted,
#     how soon the agent pushes on its own (bench/audio_push).
#   - hostile load: a paired phone's request latency and the agent's memory
#     while unpaired clients hold 3 HTTP/2 connections x 100 streams, 1,000
#     slowloris connections and 1,100 silent sockets against an agent under
#     a 1,024 open-file limit (bench/hostile_load.py), next to the same phone
#     alone; then, one at a time, a TLS 1.3 KeyUpdate storm on 1 and 2
#     connections, HTTP/2 header hoarding, wrong pairing codes sprayed while
#     a phone pairs, and another device's token opening 2,000 WebSocket
#     sessions under a 1,024 open-file limit, each with a phone's
#     fresh-connection success rate and p99 and the agent's memory before,
#     at peak and after.
# Everything listens on 127.0.0.1 only. Run as root (nginx). Takes about six
# minutes. KESTRIMON_BENCH_BUILD names the build directory (default: build),
# BENCH_SECONDS the length of each HTTP run (default: 5), BENCH_ROUNDS how
# many runs of each server, in turn, give the medians of the HTTP and
# WebSocket rows (default: 3), BENCH_CONNECTIONS the client connections of each
# HTTP run (default: 32), BENCH_PARTS which parts run (default: "http ws
# audio hostile"), HOSTILE_ATTACK_SECONDS the phone's measuring time in each of
# the one-at-a-time attacks (default: 10).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KESTRIMON_BENCH_BUILD:-build}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
# Every row is a median over the rounds, so there must be at least one.
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "bench: BENCH_ROUNDS must be a whole number of 1 or more, not '$rounds'" >&2; exit 1; }
connections=${BENCH_CONNECTIONS:-32}
parts=" ${BENCH_PARTS:-http ws audio hostile} "

for tool in wrk h2load nginx curl openssl node npm; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done

# An existing build directory keeps its build type (scripts/test.sh makes
# RelWithDebInfo); a new one is made for Release.
if [[ -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" >/dev/null
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target kestrimon-agent kestrimon-ctl ws_load audio_push >/dev/null
agent_bin=$build/kestrimon-agent
ctl_bin=$build/kestrimon-ctl
[[ -x $agent_bin ]] || { echo "bench: no $agent_bin" >&2; exit 1; }

ulimit -n 4096

tmp=$(mktemp -d /tmp/kestrimon-bench.XXXXXX)
chmod 755 "$tmp"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for a pattern to appear in a file.
wait_for() {
    local pattern=$1 file=$2
    for _ in $(seq 100); do
        grep -q "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "bench: gave up waiting for '$pattern' in $file:" >&2
    cat "$file" >&2
    return 1
}

# start_agent <name> [--plain]: starts a paired agent with the audio flags in
# agent_audio (mock audio unless changed); sets agent_pid, agent_port,
# agent_url and agent_token.
agent_audio=(--mock-audio)
# A command the agent is started under (prlimit), or none.
agent_launcher=()
start_agent() {
    local name=$1
    shift
    agent_port=$(free_port)
    "${agent_launcher[@]}" "$agent_bin" --headless "${agent_audio[@]}" --store "$tmp/$name.json" --port "$agent_port" \
        --pair "$@" 2>"$tmp/$name.log" &
    agent_pid=$!
    pids+=("$agent_pid")
    wait_for "pair link " "$tmp/$name.log"
    local code
    code=$(sed -n 's/^pair link .*[?&]code=\([0-9a-f]*\).*/\1/p' "$tmp/$name.log" | head -1)
    local scheme=https
    [[ " $* " == *" --plain "* ]] && scheme=http
    agent_url=$scheme://127.0.0.1:$agent_port
    local reply
    for _ in $(seq 50); do
        reply=$(curl -sk --max-time 5 -d "{\"code\":\"$code\",\"deviceName\":\"bench\"}" "$agent_url/api/v1/pair") && break
        sleep 0.1
    done
    agent_token=$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$reply")
    [[ -n $agent_token ]] || { echo "bench: pairing with $name failed: $reply" >&2; exit 1; }
    agent_name=$name
    agent_tokens=("$agent_token")
}

# pair_more <count>: pairs that many more devices with the agent started
# last, one offer at a time through its administration socket
# (kestrimon-ctl pair-code); adds their tokens to agent_tokens, which
# start_agent sets to the first device's.
pair_more() {
    local server_id code reply ctl i offer
    server_id=$(sed -n 's/^pair link .*[?&]id=\([0-9a-f]*\).*/\1/p' "$tmp/$agent_name.log" | head -1)
    for ((i = 0; i < $1; i++)); do
        offer=$tmp/offer_$i.txt
        "$ctl_bin" --agent "$server_id" pair-code >"$offer" 2>&1 &
        ctl=$!
        for _ in $(seq 1000); do
            grep -q "^pair link " "$offer" 2>/dev/null && break
            sleep 0.01
        done
        code=$(sed -n 's/^pair link .*[?&]code=\([0-9a-f]*\).*/\1/p' "$offer")
        [[ -n $code ]] || { echo "bench: kestrimon-ctl pair-code offered nothing:" >&2; cat "$offer" >&2; exit 1; }
        reply=$(curl -sk --max-time 5 -d "{\"code\":\"$code\",\"deviceName\":\"bench $i\"}" "$agent_url/api/v1/pair")
        agent_tokens+=("$(sed -n 's/.*"token":"\([0-9a-f]*\)".*/\1/p' <<<"$reply")")
        wait "$ctl" || { echo "bench: pairing device $i failed: $reply" >&2; exit 1; }
    done
}

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
median() {  # numbers, one per line, on stdin: their median
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# --- HTTP throughput -------------------------------------------------------

if [[ $parts == *" http "* ]]; then

start_agent tls
tls_pid=$agent_pid tls_url=$agent_url tls_token=$agent_token
start_agent plain --plain
plain_pid=$agent_pid plain_url=$agent_url plain_token=$agent_token
idle_rss_tls=$(rss_mb "$tls_pid")

curl -sS --fail -H "authorization: Bearer $plain_token" "$plain_url/api/v1/state" >"$tmp/state.json"
chmod 644 "$tmp/state.json"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 1 \
    -keyout "$tmp/nginx.key" -out "$tmp/nginx.crt" 2>/dev/null
chmod 644 "$tmp/nginx.key" "$tmp/nginx.crt"

nginx_h1=$(free_port) nginx_h2c=$(free_port) nginx_tls=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    keepalive_requests 1000000;
    ssl_certificate $tmp/nginx.crt;
    ssl_certificate_key $tmp/nginx.key;
    ssl_protocols TLSv1.3;
    server {
        listen 127.0.0.1:$nginx_h1;
        listen 127.0.0.1:$nginx_h2c http2;
        listen 127.0.0.1:$nginx_tls ssl http2;
        location = /api/v1/state { default_type application/json; alias $tmp/state.json; }
    }
}
EOF
nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" 2>"$tmp/nginx.log" &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nginx_h1/api/v1/state" && break; sleep 0.1; done

# Each prints requests per second, or 0 (and why on stderr) when any answer
# was not a success.
wrk_rps() {  # url token
    wrk -t1 -c"$connections" -d"${seconds}s" -H "authorization: Bearer $2" "$1" | awk -v url="$1" '
        /^Requests\/sec:/ { rps = $2 }
        /Non-2xx or 3xx responses|Socket errors/ { bad = $0 }
        END { if (bad != "") { print "bench: " url ": " bad > "/dev/stderr"; print 0 } else print rps + 0 }'
}
h2load_rps() {  # url token
    h2load -c"$connections" -m10 -D"$seconds" --warm-up-time=1 -H "authorization: Bearer $2" "$1" 2>/dev/null |
        awk -v url="$1" '
        /^finished in/ { rps = $4 }
        /^status codes:/ { if ($5 + $7 + $9 > 0) bad = $0 }
        /^requests:/ { if ($10 + $12 > 0) bad = $0 }
        END { if (bad != "") { print "bench: " url ": " bad > "/dev/stderr"; print 0 } else print rps + 0 }'
}

# CPU time (user and system, in clock ticks) of the processes given.
ticks() {
    local total=0 pid
    for pid in "$@"; do total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat"))); done
    echo "$total"
}
nginx_pids() {
    local master
    master=$(cat "$tmp/nginx/nginx.pid")
    echo "$master" $(pgrep -P "$master")
}
# measure <wrk|h2load> <url> <token> <pid>...: requests per second, the
# server's CPU time per request in microseconds (CPU time holds still on a
# busy machine where wall time does not; h2load's warm-up second counts), and
# the load client's. The client shares the machine's cores with the server,
# so the requests per second follow the two together.
measure() {
    local client=$1 url=$2 token=$3
    shift 3
    local before after rps client_cpu run=$seconds TIMEFORMAT='%U %S'
    [[ $client == h2load ]] && run=$((seconds + 1))
    before=$(ticks "$@")
    # `time` reports on the captured stream; the client's own complaints
    # still reach stderr.
    client_cpu=$({ time "${client}_rps" "$url" "$token" >"$tmp/rps" 2>&3; } 3>&2 2>&1)
    rps=$(cat "$tmp/rps")
    after=$(ticks "$@")
    awk -v r="$rps" -v t=$((after - before)) -v s="$run" -v hz="$(getconf CLK_TCK)" -v c="$client_cpu" \
        'BEGIN { split(c, u, " "); n = r * s
                 printf "%s %.1f %.1f", r, (n > 0 ? t / hz * 1e6 / n : 0), (n > 0 ? (u[1] + u[2]) * 1e6 / n : 0) }'
}

# compare <client> <agent url> <agent token> <agent pid> <nginx url>: the
# agent's and nginx's runs in turn, `rounds` times each, so that the drift of
# a shared machine's speed falls on both alike; prints the median of each
# column of `measure` for the agent, then for nginx.
compare() {
    local client=$1 agent_url=$2 token=$3 pid=$4 nginx_url=$5 round
    : >"$tmp/agent_runs"
    : >"$tmp/nginx_runs"
    for ((round = 0; round < rounds; round++)); do
        echo "$(measure "$client" "$agent_url" "$token" "$pid")" >>"$tmp/agent_runs"
        echo "$(measure "$client" "$nginx_url" x $(nginx_pids))" >>"$tmp/nginx_runs"
    done
    median_columns "$tmp/agent_runs"
    median_columns "$tmp/nginx_runs"
}
median_columns() {  # file of lines "a b c": the median of each column, on one line
    local column values=()
    for column in 1 2 3; do values+=("$(cut -d' ' -f"$column" "$1" | median)"); done
    echo "${values[*]}"
}

echo "GET /api/v1/state, $connections connections, ${seconds} s each, medians of $rounds runs of each server in turn:"
echo "requests per second, and server CPU per request"
printf '  %-26s %12s %12s %8s %14s %14s %16s\n' "protocol (client)" agent nginx ratio "agent CPU/req" "nginx CPU/req" \
    "client CPU/req"
row() {  # label, then lines "agent_rps agent_cpu client_cpu" and "nginx_rps nginx_cpu client_cpu"
    local lines a n
    mapfile -t lines <<<"$2"
    a=(${lines[0]})
    n=(${lines[1]})
    printf '  %-26s %12.0f %12.0f %8.2f %11.1f us %11.1f us %5.1f / %4.1f us\n' "$1" "${a[0]}" "${n[0]}" \
        "$(awk -v a="${a[0]}" -v b="${n[0]}" 'BEGIN { print (b > 0 ? a / b : 0) }')" "${a[1]}" "${n[1]}" "${a[2]}" "${n[2]}"
}
row "HTTP/1.1 plain (wrk)" "$(compare wrk "$plain_url/api/v1/state" "$plain_token" "$plain_pid" \
    "http://127.0.0.1:$nginx_h1/api/v1/state")"
row "HTTP/1.1 TLS (wrk)" "$(compare wrk "$tls_url/api/v1/state" "$tls_token" "$tls_pid" \
    "https://127.0.0.1:$nginx_tls/api/v1/state")"
row "HTTP/2 plain (h2load)" "$(compare h2load "$plain_url/api/v1/state" "$plain_token" "$plain_pid" \
    "http://127.0.0.1:$nginx_h2c/api/v1/state")"
row "HTTP/2 TLS (h2load)" "$(compare h2load "$tls_url/api/v1/state" "$tls_token" "$tls_pid" \
    "https://127.0.0.1:$nginx_tls/api/v1/state")"
echo "  (client CPU/req: the load client's own, in the agent's run / in nginx's)"
echo "  (aim: HTTP/1.1 at least 1.2, HTTP/2 at least 1.5)"
echo "agent resident memory after start (TLS): $idle_rss_tls MB; after the HTTP runs: $(rss_mb "$tls_pid") MB"

fi

# --- WebSocket sessions, memory, idle CPU ------------------------------------

if [[ $parts == *" ws "* ]]; then

# summary_field <file> <name>: a value of the load client's summary line.
summary_field() { sed -n "s/^summary .*$2=\([0-9.]*\).*/\1/p" "$1"; }
# median_field <name> <file>...: the median of a summary value over runs.
median_field() {
    local name=$1 file
    shift
    for file in "$@"; do summary_field "$file" "$name"; done | median
}

# The reference: Node.js with the ws package speaking the same protocol on a
# mock audio state (bench/peer), installed into the build folder by npm and
# driven by the same load client.
peer_dir=$build/bench-peer
mkdir -p "$peer_dir"
cp bench/peer/package.json bench/peer/ws_peer.mjs "$peer_dir/"
(cd "$peer_dir" && npm install --no-audit --no-fund --silent >/dev/null) ||
    { echo "bench: npm could not install the ws package for the reference peer" >&2; exit 1; }
peer_version="$(node --version), ws $(cd "$peer_dir" && node -p "require('./node_modules/ws/package.json').version")"

# The agent, the Node.js peer and the floor under both (the same reader, and
# a bare sender thread writing a frame of the agent's push size with one
# send() per socket) run in turn, `rounds` times, each server fresh, so that
# the drift of the machine's speed falls on all three alike. The first round
# prints every figure; the rows below are medians over the rounds.
for ((round = 0; round < rounds; round++)); do
    idle=()
    ((round == 0)) || idle=(--idle-seconds 0)
    start_agent "ws$round" --plain
    # A device holds at most 8 sessions at once: 125 devices for 1,000.
    pair_more 124
    token_flags=()
    for token in "${agent_tokens[@]}"; do token_flags+=(--token "$token"); done
    sleep 1
    "$build/bench/ws_load" --port "$agent_port" "${token_flags[@]}" --pid "$agent_pid" "${idle[@]}" \
        >"$tmp/ws_agent_$round.txt"
    kill "$agent_pid" 2>/dev/null || true
    peer_port=$(free_port)
    node "$peer_dir/ws_peer.mjs" "$peer_port" peer-token >"$tmp/peer.log" 2>&1 &
    peer_pid=$!
    pids+=("$peer_pid")
    wait_for listening "$tmp/peer.log"
    "$build/bench/ws_load" --port "$peer_port" --token peer-token --pid "$peer_pid" --idle-seconds 0 \
        >"$tmp/ws_peer_$round.txt"
    kill "$peer_pid" 2>/dev/null || true
    "$build/bench/ws_load" --bare "$(summary_field "$tmp/ws_agent_0.txt" push_bytes)" >"$tmp/ws_bare_$round.txt"
    if ((round == 0)); then
        echo "WebSocket load on the agent (bench/ws_load):"
        cat "$tmp/ws_agent_0.txt"
        echo "WebSocket load on the Node.js peer ($peer_version):"
        cat "$tmp/ws_peer_0.txt"
        cat "$tmp/ws_bare_0.txt"
    else
        echo "round $((round + 1)): agent $(grep ^summary "$tmp/ws_agent_$round.txt" | cut -d' ' -f2-)"
        echo "round $((round + 1)): node $(grep ^summary "$tmp/ws_peer_$round.txt" | cut -d' ' -f2-)"
        echo "round $((round + 1)): $(grep ^summary "$tmp/ws_bare_$round.txt" | cut -d' ' -f2-)"
    fi
done

echo "WebSocket, 1000 sessions x 200 changes, agent beside the Node.js peer, medians of $rounds rounds in turn"
printf '  %-34s %10s %10s %8s %s\n' measure agent node ratio aim
ws_row() {  # label summary-field aim
    local agent node
    agent=$(median_field "$2" "$tmp"/ws_agent_*.txt)
    node=$(median_field "$2" "$tmp"/ws_peer_*.txt)
    printf '  %-34s %10.2f %10.2f %8.2f %s\n' "$1" "$agent" "$node" \
        "$(awk -v a="$agent" -v b="$node" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$3"
}
ws_row "server CPU per push (us)" cpu_per_push_us "<= 7 us, ratio <= 0.25"
ws_row "fan-out to 1000 sessions, p50 (ms)" fanout_p50_ms "<= 5 ms, ratio < 1"
ws_row "fan-out to 1000 sessions, p99 (ms)" fanout_p99_ms ""
ws_row "memory per plain session (KB)" kb_per_session ""
printf '  %-34s %10.2f %10s %8s %s\n' "bare send() CPU per socket (us)" \
    "$(median_field bare_cpu_per_send_us "$tmp"/ws_bare_*.txt)" - - "the floor under CPU per push"
printf '  %-34s %10.2f %10s %8s %s\n' "fan-out by a bare sender, p50 (ms)" \
    "$(median_field bare_fanout_p50_ms "$tmp"/ws_bare_*.txt)" - - "the floor under fan-out, with this reader"

# Memory of idle TLS sessions (the agent's default mode), on a fresh agent.
start_agent wstls
pair_more 124
sleep 1
/usr/bin/python3 bench/ws_tls_memory.py "$agent_port" "$(IFS=,; echo "${agent_tokens[*]}")" "$agent_pid" |
    tee "$tmp/ws_tls.txt"
kill "$agent_pid" 2>/dev/null || true
printf '  %-34s %10.1f %10s %8s %s\n' "memory per TLS session (KB)" \
    "$(summary_field "$tmp/ws_tls.txt" tls_kb_per_session)" - - "<= 40 KB, 1000 under 60 MB"

fi

if [[ $parts == *" audio "* ]]; then

# --- Audio: pushes, round trips, a stopped and a restarted sound server -------

# A PulseAudio server of the bench's own (null sinks, like scripts/services.sh
# makes), since it is stopped and restarted below. An agent without
# --mock-audio uses it; bench/audio_push changes the default sink's volume
# through libpulse, so pactl's process start-up is not in the figure, and
# compares setVolume round trips with an agent on mock audio.
pulse_dir=$tmp/pulse
mkdir -p "$pulse_dir"
cat > "$tmp/pulse.pa" <<CONF
load-module module-native-protocol-unix socket=$pulse_dir/native auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=headphones sink_properties=device.description=Headphones
set-default-sink speakers
CONF
cat > "$tmp/pulse.sh" <<SCRIPT
#!/usr/bin/env bash
# start | restart: (re)starts the bench's PulseAudio and returns once it answers.
export HOME=$pulse_dir XDG_RUNTIME_DIR=$pulse_dir PULSE_SERVER=unix:$pulse_dir/native
if [[ \$1 == restart ]]; then
    pid=\$(cat $pulse_dir/pulse/pid 2>/dev/null || true)
    [[ -n \$pid ]] && kill -CONT "\$pid" 2>/dev/null && kill "\$pid" 2>/dev/null
    for _ in \$(seq 50); do [[ -n \$pid ]] && kill -0 "\$pid" 2>/dev/null || break; sleep 0.1; done
fi
pulseaudio -n -F $tmp/pulse.pa --exit-idle-time=-1 --daemonize=yes --use-pid-file=yes \
    --log-target=file:$tmp/pulse.log
for _ in \$(seq 100); do pactl info >/dev/null 2>&1 && exit 0; sleep 0.05; done
echo "bench: the bench's pulseaudio did not start (see $tmp/pulse.log)" >&2
exit 1
SCRIPT
chmod +x "$tmp/pulse.sh"
"$tmp/pulse.sh" start
stop_pulse() { kill "$(cat "$pulse_dir/pulse/pid" 2>/dev/null)" 2>/dev/null || true; cleanup; }
trap stop_pulse EXIT
export PULSE_SERVER=unix:$pulse_dir/native

start_agent mockrt --plain
mock_port=$agent_port mock_token=$agent_token
agent_audio=()
start_agent audio --plain
sleep 1
"$build/bench/audio_push" --port "$agent_port" --token "$agent_token" --pid "$agent_pid" \
    --mock-port "$mock_port" --mock-token "$mock_token" --sound-pid "$(cat "$pulse_dir/pulse/pid")" \
    --restart "$tmp/pulse.sh restart" ||
    { echo "bench: audio_push failed; agent log:" >&2; cat "$tmp/audio.log" >&2; exit 1; }
fi

if [[ $parts == *" hostile "* ]]; then

# --- Hostile load --------------------------------------------------------------

# A fresh plain agent held to 1,024 open files (soft and hard, a usual
# desktop limit), the client side with room for its 2,100 sockets.
agent_audio=(--mock-audio)
start_agent hostile --plain
prlimit --nofile=1024:1024 --pid "$agent_pid"
sleep 1
echo "Hostile load (${HOSTILE_SECONDS:-20} s)"
/usr/bin/python3 bench/hostile_load.py --port "$agent_port" --token "$agent_token" --pid "$agent_pid" \
    --seconds "${HOSTILE_SECONDS:-20}"
kill "$agent_pid"

# Attacks one at a time, each on a fresh agent, with a phone making a fresh
# connection for every request meanwhile.
attack_seconds=${HOSTILE_ATTACK_SECONDS:-10}
echo "Attacks (${attack_seconds} s each; aims: phone >= 95% within 1 s, RSS peak under +128 MiB, after within +64 MiB)"
attack() {  # NAME [hostile_load.py options]: the attack on the agent started last
    local name=$1
    shift
    /usr/bin/python3 bench/hostile_load.py --port "$agent_port" --token "${agent_token:-none}" --pid "$agent_pid" \
        --seconds "$attack_seconds" --attack "$name" "$@"
    kill "$agent_pid"
}
start_agent keyupdate1
attack keyupdate1 --tls
start_agent keyupdate2
attack keyupdate2 --tls
start_agent hoard --plain
attack hoard
# An agent whose offer is still open: the phone pairs with its code while
# strangers send wrong ones.
agent_port=$(free_port)
"$agent_bin" --headless "${agent_audio[@]}" --store "$tmp/spray.json" --port "$agent_port" --pair --plain \
    2>"$tmp/spray.log" &
agent_pid=$!
pids+=("$agent_pid")
wait_for "pair link " "$tmp/spray.log"
spray_code=$(sed -n 's/^pair link .*[?&]code=\([0-9a-f]*\).*/\1/p' "$tmp/spray.log" | head -1)
agent_token=
attack spray --code "$spray_code"
# Started under the limit, as a desktop session would start it: the agent
# sizes its cap on authenticated connections from the limit it finds.
agent_launcher=(prlimit --nofile=1024:1024)
start_agent sessions --plain
agent_launcher=()
pair_more 1
attack sessions --attacker-token "${agent_tokens[1]}"
fi
