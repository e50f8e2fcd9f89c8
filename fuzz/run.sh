#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz preset and runs the scanner's equivalence fuzzer for a bounded time.
#
#   fuzz/run.sh [SECONDS]     fuzz for SECONDS (default 60), then stop
#
# FUZZ_JOBS sets the number of worker processes (default: half the cores, 1 to 4). The seeds
# are copied into build/fuzz/scanner_fuzz.corpus, which keeps what earlier runs found; the
# checked-in fuzz/corpus is only read. A mismatch, a sanitizer report, a leak or a hang fails
# the run, and the input behind it is left in build/fuzz/scanner_fuzz.artifacts.
set -euo pipefail

seconds=${1:-60}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
cmake --workflow --preset fuzz

half=$(($(nproc) / 2))
jobs=${FUZZ_JOBS:-$((half < 1 ? 1 : half > 4 ? 4 : half))}
out=build/fuzz
corpus=$out/scanner_fuzz.corpus
artifacts=$out/scanner_fuzz.artifacts
log=$out/scanner_fuzz.log
mkdir -p "$corpus"
rm -rf "$artifacts"
mkdir -p "$artifacts"
cp fuzz/corpus/* "$corpus/"

echo "scanner_fuzz: ${seconds}s with $jobs workers, log in $log"
# The fork mode ends by itself after -max_total_time; the outer timeout is only a guard
# against a fuzzer that never returns, and counts as a failure.
status=0
timeout --kill-after=30 $((seconds + 120)) \
  "$out/fuzz/scanner_fuzz" -fork="$jobs" -max_total_time="$seconds" -timeout=10 \
  -max_len=8192 -dict=fuzz/scanner_fuzz.dict -artifact_prefix="$artifacts/" \
  "$corpus" </dev/null >"$log" 2>&1 || status=$?

# Progress lines only; the full log stays in the file.
grep -E '^#[0-9]+:|^INFO: (fuzzed|exiting)' "$log" | tail -n 5 || true
if ((status == 0)) && [[ -n $(ls -A "$artifacts") ]]; then status=1; fi
if ((status != 0)); then
  grep -E -A 7 '^scanner_fuzz: |^==[0-9]+==ERROR|runtime error' "$log" | head -n 40 >&2 || true
  echo "scanner_fuzz FAILED (status $status); inputs kept in $artifacts:" >&2
  ls -l "$artifacts" >&2
  echo "replay one with: $out/fuzz/scanner_fuzz $artifacts/<file>" >&2
  exit 1
fi
runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 || true)
echo "scanner_fuzz: no mismatch in ${runs#\#} runs over ${seconds}s"
