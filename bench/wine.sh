#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows program's rows of bench/run.sh, run under wine: many worker
# threads against automatic, and the processor time the program takes while
# nobody reads its standard output.
#
#   bench/wine.sh EXE FILE DATA_DIR [TARGETS_FILE]
#       EXE is quenlis.exe, FILE the mailbox, DATA_DIR where the outputs and
#       the wine prefix go; the target rows are also appended to
#       TARGETS_FILE.
#
# The runs use a wine prefix of their own (DATA_DIR/wine-prefix, booted once
# and kept), so that no other wine program's server is touched, with one
# persistent wine server for all of them, ended at the end.
set -euo pipefail
export LC_ALL=C
unset QUENLIS_THREADS

if (($# < 3)); then
  sed -n '7,10s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
  exit 2
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=$(realpath "$1")
file=$(realpath "$2")
data=$(realpath "$3")
targets=${4:-/dev/null}
runs=3
many=32
stall_secs=3

WINEPREFIX=$data/wine-prefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
wine=$(PATH="/usr/lib/wine:$PATH" command -v wine64 || PATH="/usr/lib/wine:$PATH" command -v wine)
server=$(PATH="/usr/lib/wine:$PATH" command -v wineserver || echo wineserver)
out=$data/wine.out
result=$data/wine-result.txt
empty=$data/wine-empty.txt
fifo=$data/wine-stall.fifo
err=$data/wine-stderr.txt
times=$data/wine-time.txt

# Every stream of the server and of the services the prefix starts is
# /dev/null: they outlive the program that started them, and would hold a
# caller's pipe open.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "booting the wine prefix $WINEPREFIX"
  "$root/tools/wine-prefix" "$WINEPREFIX"
fi
"$server" -p </dev/null >/dev/null 2>&1 || true
finish() {
  "$server" -k </dev/null >/dev/null 2>&1 || true
  rm -f "$out" "$result" "$empty" "$fifo" "$err" "$times"
}
trap finish EXIT
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
: >"$empty"

calc() { awk "BEGIN { printf \"$1\", $2 }"; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
target_line() { printf '  %-62s %12s %10s  %s\n' "$@"; }
# target_row NAME VALUE LIMIT, printed and kept in TARGETS_FILE; strict
# keeps the limit out of the range met ("under", not "at most").
target_row() {
  local name=$1 value=$2 limit=$3 strict=${4:-0} line state
  state=$(awk -v v="$value" -v t="$limit" -v s="$strict" \
    'BEGIN { print ((s ? v < t : v <= t) ? "met" : "MISSED") }')
  line=$(target_line "$name" "$value" "$( ((strict)) && echo "< $limit" || echo "<= $limit")" \
    "$state")
  printf '%s\n' "$line"
  printf '%s\n' "$line" >>"$targets"
}

# run_once KEY: auto, tN (QUENLIS_THREADS=N) or empty (automatic on an empty
# file: what starting a program under wine costs); sets secs and kib.
run_once() {
  local key=$1 input=$file status=0 t0 t1
  local -a env=()
  case $key in
    auto) ;;
    t*) env=("QUENLIS_THREADS=${key#t}") ;;
    empty) input=$empty ;;
  esac
  rm -f "$out" "$result"
  t0=$EPOCHREALTIME
  env "${env[@]}" /usr/bin/time -f %M -o "$times" "$wine" "$exe" "$input" "$result" \
    </dev/null >"$out" 2>"$err" || status=$?
  t1=$EPOCHREALTIME
  if ((status != 0)); then
    echo "bench/wine.sh: failed (status $status): ${env[*]} $exe $input $result" >&2
    cat "$err" "$times" >&2
    exit 1
  fi
  secs=$(calc '%.6f' "$t1 - $t0")
  kib=$(tail -n 1 "$times")
}

# The same interleaved rounds as bench/run.sh's.
keys=(auto "t$many" empty)
declare -A all=() med=() peak=()
for key in "${keys[@]}"; do
  all[$key]=""
  peak[$key]=0
done
for ((r = 0; r < runs; ++r)); do
  for ((i = 0; i < ${#keys[@]}; ++i)); do
    key=${keys[(r + i) % ${#keys[@]}]}
    run_once "$key"
    all[$key]+=" $secs"
    if ((kib > peak[$key])); then peak[$key]=$kib; fi
  done
done
for key in "${keys[@]}"; do
  # shellcheck disable=SC2086 # the list of times is split on purpose
  med[$key]=$(median ${all[$key]})
done

echo "Windows under wine ($("$wine" --version 2>/dev/null || echo wine)): $exe on $file"
echo "  medians of $runs interleaved rounds; each time includes the start of wine," \
  "shown by the empty file's row; peak MiB is wine's process with the program in it"
echo
printf '  %-30s %10s %12s %10s\n' command "median s" "/ automatic" "peak MiB"
for key in "${keys[@]}"; do
  case $key in
    auto) label=automatic ;;
    empty) label="automatic, empty file" ;;
    *) label="QUENLIS_THREADS=${key#t}" ;;
  esac
  printf '  %-30s %10.3f %12s %10s\n' "$label" "${med[$key]}" \
    "$(calc '%.2f' "${med[$key]} / ${med[auto]}")" "$(mib "${peak[$key]}")"
done

# tree_ticks PID: the user time, in clock ticks, of PID and every process
# below it (wine may start helpers of its own as children).
tree_ticks() {
  local -a pids=("$1")
  local i=0 pid ppid total=0 stat
  while ((i < ${#pids[@]})); do
    while read -r pid ppid; do
      [[ $ppid == "${pids[i]}" ]] && pids+=("$pid")
    done < <(ps -e -o pid=,ppid=)
    i=$((i + 1))
  done
  for pid in "${pids[@]}"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    # The fields after the command's name, which may hold spaces: utime is
    # the 14th field of the line, the 12th after the name.
    stat=${stat##*) }
    read -ra fields <<<"$stat"
    total=$((total + fields[11]))
  done
  echo "$total"
}

# Standard output a pipe that nobody reads: the program fills it and must
# then wait without using the processor. The window starts once its first
# byte has come, and the pipe is drained at the end of it.
rm -f "$fifo" "$result"
mkfifo "$fifo"
"$wine" "$exe" "$file" "$result" </dev/null >"$fifo" 2>"$err" &
pid=$!
exec 3<"$fifo"
read -r -N 1 -u 3 _ || true
sleep 0.2
ticks0=$(tree_ticks "$pid")
sleep "$stall_secs"
ticks1=$(tree_ticks "$pid")
cat <&3 >/dev/null
exec 3<&-
status=0
wait "$pid" || status=$?
if ((status != 0)); then
  echo "bench/wine.sh: the stalled run failed (status $status)" >&2
  cat "$err" >&2
  exit 1
fi
stall_cpu=$(calc '%.2f' "($ticks1 - $ticks0) / $(getconf CLK_TCK)")
echo
echo "  standard output a pipe unread for $stall_secs s once the first byte came, then drained:" \
  "user CPU $stall_cpu s in those $stall_secs s (automatic)"

echo
target_line target value limit verdict
target_row "Windows, $many threads / automatic" "$(calc '%.2f' "${med[t$many]} / ${med[auto]}")" 3
target_row "Windows, user CPU s while output is stalled $stall_secs s" "$stall_cpu" 0.5 1
