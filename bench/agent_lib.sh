# Sourced by the bench scripts that run one agent at a time on loopback: a
# scratch directory ($work) and the agent's pid ($agent), both cleaned up on
# exit, a free port, and the wait for the agent's pair link.

work=$(mktemp -d)
agent=
# Under set -e a failing command in the trap ends it: the agent's status
# after the kill (143) must not stop the clean-up or become the script's.
bench_cleanup() {
    if [[ -n $agent ]]; then
        kill "$agent" 2>/dev/null || true
        wait "$agent" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap bench_cleanup EXIT

free_port() {
    /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# pair_link <agent log> <seconds>: prints the pair link once the agent has
# written it, or stops the script with the log when it has not in time.
pair_link() {
    local log=$1 link=
    for _ in $(seq $(($2 * 10))); do
        link=$(sed -n 's/^pair link //p' "$log")
        [[ -n $link ]] && { echo "$link"; return; }
        sleep 0.1
    done
    echo "bench: the agent printed no pair link" >&2
    cat "$log" >&2
    exit 1
}
