#!/usr/bin/env bash
# Benchmarks quenlis on a generated mailbox against `wc -l` (the cost of
# touching every byte) and ripgrep's closest extraction, then runs the
# scanner micro benchmarks.
#
#   bench/run.sh [--crlf] [--keep-data] [SIZE]
#       SIZE of the mailbox, with a K, M or G suffix (powers of 1024);
#       default 1G. --crlf also measures a CR LF copy of the mailbox.
#   bench/run.sh --huge
#       The scale check: a source over 4 GiB with more than 2^32 line feeds;
#       checks the line numbers quenlis prints at its end. Needs about 11 GB
#       of free disk and some minutes; not run by CI.
#
# Builds with the bench preset into build/bench (BENCH_BUILD_DIR builds
# elsewhere) and keeps the generated files in its data/ folder, on the same
# file system as the outputs, until the end of the run.
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${BENCH_BUILD_DIR:-$root/build/bench}")
data=$build_dir/data
runs=5

usage() { sed -n '6,13s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

size=1G
crlf=0
huge=0
keep=0
for arg; do
  case $arg in
    --crlf) crlf=1 ;;
    --huge) huge=1 ;;
    --keep-data) keep=1 ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) size=$arg ;;
  esac
done

# --- tools and build ---------------------------------------------------------

missing=()
command -v rg >/dev/null || missing+=(ripgrep)
[[ -x /usr/bin/time ]] || missing+=(time)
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

# generate PATH SIZE [--crlf]: a mailbox, read once so it is in page cache.
generate() {
  local path=$1 bytes=$2
  shift 2
  made+=("$path")
  "$mailgen" --size "$bytes" "$@" "$path"
  cat "$path" >/dev/null
}

# measure OUT CMD...: runs CMD $runs times, standard input from /dev/null and
# standard output into OUT; sets med_s (median wall seconds) and peak_kib
# (the largest peak resident set of the runs, from GNU time).
measure() {
  local out=$1
  shift
  local -a times=()
  local i t0 t1 kib
  peak_kib=0
  for ((i = 0; i < runs; ++i)); do
    t0=$EPOCHREALTIME
    if ! /usr/bin/time -f %M -o "$data/time.txt" "$@" </dev/null >"$out"; then
      # rg says 1 when it finds nothing; anything else is a failed run.
      if [[ $1 != rg ]] || ! grep -q 'status 1$' "$data/time.txt"; then
        echo "bench/run.sh: failed: $*" >&2
        cat "$data/time.txt" >&2
        exit 1
      fi
    fi
    t1=$EPOCHREALTIME
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
    kib=$(tail -n 1 "$data/time.txt")
    if ((kib > peak_kib)); then peak_kib=$kib; fi
  done
  med_s=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
}

calc() { awk "BEGIN { printf \"$1\", $2 }"; }
mib() { calc '%.1f' "$1 / 1024"; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "MISSED") }'; }

# time_row COMMAND SECONDS KIB BYTES
time_row() {
  printf '  %-16s %10.3f %8.2f %10s\n' "$1" "$2" "$(calc '%.4f' "$4 / $2 / 1e9")" "$(mib "$3")"
}

# bench_file LABEL PATH: times the three commands on PATH and prints a table.
bench_file() {
  local label=$1 file=$2 bytes lines
  bytes=$(stat -c %s "$file")
  lines=$(wc -l <"$file")
  made+=("$data/quenlis.out" "$data/rg.out" "$data/wc.out")

  measure /dev/null "$quenlis" "$file" "$data/quenlis.out"
  local q_s=$med_s q_kib=$peak_kib
  measure "$data/wc.out" wc -l "$file"
  local w_s=$med_s w_kib=$peak_kib
  measure "$data/rg.out" rg -a -o -i --no-mmap 'to:[\s(]*[^\s)]+' "$file"
  local r_s=$med_s r_kib=$peak_kib

  echo
  echo "$label: $file"
  echo "  $bytes bytes, $lines lines; medians of $runs runs, file in page cache"
  echo
  printf '  %-16s %10s %8s %10s\n' command "median s" "GB/s" "peak MiB"
  time_row quenlis "$q_s" "$q_kib" "$bytes"
  time_row "wc -l" "$w_s" "$w_kib" "$bytes"
  time_row "rg extraction" "$r_s" "$r_kib" "$bytes"
  echo
  printf '  %-24s %8s %10s  %s\n' ratio value target verdict
  local r1 r2
  r1=$(calc '%.2f' "$q_s / $w_s")
  r2=$(calc '%.2f' "$q_s / $r_s")
  printf '  %-24s %8s %10s  %s\n' "quenlis / wc -l" "$r1" "<= 2.0" "$(verdict "$r1" 2.0)"
  printf '  %-24s %8s %10s  %s\n' "quenlis / rg" "$r2" "<= 0.5" "$(verdict "$r2" 0.5)"
  printf '  %-24s %8s %10s  %s\n' "quenlis peak MiB" "$(mib "$q_kib")" "<= 4.0" \
    "$(verdict "$q_kib" 4096)"
  echo
  echo "  outputs: quenlis wrote $(wc -l <"$data/quenlis.out") records," \
    "rg printed $(wc -l <"$data/rg.out") matches"
  last_q_kib=$q_kib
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
  "$mailgen" --size "$mailbox_bytes" "$file"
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

mbox=$data/mail-lf.mbox
echo "generating a $size mailbox"
generate "$mbox" "$size"
bench_file "LF mailbox" "$mbox"
big_kib=$last_q_kib

if ((crlf)); then
  generate "$data/mail-crlf.mbox" "$size" --crlf
  bench_file "CR LF mailbox" "$data/mail-crlf.mbox"
fi

small=$data/mail-10m.mbox
generate "$small" 10M
measure /dev/null "$quenlis" "$small" "$data/quenlis.out"
echo
echo "memory stays flat: quenlis peak resident set"
printf '  %-24s %8s %10s  %s\n' input "MiB" target verdict
printf '  %-24s %8s %10s  %s\n' "10 MiB mailbox" "$(mib "$peak_kib")" "<= 4.0" \
  "$(verdict "$peak_kib" 4096)"
printf '  %-24s %8s %10s  %s\n' "$size mailbox" "$(mib "$big_kib")" "<= 4.0" \
  "$(verdict "$big_kib" 4096)"

echo
echo "scanner alone, in memory (Google Benchmark):"
"$scanner_bench" --benchmark_min_time=0.3
