#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2317  # functions called from a trap, through check, or as check_$name
# Installs quenlis into a temporary prefix, builds the Debian package and
# the RPM package and checks them (lintian on the .deb), builds both again
# from two fresh copies of the sources to see that the bytes are the same,
# and, when run as root, installs and removes the .deb with dpkg.
#
#   tests/packaging_test.sh [BUILD_DIR]
#
# BUILD_DIR is a configured build tree (e.g. build/release); it is built
# first if it is out of date. Without it a release build is made in a
# temporary directory. Nothing is left behind but the build tree's own
# install_manifest.txt; the package is installed only when no quenlis is on
# the system already, and is removed again on every way out.
#
# lintian and rpmbuild are needed: without them those checks are skipped,
# unless CI is set in the environment, where a missing tool is a failure.

set -u -o pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/.." && pwd)

usage_text='Bad count of arguments! Usage: quenlis <srcfile> <dstfile>
Press return to continue...'
maintainer='Quenlis developers <quenlis@quenlis.example>'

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
# missing TOOL WHAT: a tool that is not installed fails the run in CI and
# only skips WHAT elsewhere.
missing() {
  if [[ -n ${CI:-} ]]; then
    fail "$2: $1 is not installed (CI is set)"
  else
    skip "$2: $1 is not installed"
  fi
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

# The number and the date the build tree was configured with; the packages
# must carry these and nothing written anywhere else.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
epoch=$(cache_value QUENLIS_SOURCE_DATE_EPOCH)
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || die "the build tree has a project version (got '$version')"
[[ $epoch =~ ^[0-9]+$ ]] || die "the build tree has a SOURCE_DATE_EPOCH (got '$epoch')"
echo "packaging: version $version, SOURCE_DATE_EPOCH $epoch ($(date -u -d "@$epoch" '+%F %T UTC'))"
page=$build_dir/doc/quenlis.1
# A changelog cannot help writing the number down; it must be this one.
# Changes not yet released gather under "## Unreleased" above it.
same "the latest release in CHANGELOG.md is version $version" "$version" \
  "$(sed -n '/^## Unreleased$/d; s/^## \([^ ]*\).*/\1/p' "$source_dir/CHANGELOG.md" | head -n 1)"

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
check "the installed page is the one configured from doc/quenlis.1.in" \
  cmp -s "$page" "$prefix/share/man/man1/quenlis.1"
grep -qF "\"quenlis $version\"" "$page"
check "the page's title line carries version $version" test $? -eq 0
! grep -q '@[A-Za-z_]*@' "$page"
check "the page has no @VARIABLE@ left unconfigured" test $? -eq 0
check "share/doc/quenlis/copyright is installed" test -f "$prefix/share/doc/quenlis/copyright"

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
deb_name=quenlis_${version}_${arch}.deb
deb=$deb_dir/$deb_name
[[ -f $deb ]] || { ls -l "$deb_dir"; die "the package is named $deb_name"; }
pass "the package is named $deb_name"

echo "--- dpkg-deb -I $deb_name"
dpkg-deb -I "$deb"
echo "--- dpkg-deb -c $deb_name"
TZ=UTC dpkg-deb -c "$deb" | tee "$work/contents"
echo "---"

field() { dpkg-deb -f "$deb" "$1"; }
same "Package" quenlis "$(field Package)"
same "Version" "$version" "$(field Version)"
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
check "./usr/share/doc/quenlis/copyright, root/root, -rw-r--r--" \
  has_entry -rw-r--r-- ./usr/share/doc/quenlis/copyright
same "the package holds these files and no others" \
  $'./usr/bin/quenlis\n./usr/share/doc/quenlis/changelog.gz\n./usr/share/doc/quenlis/copyright\n./usr/share/man/man1/quenlis.1.gz' \
  "$(awk '$1 !~ /^d/ { print $6 }' "$work/contents" | LC_ALL=C sort)"
same "every directory is drwxr-xr-x root/root" "" \
  "$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")' "$work/contents")"
same "every entry has the time SOURCE_DATE_EPOCH" "" \
  "$(awk -v t="$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M')" '$4 " " $5 != t' "$work/contents")"

dpkg-deb -x "$deb" "$work/unpacked"
check "the packaged page is the configured one, gzip-compressed" \
  cmp -s "$page" <(gzip -dc "$work/unpacked/usr/share/man/man1/quenlis.1.gz")
changelog=$(gzip -dc "$work/unpacked/usr/share/doc/quenlis/changelog.gz")
same "the changelog opens with quenlis ($version)" "quenlis ($version) unstable; urgency=medium" \
  "${changelog%%$'\n'*}"
