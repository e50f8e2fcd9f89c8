#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmarks quenlis on a generated mailbox against `wc -l` (the cost of
# touching every byte) and ripgrep's closest extraction: how it scales with
# worker threads, on two CPUs, on dense candidates, from a cold page cache,
# and how much memory it takes; then runs the scanner micro benchmarks.
# quenlis' standard output goes to a regular file, as ripgrep's does, and
# every run writes new files.
#
#   bench/run.sh [--mix real|sparse] [--crlf] [--keep-data] [SIZE]
#       SIZE of the mailbox, with a K, M or G suffix (powers of 1024);
#       default 1G. --mix chooses mailgen's mix (default real, the keyword
#       density of ordinary mail; sparse is the attachment-heavy one).
#       --crlf also measures a CR LF copy of the mailbox.
#   bench/run.sh --huge
#       The scale check: a source over 4 GiB with more than 2^32 line feeds;
#       checks the line numbers quenlis prints at its end. Needs about 11 GB
#       of free disk and some minutes; not run by CI.
#
# Builds with the bench preset into build/bench (BENCH_BUILD_DIR builds
# elsewhere) and keeps the generated files in its data/ folder, on the same
# file system as the outputs, until the end of the run. The cold-cache table
# needs root, for /proc/sys/vm/drop_caches.
set -euo pipefail
export LC_ALL=C
# The automatic rows must not inherit a choice from the caller's shell.
unset QUENLIS_THREADS

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${BENCH_BUILD_DIR:-$root/build/bench}")
data=$build_dir/data
runs=5
# A cold run reads the whole file from disk, so fewer of them.
cold_runs=3
thread_counts=(1 2 4 8)
pin_cpus=0,1
rg_pattern='to:[\s(]*[^\s)]+'

usage() { sed -n '7,15s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

size=1G
mix=real
crlf=0
huge=0
keep=0
while (($#)); do
  case $1 in
    --crlf) crlf=1 ;;
    --huge) huge=1 ;;
    --keep-data) keep=1 ;;
    --mix)
      (($# > 1)) || { usage >&2; exit 2; }
      mix=$2
      shift
      ;;
    --mix=*) mix=${1#--mix=} ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) size=$1 ;;
  esac
  shift
done
case $mix in
  real | sparse) ;;
  *) echo "bench/run.sh: unknown mix '$mix' (real or sparse)" >&2; exit 2 ;;
esac

# --- tools and build ---------------------------------------------------------

missing=()
command -v rg >/dev/null || missing+=(ripgrep)
[[ -x /usr/bin/time ]] || missing+=(time)
command -v taskset >/dev/null || missing+=(util-linux)
if ((${#missing[@]})); then
  echo "installing ${missing[*]} from Debian's packages"
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

echo "building the bench preset into $build_dir"
build_log=$(mktemp)
cd "$root"
if [[ -n ${BENCH_BUILD_DIR:-} ]]; then
  build_ok() { cmake --preset bench -B "$build_dir" && cmake --build "$build_dir"; }
else
  build_ok() { cmake --workflow --preset bench; }
fi
if ! build_ok >"$build_log" 2>&1; then
  cat "$build_log" >&2
  rm -f "$build_log"
  echo "bench/run.sh: the build failed" >&2
  exit 1
fi
rm -f "$build_log"

quenlis=$build_dir/quenlis
mailgen=$build_dir/bench/mailgen
scanner_bench=$build_dir/bench/scanner_bench

mkdir -p "$data"
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "machine: ${cpu:-unknown processor}, $(nproc) cores; $(rg --version | head -n 1)"
made=()
cleanup() {
  ((keep)) || rm -f "${made[@]}" "$data/time.txt"
}
trap cleanup EXIT

# --- helpers -----------------------------------------------------------------

# generate PATH SIZE [MAILGEN OPTION...]: a mailbox of the chosen mix, read
# once so it is in page cache.
generate() {
  local path=$1 bytes=$2
  shift 2
  made+=("$path")
  "$mailgen" --size "$bytes" --mix "$mix" "$@" "$path"
  cat "$path" >/dev/null
}

calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# KiB to MiB; a peak a little lower at the larger size shows as 0.0, not -0.0.
mib() { awk -v k="$1" 'BEGIN { v = sprintf("%.1f", k / 1024); print (v == "-0.0" ? "0.0" : v) }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "MISSED") }'; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }

drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

# The commands measured, by key: tN is quenlis with N worker threads, auto
# quenlis with QUENLIS_THREADS unset, wc is `wc -l`, rg the extraction; a
# "pin-" prefix runs the command on $pin_cpus alone. Each quenlis key writes
# its own result file, so the results of the thread counts can be compared.
label_of() {
  local base=${1#pin-}
  base=${base#x-}
  case $base in
    t1) echo "1 thread" ;;
    t*) echo "${base#t} threads" ;;
    auto) echo "automatic" ;;
    wc) echo "wc -l" ;;
    rg) echo "rg extraction" ;;
  esac
}

