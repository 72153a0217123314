#!/usr/bin/env bash
# Runs every fuzzer built in <build-dir> (a build configured with
# -DKESTRIMON_FUZZ=ON) for a bounded time each, starting from its seed corpus
# fuzz/corpus/<name>/ and its dictionary fuzz/<name>.dict when there is one.
# Exits non-zero when a fuzzer finds a crash, a leak or a timeout; the input
# that caused it is kept in <build-dir>/fuzz/artifacts/<name>/.
#
#   fuzz/run.sh <build-dir> [seconds-per-fuzzer]   (default 60)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: fuzz/run.sh <build-dir> [seconds-per-fuzzer]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin="$build/fuzz/bin"

shopt -s nullglob
fuzzers=("$bin"/*)
if [[ ${#fuzzers[@]} -eq 0 ]]; then
  echo "fuzz: no fuzzers in $bin; build them with: cmake --build $build --target fuzz" >&2
  exit 1
fi

# New inputs found during a run go to a scratch corpus; the seeds stay as they are.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=0
for fuzzer in "${fuzzers[@]}"; do
  [[ -x $fuzzer ]] || continue
  name=$(basename "$fuzzer")
  artifacts="$build/fuzz/artifacts/$name"
  log="$build/fuzz/$name.log"
  mkdir -p "$scratch/$name" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=10 -artifact_prefix="$artifacts/" -print_final_stats=1)
  [[ -f $here/$name.dict ]] && args+=(-dict="$here/$name.dict")
  corpora=("$scratch/$name")
  [[ -d $here/corpus/$name ]] && corpora+=("$here/corpus/$name")

  echo "fuzz: $name for ${seconds}s"
  if "$fuzzer" "${args[@]}" "${corpora[@]}" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $name passed (${runs:-?} inputs)"
  else
    echo "fuzz: $name FAILED; log: $log; inputs: $artifacts" >&2
    tail -n 40 "$log" >&2
    failed=1
  fi
done
exit "$failed"
