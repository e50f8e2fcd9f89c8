#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Windows .zip of a Windows build tree twice, with a different
# umask and a second between the two, and checks that the two are the same
# bytes and hold exactly the program (with its manifest), the licence, the
# README for Windows with CR LF line ends, the manual page as text and the
# sample mailbox, at the top of the archive; then runs the program from the
# unpacked archive on that sample under the build's emulator, when it has
# one, and compares what it shows with what the README says it shows.
#
#   tests/zip_test.sh BUILD_DIR      (e.g. build/windows, configured and built)

set -euo pipefail

build=${1:?usage: tests/zip_test.sh BUILD_DIR}
build=$(cd "$build" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quenlis-zip.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

fail() {
  echo "zip_test: $*" >&2
  exit 1
}

make_zip() {
  local out=$1 mask=$2
  (umask "$mask" && cd "$build" && cpack -G ZIP -B "$out" >"$out.log" 2>&1) ||
    { cat "$out.log" >&2; fail "cpack failed"; }
  local zips=("$out"/*.zip)
  [[ ${#zips[@]} == 1 && -f ${zips[0]} ]] || fail "cpack made no single .zip in $out"
  echo "${zips[0]}"
}

first=$(make_zip "$work/one" 022)
sleep 1
second=$(make_zip "$work/two" 002)
[[ $(basename "$first") == quenlis-*-windows-x86_64.zip ]] || fail "unexpected name $(basename "$first")"
cmp -s "$first" "$second" || fail "two runs of cpack gave different bytes"

# The entries, below the one folder the archive unpacks into.
top=$(basename "$first" .zip)
want="$top/LICENSE
$top/README.txt
$top/quenlis.exe
$top/quenlis.txt
$top/sample.mbox"
got=$(python3 -c 'import sys, zipfile
print("\n".join(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$first")
[[ $got == "$want" ]] || fail "entries differ:
$got"

mkdir "$work/unpacked"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$first" "$work/unpacked"
dir=$work/unpacked/$top
cmp -s "$dir/LICENSE" "$(dirname "$0")/../LICENSE" || fail "LICENSE is not the licence"
cmp -s "$dir/README.txt" "$(dirname "$0")/../doc/README-windows.txt" || fail "README.txt is not doc/README-windows.txt"
# Notepad's line ends: every line feed after a carriage return, and a last
# line that has its own.
python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
sys.exit(0 if data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n") else 1)' "$dir/README.txt" ||
  fail "README.txt has a line feed without a carriage return before it"
cmp -s "$dir/sample.mbox" "$(dirname "$0")/../examples/sample.mbox" || fail "sample.mbox is not examples/sample.mbox"
grep -q 'Unable to open file' "$dir/quenlis.txt" || fail "quenlis.txt is not the manual page"
if grep -q $'\e\|\b' "$dir/quenlis.txt"; then fail "quenlis.txt holds terminal escapes"; fi
[[ $(head -c 2 "$dir/quenlis.exe") == MZ ]] || fail "quenlis.exe is no Windows program"
# Its manifest is in it: long paths, and the rights of whoever starts it.
for want in '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
            '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'; do
  grep -qaF "$want" "$dir/quenlis.exe" || fail "quenlis.exe has no manifest with $want"
done

# The packed program runs on the packed sample as README.txt says: the lines
# it shows there (indented, after "It shows"), and three records.
emulator=$(sed -n 's/^QUENLIS_WINE:FILEPATH=//p' "$build/CMakeCache.txt")
if [[ -n $emulator && -x $emulator ]]; then
  prefix=$(sed -n 's/^QUENLIS_WINEPREFIX:PATH=//p' "$build/CMakeCache.txt")
  (cd "$dir" && WINEPREFIX=$prefix WINEDEBUG=-all "$emulator" "$dir/quenlis.exe" sample.mbox out.txt </dev/null \
    >"$work/stdout" 2>"$work/stderr") || fail "the packed program failed: $(cat "$work/stderr")"
  [[ $(wc -l <"$dir/out.txt") == 3 ]] || fail "the packed program stored $(wc -l <"$dir/out.txt") records, not 3"
  tr -d '\r' <"$dir/README.txt" |
    awk '/^It shows$/ { on = 1; next } on && /^  / { sub(/^  /, ""); print; seen = 1; next } seen { exit }' \
      >"$work/shown"
  [[ -s $work/shown ]] || fail "README.txt shows no run of the sample after \"It shows\""
  cmp -s "$work/shown" "$work/stdout" ||
    fail "README.txt shows another run of the sample than the program's:
$(diff -u --label README.txt --label program "$work/shown" "$work/stdout")"
fi
echo "zip_test: $(basename "$first") is reproducible and whole"