result_of() { echo "$data/result-$1.txt"; }

# run_once KEY FILE: one run of KEY on FILE, standard input from /dev/null and
# standard output to a regular file, as users have them; sets secs (wall
# seconds) and kib (peak resident set, from GNU time).
run_once() {
  local key=$1 file=$2 base=${1#pin-} out=$data/quenlis.out threads="" status=0
  base=${base#x-}
  local -a pin=() cmd=()
  if [[ $key == pin-* ]]; then pin=(taskset -c "$pin_cpus"); fi
  case $base in
    t*)
      threads=${base#t}
      cmd=("$quenlis" "$file" "$(result_of "$key")")
      ;;
    auto) cmd=("$quenlis" "$file" "$(result_of "$key")") ;;
    wc)
      cmd=(wc -l "$file")
      out=$data/wc.out
      ;;
    rg)
      cmd=(rg -a -o -i --no-mmap "$rg_pattern" "$file")
      out=$data/rg.out
      ;;
    *) echo "bench/run.sh: no command $key" >&2; exit 1 ;;
  esac
  # Each run writes new files, as a user writing to a new result file does:
  # rewriting the last run's files would add the file system's own cost of
  # a file truncated and written again (ext4 writes such a file out at its
  # close, and the next truncation waits for that), which is not the
  # program's and differs from one file system to the next.
  rm -f "$out"
  if [[ $base != wc && $base != rg ]]; then rm -f "$(result_of "$key")"; fi
  local t0 t1
  t0=$EPOCHREALTIME
  if [[ -n $threads ]]; then
    QUENLIS_THREADS=$threads /usr/bin/time -f %M -o "$data/time.txt" "${pin[@]}" "${cmd[@]}" \
      </dev/null >"$out" || status=$?
  else
    /usr/bin/time -f %M -o "$data/time.txt" "${pin[@]}" "${cmd[@]}" </dev/null >"$out" ||
      status=$?
  fi
  t1=$EPOCHREALTIME
  # rg says 1 when it finds nothing; anything else is a failed run.
  if ((status != 0)) && ! [[ $base == rg && $status == 1 ]]; then
    echo "bench/run.sh: failed (status $status): ${cmd[*]}" >&2
    cat "$data/time.txt" >&2
    exit 1
  fi
  secs=$(calc '%.6f' "$t1 - $t0")
  kib=$(tail -n 1 "$data/time.txt")
}