same "the changelog is signed by the maintainer at SOURCE_DATE_EPOCH" \
  " -- $maintainer  $(LC_ALL=C date -u -d "@$epoch" '+%a, %d %b %Y %H:%M:%S +0000')" \
  "$(tail -n 1 <<<"$changelog")"

# The copyright file in Debian's machine-readable format, with LICENSE in
# it: its copyright line as the Copyright field, the rest as the text of
# the MIT licence, indented by one blank with " ." for an empty line.
copyright=$work/unpacked/usr/share/doc/quenlis/copyright
same "copyright: the Format line" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" "$(head -n 1 "$copyright")"
grep -qx 'Upstream-Name: quenlis' "$copyright"
check "copyright: Upstream-Name: quenlis" test $? -eq 0
grep -qx 'Files: \*' "$copyright"
check "copyright: one paragraph for Files: *" test $? -eq 0
same "copyright: the Copyright field is the one of LICENSE" \
  "$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")" "$(sed -n 's/^Copyright: //p' "$copyright")"
same "copyright: the licence under License: MIT is the text of LICENSE" \
  "$(tail -n +5 "$source_dir/LICENSE")" \
  "$(awk 'text { sub(/^ /, ""); if ($0 == ".") $0 = ""; print } $0 == "License: MIT" { text = 1 }' "$copyright")"

out=$("$work/unpacked/usr/bin/quenlis" </dev/null 2>/dev/null)
same "the packaged binary exits with 255 without arguments" 255 "$?"
same "the packaged binary prints the usage text" "$usage_text" "$out"

# Debian's own package checker. --fail-on sets the exit status; the E: and
# W: lines are looked for as well, so that a lintian whose --fail-on means
# something else still cannot let a warning through.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1
  lintian_status=$?
  echo "--- lintian $deb_name"
  grep -v 'running with root privileges' "$work/lintian.log"
  echo "---"
  same "lintian --fail-on error,warning exits with 0" 0 "$lintian_status"
  same "lintian reports no E: or W: line" "" "$(grep -E '^[EW]: ' "$work/lintian.log")"
else
  missing lintian "lintian on $deb_name"
fi

# --- cpack -G RPM ------------------------------------------------------------

have_rpm=0
if ! command -v rpmbuild >/dev/null || ! command -v rpm >/dev/null; then
  missing rpmbuild "cpack -G RPM"
elif (cd "$build_dir" && cpack -G RPM -B "$work/rpm") >"$work/cpack-rpm.log" 2>&1; then
  pass "cpack -G RPM"
  have_rpm=1
else
  cat "$work/cpack-rpm.log"
  fail "cpack -G RPM"
fi
rpm_name=quenlis-${version}-1.$(uname -m).rpm
rpm=$work/rpm/$rpm_name
if [[ $have_rpm == 1 && ! -f $rpm ]]; then
  ls -l "$work/rpm"
  fail "the package is named $rpm_name"
  have_rpm=0
fi
if [[ $have_rpm == 1 ]]; then
  pass "the package is named $rpm_name"
  echo "--- rpm -qip $rpm_name"
  rpm -qip "$rpm"
  echo "--- rpm -qlp $rpm_name"
  rpm -qlp "$rpm"
  echo "---"
  rpmq() { rpm -qp --queryformat "$1" "$rpm" 2>/dev/null; }
  same "rpm: Name" quenlis "$(rpmq '%{NAME}')"
  same "rpm: Version" "$version" "$(rpmq '%{VERSION}')"
  same "rpm: License" MIT "$(rpmq '%{LICENSE}')"
  same "rpm: Summary" "harvest recipient addresses from mail and text files" "$(rpmq '%{SUMMARY}')"
  same "rpm: Build Date is SOURCE_DATE_EPOCH" "$epoch" "$(rpmq '%{BUILDTIME}')"
  files=$(rpm -qlp "$rpm" 2>/dev/null)
  grep -qx /usr/bin/quenlis <<<"$files"
  check "rpm: holds /usr/bin/quenlis" test $? -eq 0
  grep -qx /usr/share/man/man1/quenlis.1.gz <<<"$files"
  check "rpm: holds the manual page /usr/share/man/man1/quenlis.1.gz" test $? -eq 0
  same "rpm: these files and no others (no system directory claimed)" \
    $'/usr/bin/quenlis\n/usr/share/doc/quenlis\n/usr/share/doc/quenlis/copyright\n/usr/share/man/man1/quenlis.1.gz' \
    "$(LC_ALL=C sort <<<"$files")"
  same "rpm: modes and owners" \
    $'-rwxr-xr-x root/root /usr/bin/quenlis\ndrwxr-xr-x root/root /usr/share/doc/quenlis\n-rw-r--r-- root/root /usr/share/doc/quenlis/copyright\n-rw-r--r-- root/root /usr/share/man/man1/quenlis.1.gz' \
    "$(rpmq '[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILENAMES}\n]' | LC_ALL=C sort -k 3)"
  grep -qx 'libc.so.6()(64bit)\|libc.so.6' <<<"$(rpm -qpR "$rpm" 2>/dev/null)"
  check "rpm: requires libc.so.6 (found by rpmbuild)" test $? -eq 0
