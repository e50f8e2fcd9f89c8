#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz preset and runs each fuzz target for a bounded time.
#
#   fuzz/run.sh [SECONDS [TARGET...]]   fuzz each TARGET for SECONDS (default 60), then stop
#
# The targets: scanner_fuzz (the block scanner and the parallel scan against the byte machine)
# and chunk_fuzz (chunk summaries and their joins against the byte machine and the filter's
# rule); both by default, one after the other. FUZZ_JOBS sets the number of worker processes
# (default: half the cores, 1 to 4). The seeds are copied into build/fuzz/TARGET.corpus, which
# keeps what earlier runs found; the checked-in corpus is only read. A mismatch, a sanitizer
# report, a leak or a hang fails the run, and the input behind it is left in
# build/fuzz/TARGET.artifacts.
set -euo pipefail

seconds=${1:-60}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS [TARGET...]]" >&2
  exit 2
fi
shift || true
targets=("$@")
((${#targets[@]})) || targets=(scanner_fuzz chunk_fuzz)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --workflow --preset fuzz

half=$(($(nproc) / 2))
jobs=${FUZZ_JOBS:-$((half < 1 ? 1 : half > 4 ? 4 : half))}
out=build/fuzz

# fuzz TARGET SEEDS MAX_LEN
fuzz() {
  local target=$1 seeds=$2 max_len=$3
  local corpus=$out/$target.corpus artifacts=$out/$target.artifacts log=$out/$target.log
  mkdir -p "$corpus"
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  cp "$seeds"/* "$corpus/"
  echo "$target: ${seconds}s with $jobs workers, log in $log"
  # The fork mode ends by itself after -max_total_time; the outer timeout is only a guard
  # against a fuzzer that never returns, and counts as a failure.
  local status=0
  timeout --kill-after=30 $((seconds + 120)) \
    "$out/fuzz/$target" -fork="$jobs" -max_total_time="$seconds" -timeout=10 \
    -max_len="$max_len" -dict=fuzz/scanner_fuzz.dict -artifact_prefix="$artifacts/" \
    "$corpus" </dev/null >"$log" 2>&1 || status=$?

  # Progress lines only; the full log stays in the file.
  grep -E '^#[0-9]+:|^INFO: (fuzzed|exiting)' "$log" | tail -n 5 || true
  if ((status == 0)) && [[ -n $(ls -A "$artifacts") ]]; then status=1; fi
  if ((status != 0)); then
    grep -E -A 7 "^$target: |^==[0-9]+==ERROR|runtime error" "$log" | head -n 40 >&2 || true
    echo "$target FAILED (status $status); inputs kept in $artifacts:" >&2
    ls -l "$artifacts" >&2
    echo "replay one with: $out/fuzz/$target $artifacts/<file>" >&2
    exit 1
  fi
  local runs
  runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 || true)
  echo "$target: no mismatch in ${runs#\#} runs over ${seconds}s"
}

for target in "${targets[@]}"; do
  case $target in
    scanner_fuzz) fuzz scanner_fuzz fuzz/corpus 8192 ;;
    # Every cut of the input is joined, so the work grows with the square of its length.
    chunk_fuzz) fuzz chunk_fuzz fuzz/chunk_corpus 4096 ;;
    *)
      echo "$0: no fuzz target $target (scanner_fuzz or chunk_fuzz)" >&2
      exit 2
      ;;
  esac
done