# rounds N FILE KEY...: N rounds, each running every KEY once, so that the
# machine's drift falls on all of them alike and the ratios of one run can be
# trusted. Each round starts one command further on: a run just after rg's
# (which writes its matches) is often slower, and that must not always hit
# the same command. With cold=1 the page cache is dropped before each run.
# Sets med[KEY] (median seconds) and peak[KEY] (largest peak KiB of the runs).
declare -A med=() peak=()
cold=0
other_file=
rounds() {
  local n=$1 file=$2 key r i
  shift 2
  local -a keys=("$@")
  local -A times=()
  for key in "${keys[@]}"; do
    times[$key]=""
    peak[$key]=0
    made+=("$(result_of "$key")")
  done
  for ((r = 0; r < n; ++r)); do
    for ((i = 0; i < ${#keys[@]}; ++i)); do
      key=${keys[(r + i) % ${#keys[@]}]}
      if ((cold)); then drop_caches; fi
      # An "x-" key runs on the other file, so that two files can be timed
      # in the same rounds.
      if [[ $key == x-* ]]; then run_once "$key" "$other_file"; else run_once "$key" "$file"; fi
      times[$key]+=" $secs"
      if ((kib > peak[$key])); then peak[$key]=$kib; fi
    done
  done
  for key; do
    # shellcheck disable=SC2086 # the list of times is split on purpose
    med[$key]=$(median ${times[$key]})
  done
}

# time_table BYTES BASE KEY...: median, GB/s, ratio to BASE's median and peak
# memory of each KEY.
time_table() {
  local bytes=$1 base=$2 key
  shift 2
  printf '  %-16s %10s %8s %9s %10s\n' command "median s" "GB/s" "/ $(label_of "$base")" \
    "peak MiB"
  # Rounded once, by awk, so a ratio here reads the same as in the targets.
  for key; do
    printf '  %-16s %10.3f %8s %9s %10s\n' "$(label_of "$key")" "${med[$key]}" \
      "$(calc '%.2f' "$bytes / ${med[$key]} / 1e9")" "$(ratio "$key" "$base")" \
      "$(mib "${peak[$key]}")"
  done
}

target_header() { printf '  %-32s %8s %10s  %s\n' target value limit verdict; }
# target_row NAME VALUE LIMIT
target_row() {
  printf '  %-32s %8s %10s  %s\n' "$1" "$2" "<= $3" "$(verdict "$2" "$3")"
}
ratio() { calc '%.2f' "${med[$1]} / ${med[$2]}"; }

# same_results KEY...: "yes" when every KEY's result file equals the first's.
same_results() {
  local first key
  first=$(result_of "$1")
  for key; do
    cmp -s "$first" "$(result_of "$key")" || { echo no; return; }
  done
  echo yes
}

# --- the tables --------------------------------------------------------------

# scaling_table LABEL PATH: quenlis at each thread count and automatic, wc -l
# and rg, in page cache.
scaling_table() {
  local label=$1 file=$2 bytes lines key
  bytes=$(stat -c %s "$file")
  lines=$(wc -l <"$file")
  local -a keys=()
  for key in "${thread_counts[@]}"; do keys+=("t$key"); done
  keys+=(auto)
  rounds "$runs" "$file" "${keys[@]}" wc rg

  echo
  echo "$label: $file ($mix mix)"
  echo "  $bytes bytes, $lines lines; medians of $runs interleaved rounds, file in page cache"
  echo
  time_table "$bytes" wc "${keys[@]}" wc rg
  echo
  local same
  same=$(same_results "${keys[@]}")
  target_header
  target_row "automatic / wc -l" "$(ratio auto wc)" 0.35
  target_row "automatic / wc -l (stretch)" "$(ratio auto wc)" 0.25
  target_row "one thread / wc -l" "$(ratio t1 wc)" 1.5
  target_row "one thread / rg" "$(ratio t1 rg)" 0.5
  printf '  %-32s %8s %10s  %s\n' "results equal one thread's" "$same" yes \
    "$([[ $same == yes ]] && echo met || echo MISSED)"
  echo
  echo "  outputs: quenlis wrote $(wc -l <"$(result_of t1)") records with one thread," \
    "rg printed $(wc -l <"$data/rg.out") matches"
}

# pinned_table PATH: automatic, one thread and wc -l on two CPUs.
pinned_table() {
  local file=$1 bytes
  bytes=$(stat -c %s "$file")
  echo
  if ! taskset -c "$pin_cpus" true 2>/dev/null; then
    echo "2 CPUs: skipped, this process may not run on CPUs $pin_cpus"
    return
  fi
  rounds "$runs" "$file" pin-auto pin-t1 pin-wc
  echo "2 CPUs: every command under taskset -c $pin_cpus; medians of $runs interleaved rounds"
  echo
  time_table "$bytes" pin-wc pin-auto pin-t1 pin-wc
  echo
  target_header
  target_row "automatic / wc -l, 2 CPUs" "$(ratio pin-auto pin-wc)" 1.0
}

# repeat_to FILE SIZE UNIT: FILE filled with UNIT over and over, cut to SIZE
# bytes. Appended a MiB at a time: a pipe into head would end its writer
# with SIGPIPE, which set -e takes for a failure.
repeat_to() {
  local file=$1 bytes=$2 block=$3
  while ((${#block} < 1 << 20)); do block+=$block; done
  : >"$file"
  while (($(stat -c %s "$file") < bytes)); do printf '%s' "$block" >>"$file"; done
  truncate -s "$bytes" "$file"
}

# dense_table MAILBOX: the inputs where candidates come close together: 256
# MiB of nothing but them, the mailbox behind 3 MB of them, and the mailbox
# with a run of 1 MiB of them every 64 MiB; all in page cache.
dense_table() {
  local mbox=$1 dense=$data/dense.txt prefixed=$data/dense-prefix.mbox runs_file=$data/dense-runs.mbox
  local pairs=$data/dense-pairs.txt piece=$data/piece.mbox
  local unit_pairs=$'To: alice@example.com To: bob@example.org\n'
  made+=("$dense" "$prefixed" "$runs_file" "$pairs" "$piece")
  echo
  echo "dense candidates: medians of $runs interleaved rounds, files in page cache"
  echo
  repeat_to "$dense" $((256 << 20)) $'To: a@b.c\n'
  cat "$dense" >/dev/null
  rounds "$runs" "$dense" t1 auto
  local dense_ratio dense_peak dense_same
  dense_ratio=$(ratio auto t1)
  dense_peak=$(mib "${peak[auto]}")
  dense_same=$(same_results t1 auto)
  printf '  %-36s %10s %10s %8s %10s  %s\n' input "1 thread" automatic ratio "peak MiB" \
    "same result"
  printf '  %-36s %10.3f %10.3f %8s %10s  %s\n' "256 MiB of To: a@b.c LF" "${med[t1]}" \
    "${med[auto]}" "$dense_ratio" "$dense_peak" "$dense_same"
  rm -f "$dense"

  # The mailbox alone and behind 3 MB of dense lines, automatic both.
  repeat_to "$pairs" 3000000 "$unit_pairs"
  cat "$pairs" "$mbox" >"$prefixed"
  rm -f "$pairs"
  cat "$prefixed" >/dev/null
  other_file=$prefixed
  rounds "$runs" "$mbox" auto x-auto
  other_file=
  local prefix_ratio prefix_peak=${peak[x-auto]}
  prefix_ratio=$(ratio x-auto auto)
  printf '  %-36s %10s %10.3f %8s %10s\n' "$size mailbox" "" "${med[auto]}" "" \
    "$(mib "${peak[auto]}")"
  printf '  %-36s %10s %10.3f %8s %10s\n' "the same behind 3 MB of dense lines" "" \
    "${med[x-auto]}" "$prefix_ratio" "$(mib "$prefix_peak")"
  rm -f "$prefixed"

  # 1 MiB of dense lines after every 64 MiB of the mailbox.
  repeat_to "$pairs" $((1 << 20)) "$unit_pairs"
  : >"$runs_file"
  local i=0
  while :; do
    dd if="$mbox" of="$piece" bs=1M skip=$((i * 64)) count=64 status=none
    [[ -s $piece ]] || break
    cat "$piece" "$pairs" >>"$runs_file"
    i=$((i + 1))
  done
  rm -f "$pairs" "$piece"
  cat "$runs_file" >/dev/null
  rounds "$runs" "$runs_file" t1 auto
  printf '  %-36s %10.3f %10.3f %8s %10s  %s\n' "the same with 1 MiB of them per 64 MiB" \
    "${med[t1]}" "${med[auto]}" "$(ratio auto t1)" "$(mib "${peak[auto]}")" \
    "$(same_results t1 auto)"
  local runs_peak=${peak[auto]}
  rm -f "$runs_file"
  echo
  target_header
  target_row "dense lines, automatic / 1 thread" "$dense_ratio" 0.3
  target_row "dense prefix, with / without" "$prefix_ratio" 1.2
  target_row "dense lines, automatic peak MiB" "$dense_peak" 16.0
  target_row "dense prefix, automatic peak MiB" "$(mib "$prefix_peak")" 16.0
  target_row "dense runs, automatic peak MiB" "$(mib "$runs_peak")" 16.0
}

# worst_table: the whole program on inputs that are hard on the threaded run
# (candidates too dense for the workers' lists, boundaries that never settle,
# a keyword place every 4 bytes), 256 MiB each: automatic must not be slower
# than one thread, and both stay linear.
worst_table() {
  local name unit file i
  local -a names=("To: a@b.c LF" "To: a@b.c To: d@e.f LF" "To: To: " "tTo:")
  local -a units=($'To: a@b.c\n' $'To: a@b.c To: d@e.f\n' 'To: To: ' 'tTo:')
  echo
  echo "worst cases end to end: 256 MiB of one unit repeated; medians of 3 interleaved rounds"
  echo
  printf '  %-24s %10s %10s %8s %10s  %s\n' unit "1 thread" automatic "ratio" "peak MiB" \
    "same result"
  for ((i = 0; i < ${#units[@]}; ++i)); do
    name=${names[i]}
    unit=${units[i]}
    file=$data/worst-$i.txt
    made+=("$file")
    repeat_to "$file" $((256 << 20)) "$unit"
    cat "$file" >/dev/null
    rounds 3 "$file" t1 auto
    printf '  %-24s %10.3f %10.3f %8s %10s  %s\n' "$name" "${med[t1]}" "${med[auto]}" \
      "$(ratio auto t1)" "$(mib "${peak[auto]}")" "$(same_results t1 auto)"
    rm -f "$file"
  done
}

# cold_table PATH: automatic, one thread and wc -l, each run reading the file
# from disk.
cold_table() {
  local file=$1 bytes fs
  bytes=$(stat -c %s "$file")
  echo
  if ((EUID != 0)); then
    echo "cold cache: skipped, dropping the page cache needs root"
    return
  fi
  fs=$(stat -f -c %T "$file")
  if [[ $fs == tmpfs || $fs == ramfs ]]; then
    echo "cold cache: skipped, $file is on $fs, not on a disk"
    return
  fi
  if ! drop_caches 2>/dev/null; then
    echo "cold cache: skipped, /proc/sys/vm/drop_caches cannot be written here"
    return
  fi
  cold=1
  rounds "$cold_runs" "$file" auto t1 wc
  cold=0
  echo "cold cache: sync; echo 3 > /proc/sys/vm/drop_caches before each run ($fs);" \
    "medians of $cold_runs interleaved rounds"
  echo
  time_table "$bytes" wc auto t1 wc
  echo
  target_header
  target_row "automatic / one thread, cold" "$(ratio auto t1)" 1.1
}

# memory_table SMALL_PATH: peak memory at 10 MiB and at SIZE, the SIZE
# figures taken from the scaling table just run.
memory_table() {
  local small=$1
  local big_t1=${peak[t1]} big_auto=${peak[auto]}
  rounds "$runs" "$small" t1 auto
  local small_t1=${peak[t1]} small_auto=${peak[auto]}
  echo
  echo "memory: quenlis peak resident set (GNU time %M, largest of $runs runs)"
  echo
  printf '  %-16s %10s %10s\n' input "1 thread" automatic
  printf '  %-16s %10s %10s\n' "10 MiB mailbox" "$(mib "$small_t1")" "$(mib "$small_auto")"
  printf '  %-16s %10s %10s\n' "$size mailbox" "$(mib "$big_t1")" "$(mib "$big_auto")"
  echo
  target_header
  target_row "one thread, 10 MiB, MiB" "$(mib "$small_t1")" 4.0
  target_row "one thread, $size, MiB" "$(mib "$big_t1")" 4.0
  target_row "automatic, 10 MiB, MiB" "$(mib "$small_auto")" 16.0
  target_row "automatic, $size, MiB" "$(mib "$big_auto")" 16.0
  # Flat: the big mailbox costs at most 1 MiB more than the small one, so
  # nothing grows with the input.
  target_row "one thread, growth MiB" "$(mib "$((big_t1 - small_t1))")" 1.0
  target_row "automatic, growth MiB" "$(mib "$((big_auto - small_auto))")" 1.0
}

# --- the scale check ---------------------------------------------------------

huge_check() {
  # A 1 GiB mailbox, a guard line, 4.4e9 line feeds (more than 2^32 on their
  # own), then two addresses and a rejected token on the last three lines.
  local mailbox_bytes=$((1 << 30)) lf_run=4400000000
  local tail_text=$'To: a@b.c\nTo: x@y.z\nTo: end\n'
  local file=$data/huge.mbox
  local total=$((mailbox_bytes + 3 + lf_run + ${#tail_text}))
  local avail
  avail=$(df --output=avail -B1 "$data" | tail -n 1)
  if ((avail < 2 * total)); then
    echo "bench/run.sh: refusing the huge run: $total bytes needed twice, $avail free in $data" >&2
    exit 1
  fi

  echo
  echo "scale check: generating $total bytes in $file"
  made+=("$file" "$data/huge.out" "$data/huge.stdout")
  "$mailgen" --size "$mailbox_bytes" --mix "$mix" "$file"
  local mailbox_lines
  mailbox_lines=$(wc -l <"$file")
  # Ends any candidate the cut mailbox left open, so the run of line feeds
  # starts in the search state whatever the mailbox's last bytes were.
  {
    printf ' x\n'
    { yes '' || :; } | head -c "$lf_run"
    printf '%s' "$tail_text"
  } >>"$file"
  cat "$file" >/dev/null

  local bytes lines expected_lines
  bytes=$(stat -c %s "$file")
  lines=$(wc -l <"$file")
  expected_lines=$((mailbox_lines + 1 + lf_run + 3))

  local t0 t1 kib
  t0=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$data/time.txt" "$quenlis" "$file" "$data/huge.out" \
    </dev/null >"$data/huge.stdout"; then
    echo "bench/run.sh: quenlis failed on $file" >&2
    cat "$data/time.txt" >&2
    exit 1
  fi
  t1=$EPOCHREALTIME
  kib=$(tail -n 1 "$data/time.txt")
  local secs
  secs=$(calc '%.3f' "$t1 - $t0")

  # The last three lines end on line feeds number lines-2, lines-1 and lines,
  # and a candidate ended by its own line feed carries the next number.
  local want_a="Match found at string $((lines - 1)): \"a@b.c\""
  local want_x="Match found at string $lines: \"x@y.z\""
  local want_end="Wrong match at string $((lines + 1)): \"end\" is not email!"
  local got_match got_end got_record
  got_match=$(tail -n 3 "$data/huge.stdout" | sed -n 1p)
  got_end=$(tail -n 3 "$data/huge.stdout" | sed -n 2p)
  got_record=$(tail -n 1 "$data/huge.out")

  echo "  $bytes bytes, $lines line feeds (2^31 = 2147483648, 2^32 = 4294967296)"
  echo "  line feeds by construction: $expected_lines"
  echo "  quenlis: $secs s, $(calc '%.2f' "$bytes / $secs / 1e9") GB/s, peak $(mib "$kib") MiB"
  echo "  last lines printed:"
  tail -n 3 "$data/huge.stdout" | sed 's/^/    /'
  local ok=1
  ((lines == expected_lines)) || ok=0
  if [[ $got_match == "$want_a" ]]; then
    [[ $got_record == a@b.c ]] || ok=0
  elif [[ $got_match == "$want_x" ]]; then
    [[ $got_record == x@y.z ]] || ok=0
  else
    ok=0
  fi
  [[ $got_end == "$want_end" ]] || ok=0
  if ((ok)); then
    echo "  PASS: line numbers past 2^32 are exact"
  else
    echo "  expected:"
    echo "    $want_a   (or)   $want_x"
    echo "    $want_end"
    echo "  FAIL"
    exit 1
  fi
}

if ((huge)); then
  huge_check
  exit 0
fi

# --- the default run ---------------------------------------------------------

made+=("$data/wc.out" "$data/rg.out" "$data/quenlis.out")
mbox=$data/mail-lf.mbox
echo "generating a $size mailbox ($mix mix)"
generate "$mbox" "$size"
scaling_table "LF mailbox" "$mbox"

# The memory table takes the SIZE figures from the LF scaling table.
small=$data/mail-10m.mbox
generate "$small" 10M
memory_table "$small"

if ((crlf)); then
  generate "$data/mail-crlf.mbox" "$size" --crlf
  scaling_table "CR LF mailbox" "$data/mail-crlf.mbox"
fi

pinned_table "$mbox"
dense_table "$mbox"
worst_table
# Last of the timed tables: it leaves the page cache empty.
cold_table "$mbox"

echo
echo "scanner alone, in memory (Google Benchmark):"
"$scanner_bench" --benchmark_min_time=0.3
