#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2317  # functions called from a trap, through check, or as check_$name
# Installs quenlis into a temporary prefix, builds the Debian package and,
# when run as root, installs and removes it with dpkg.
#
#   tests/packaging_test.sh [BUILD_DIR]
#
# BUILD_DIR is a configured build tree (e.g. build/release); it is built
# first if it is out of date. Without it a release build is made in a
# temporary directory. Nothing is left behind but the build tree's own
# install_manifest.txt; the package is installed only when no quenlis is on
# the system already, and is removed again on every way out.

set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/.." && pwd)

usage_text='Bad count of arguments! Usage: quenlis <srcfile> <dstfile>
Press return to continue...'
maintainer='Quenlis developers <maintainers@users.noreply.c-seed-d59ba822.example>'

passed=0
failed=0
skipped=0
work=$(mktemp -d "${TMPDIR:-/tmp}/quenlis-packaging.XXXXXX")
we_installed=0

cleanup() {
  if [[ $we_installed == 1 ]] && dpkg-query -W quenlis >/dev/null 2>&1; then
    dpkg -r quenlis >/dev/null 2>&1 || echo "packaging: could not remove the quenlis package" >&2
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }
skip() { skipped=$((skipped + 1)); echo "skipped: $1"; }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# same DESCRIPTION EXPECTED ACTUAL
same() {
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3"
  fi
}
finish() {
  echo "packaging: $passed passed, $failed failed, $skipped skipped"
  [[ $failed == 0 ]]
  exit
}
die() {
  fail "$1"
  finish
}

# --- The build tree --------------------------------------------------------

if [[ $# -ge 1 ]]; then
  build_dir=$(cd "$1" 2>/dev/null && pwd) || die "build directory $1 exists"
  [[ -f $build_dir/CMakeCache.txt ]] || die "$build_dir is a configured build tree"
else
  build_dir=$work/build
  cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUENLIS_TESTS=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; die "configure a release build"; }
fi
cmake --build "$build_dir" --target quenlis >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; die "build quenlis in $build_dir"; }

# --- cmake --install into a temporary prefix -------------------------------

prefix=$work/prefix
if cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1; then
  pass "cmake --install --prefix $prefix"
else
  cat "$work/install.log"
  die "cmake --install --prefix $prefix"
fi
check "bin/quenlis is installed and executable" test -x "$prefix/bin/quenlis"
check "share/man/man1/quenlis.1 is installed" test -f "$prefix/share/man/man1/quenlis.1"
check "the installed page is doc/quenlis.1" \
  cmp -s "$source_dir/doc/quenlis.1" "$prefix/share/man/man1/quenlis.1"

# The page must format without a single warning.
man_warnings=$(man --warnings -l "$prefix/share/man/man1/quenlis.1" 2>&1 >/dev/null)
same "man --warnings -l on the installed page" "" "$man_warnings"
groff_warnings=$(groff -ww -man -z "$prefix/share/man/man1/quenlis.1" 2>&1)
same "groff -ww -man -z on the installed page" "" "$groff_warnings"
man_name=$(MANPATH="$prefix/share/man" man -w quenlis 2>&1)
same "man finds the page under the prefix" "$prefix/share/man/man1/quenlis.1" "$man_name"

# The installed binary runs: without arguments it prints the usage text only
# and exits with 255 (-1), after the wait that </dev/null ends at once.
out=$("$prefix/bin/quenlis" </dev/null 2>"$work/stderr")
status=$?
same "installed quenlis without arguments exits with 255" 255 "$status"
same "installed quenlis without arguments prints the usage text" "$usage_text" "$out"
same "installed quenlis without arguments writes nothing to stderr" "" "$(cat "$work/stderr")"

# And it harvests: a is passed over, b reported, John rejected.
printf 'To: a@example.org\r\nTo: John\r\nTo: b@example.org\r\n' >"$work/src.txt"
"$prefix/bin/quenlis" "$work/src.txt" "$work/dst.txt" </dev/null >"$work/stdout" 2>&1
same "installed quenlis on a small source exits with 0" 0 "$?"
same "installed quenlis writes the one reported address" "b@example.org" "$(cat "$work/dst.txt")"
grep -qxF 'Match found at string 3: "b@example.org"' "$work/stdout"
check "installed quenlis prints the Match found line" test $? -eq 0

# --- cpack -G DEB ------------------------------------------------------------

arch=$(dpkg --print-architecture)
deb_dir=$work/deb
# -B keeps the package and cpack's staging tree out of the build tree.
if (cd "$build_dir" && cpack -G DEB -B "$deb_dir") >"$work/cpack.log" 2>&1; then
  pass "cpack -G DEB"
else
  cat "$work/cpack.log"
  die "cpack -G DEB"
fi
deb=$deb_dir/quenlis_0.1_${arch}.deb
[[ -f $deb ]] || { ls -l "$deb_dir"; die "the package is named quenlis_0.1_${arch}.deb"; }
pass "the package is named quenlis_0.1_${arch}.deb"

echo "--- dpkg-deb -I $(basename "$deb")"
dpkg-deb -I "$deb"
echo "--- dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb" | tee "$work/contents"
echo "---"

field() { dpkg-deb -f "$deb" "$1"; }
same "Package" quenlis "$(field Package)"
same "Version" 0.1 "$(field Version)"
same "Section" utils "$(field Section)"
same "Priority" optional "$(field Priority)"
same "Maintainer" "$maintainer" "$(field Maintainer)"
same "Architecture" "$arch" "$(field Architecture)"
[[ $(field Depends) =~ (^|, )libc6( |,|$) ]]
check "Depends names libc6 (found by dpkg-shlibdeps): $(field Depends)" test $? -eq 0
description=$(field Description)
[[ ${description%%$'\n'*} == "harvest recipient addresses from mail and text files" ]]
check "Description has the summary line" test $? -eq 0
[[ $(printf '%s\n' "$description" | wc -l) -ge 2 ]]
check "Description has an extended part" test $? -eq 0
! printf '%s\n' "$description" | awk 'length > 80 { bad = 1 } END { exit !bad }'
check "no Description line is longer than 80 columns" test $? -eq 0

