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
echo "starting the agent; pair a phone with the link below, stop with Ctrl-C" >&2
exec build/kestrimon-agent --headless --mock-audio --store "$HOME/.local/share/kestrimon/identity.json" --pair
