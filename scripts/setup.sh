#!/usr/bin/env bash
# Installs every Debian package the project needs (run as root), then builds
# the agent and starts it headless with a pairing code.
#   scripts/setup.sh                 install, build, run
#   scripts/setup.sh --install-only  install only
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
grep -v '^#' scripts/packages.txt | xargs apt-get install -y -qq --no-install-recommends
if [[ ${1:-} == --install-only ]]; then exit 0; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target kestrimon-agent
# The real sound server when one answers (PulseAudio, or PipeWire through
# pipewire-pulse); otherwise the in-memory outputs, so the agent still works.
audio=()
if ! pactl info >/dev/null 2>&1; then
    echo "no sound server answers; starting with the in-memory audio outputs (--mock-audio)" >&2
    audio=(--mock-audio)
fi
echo "starting the agent headless; pair a phone with the code below, stop with Ctrl-C" >&2
exec build/kestrimon-agent --headless "${audio[@]}" --pair