fi

# --- The same bytes from two other copies of the sources ----------------------
#
# Two copies of the sources at different paths, each configured and built on
# its own, a few seconds apart, with other umasks and time zones, and without
# SOURCE_DATE_EPOCH in the environment, so that the date is the default one
# (the last commit's in a git checkout). Only the program is built, without
# the tests. Both .deb files must be the same bytes, and both .rpm files too.

source_top=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null) &&
  [[ $(cd "$source_top" && pwd -P) == $(cd "$source_dir" && pwd -P) ]]
in_git=$((! $?))

# copy_sources DEST: a clone keeps the history the date comes from; its
# files are then replaced by those of the working tree as it stands, so that
# changes not yet committed are built too.
copy_sources() {
  local dest=$1
  if [[ $in_git == 1 ]]; then
    git clone --quiet --no-hardlinks "$source_dir" "$dest" &&
      git -C "$dest" ls-files -z | (cd "$dest" && xargs -0 rm -f --) &&
      (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do [[ -e $f || -L $f ]] && printf '%s\0' "$f"; done |
        xargs -0 cp -P --parents -t "$dest" --)
  else
    mkdir -p "$dest" && tar -C "$source_dir" --exclude=./build --exclude=./out -cf - . | tar -C "$dest" -xf -
  fi
}
# rebuild NAME DIR UMASK TZ: configure, build and package in DIR/build.
rebuild() {
  (
    umask "$3"
    export TZ=$4
    unset SOURCE_DATE_EPOCH
    cmake -S "$2" -B "$2/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENLIS_TESTS=OFF &&
      cmake --build "$2/build" --target quenlis &&
      cd "$2/build" && cpack -G DEB && { [[ $have_rpm == 0 ]] || cpack -G RPM; }
  ) >"$work/rebuild-$1.log" 2>&1
}
copy_a=$work/a/quenlis
copy_b=$work/b/somewhere/else/quenlis-$version
rebuilt=1
for n in a b; do
  if [[ $n == a ]]; then dir=$copy_a mask=022 zone=UTC; else dir=$copy_b mask=002 zone=Pacific/Auckland; fi
  if ! copy_sources "$dir" >"$work/copy-$n.log" 2>&1; then
    cat "$work/copy-$n.log"
    fail "copy the sources to $dir"
    rebuilt=0
    break
  fi
  if rebuild "$n" "$dir" "$mask" "$zone"; then
    pass "configure, build and package in $dir (umask $mask, TZ=$zone)"
  else
    cat "$work/rebuild-$n.log"
    fail "configure, build and package in $dir (umask $mask, TZ=$zone)"
    rebuilt=0
    break
  fi
  # The second build starts on another second of the clock, at the least.
  [[ $n == a ]] && sleep 2
done
if [[ $rebuilt == 1 ]]; then
  epoch_a=$(sed -n 's/^QUENLIS_SOURCE_DATE_EPOCH:[A-Z]*=//p' "$copy_a/build/CMakeCache.txt")
  if [[ $in_git == 1 ]]; then
    same "without SOURCE_DATE_EPOCH the date is the last commit's" \
      "$(git -C "$source_dir" log -1 --format=%ct)" "$epoch_a"
  fi
  kinds=("$deb_name")
  [[ $have_rpm == 1 ]] && kinds+=("$rpm_name")
  for name in "${kinds[@]}"; do
    sum_a=$(sha256sum <"$copy_a/build/$name")
    sum_b=$(sha256sum <"$copy_b/build/$name")
    echo "sha256 ${sum_a%% *}  $copy_a/build/$name"
    echo "sha256 ${sum_b%% *}  $copy_b/build/$name"
    same "$name is the same bytes from both copies" "${sum_a%% *}" "${sum_b%% *}"
  done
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