# Paths, owners and modes, as dpkg-deb -c shows them.
has_entry() { awk -v m="$1" -v p="$2" '$1 == m && $2 == "root/root" && $6 == p { f = 1 } END { exit !f }' \
  "$work/contents"; }
check "./usr/bin/quenlis, root/root, -rwxr-xr-x" has_entry -rwxr-xr-x ./usr/bin/quenlis
check "./usr/share/man/man1/quenlis.1.gz, root/root, -rw-r--r--" \
  has_entry -rw-r--r-- ./usr/share/man/man1/quenlis.1.gz
check "./usr/share/doc/quenlis/changelog.gz, root/root, -rw-r--r--" \
  has_entry -rw-r--r-- ./usr/share/doc/quenlis/changelog.gz
expected_files=$'./usr/bin/quenlis\n./usr/share/doc/quenlis/changelog.gz'
if [[ -f $source_dir/LICENSE ]]; then
  expected_files+=$'\n./usr/share/doc/quenlis/copyright'
fi
expected_files+=$'\n./usr/share/man/man1/quenlis.1.gz'
same "the package holds these files and no others" "$expected_files" \
  "$(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | LC_ALL=C sort)"

dpkg-deb -x "$deb" "$work/unpacked"
check "the packaged page is doc/quenlis.1, gzip-compressed" \
  cmp -s "$source_dir/doc/quenlis.1" <(gzip -dc "$work/unpacked/usr/share/man/man1/quenlis.1.gz")
changelog=$(gzip -dc "$work/unpacked/usr/share/doc/quenlis/changelog.gz")
[[ ${changelog%%$'\n'*} == "quenlis (0.1) unstable; urgency=medium" ]]
check "the changelog opens with quenlis (0.1)" test $? -eq 0
grep -qxE " -- ${maintainer//./\\.}  [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} \+0000" \
  <<<"$changelog"
check "the changelog is signed by the maintainer with a date" test $? -eq 0
if [[ -f $source_dir/LICENSE ]]; then
  check "the packaged copyright is LICENSE" \
    cmp -s "$source_dir/LICENSE" "$work/unpacked/usr/share/doc/quenlis/copyright"
fi
out=$("$work/unpacked/usr/bin/quenlis" </dev/null 2>/dev/null)
same "the packaged binary exits with 255 without arguments" 255 "$?"
same "the packaged binary prints the usage text" "$usage_text" "$out"

# Debian's own package checker, where it is installed. Without a LICENSE
# there is nothing to put in the copyright file yet, so that one tag waits.
if command -v lintian >/dev/null; then
  suppress=()
  [[ -f $source_dir/LICENSE ]] || suppress=(--suppress-tags no-copyright-file)
  if lintian --fail-on error,warning "${suppress[@]}" "$deb" >"$work/lintian.log" 2>&1; then
    pass "lintian finds no error or warning"
  else
    grep -v 'running with root privileges' "$work/lintian.log"
    fail "lintian finds no error or warning"
  fi
else
  skip "lintian: not installed"
fi

# --- dpkg -i and dpkg -r -----------------------------------------------------

man_excluded() {
  grep -hqsE '^[[:space:]]*path-exclude[= ]+/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*
}

if [[ $(id -u) != 0 ]]; then
  skip "dpkg -i / dpkg -r: needs root"
elif dpkg-query -W -f='${db:Status-Status}' quenlis 2>/dev/null | grep -qx installed; then
  skip "dpkg -i / dpkg -r: a quenlis package is installed already; it is left alone"
elif [[ -e /usr/bin/quenlis ]]; then
  skip "dpkg -i / dpkg -r: /usr/bin/quenlis exists and would be overwritten"
else
  we_installed=1
  if dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1; then
    pass "dpkg -i $(basename "$deb")"
  else
    cat "$work/dpkg-i.log"
    fail "dpkg -i $(basename "$deb")"
  fi
  same "dpkg says quenlis is installed" installed \
    "$(dpkg-query -W -f='${db:Status-Status}' quenlis 2>&1)"
  check "/usr/bin/quenlis is there" test -x /usr/bin/quenlis
  out=$(/usr/bin/quenlis </dev/null 2>/dev/null)
  same "/usr/bin/quenlis exits with 255 without arguments" 255 "$?"
  same "/usr/bin/quenlis prints the usage text" "$usage_text" "$out"
  if man_excluded; then
    skip "man -w quenlis: this system's dpkg leaves out /usr/share/man"
  else
    same "man -w quenlis" /usr/share/man/man1/quenlis.1.gz "$(man -w quenlis 2>&1)"
  fi

  if dpkg -r quenlis >"$work/dpkg-r.log" 2>&1; then
    pass "dpkg -r quenlis"
  else
    cat "$work/dpkg-r.log"
    fail "dpkg -r quenlis"
  fi
  status=$(dpkg-query -W -f='${db:Status-Status}' quenlis 2>/dev/null)
  [[ -z $status || $status == not-installed ]]
  check "dpkg says quenlis is not installed" test $? -eq 0
  check "/usr/bin/quenlis is gone" test ! -e /usr/bin/quenlis
  check "/usr/share/man/man1/quenlis.1.gz is gone" test ! -e /usr/share/man/man1/quenlis.1.gz
fi

finish
