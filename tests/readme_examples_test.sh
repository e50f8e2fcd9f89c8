#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# shellcheck disable=SC2317  # functions called from a trap, through check, or as check_$name
# Runs the usage examples of README.md, exactly as written there, against the
# built quenlis on small mailboxes made here, and checks what they print and
# the files they leave.
#
#   tests/readme_examples_test.sh BUILD_DIR [README]
#
# BUILD_DIR holds the quenlis binary and is put first on PATH, so the
# examples call `quenlis` as a user would. README defaults to README.md at
# the top of the repository.
#
# An example is a code block right after a marker line, fenced or indented:
#
#   <!-- example: NAME -->
#   ```sh
#   commands
#   ```
#
# Each NAME below must appear once, in an order in which each example finds
# the files of those before it; a marker with another name is an error, so no
# example goes unchecked. A block after `<!-- output: NAME -->` is what
# example NAME shows on a terminal (standard output and standard error
# together) and must match it exactly. The examples run with bash, one after
# another in one scratch directory, with a standard input that never ends:
# an example that would wait for Return fails by its time limit.

set -u -o pipefail

known_examples=(zcat stdin parallel sort status)
time_limit=60

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [README]" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd) || exit 2
readme=${2:-$here/../README.md}
readme=$(cd "$(dirname "$readme")" && pwd)/$(basename "$readme")
if [[ ! -x $build_dir/quenlis ]]; then
  echo "no quenlis binary in $build_dir" >&2
  exit 2
fi
if [[ ! -f $readme ]]; then
  echo "no $readme" >&2
  exit 2
fi
# The number the banner shows is the project's, as this build was
# configured with it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null)
if [[ -z $version ]]; then
  echo "no project version in $build_dir/CMakeCache.txt" >&2
  exit 2
fi

passed=0
failed=0
work=$(mktemp -d "${TMPDIR:-/tmp}/quenlis-readme.XXXXXX")
cleanup() {
  exec 3>&- 2>/dev/null
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }
same() {
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1"
    diff -u --label expected --label actual <(printf '%s' "$2") <(printf '%s' "$3") | sed 's/^/  /'
  fi
}
finish() {
  echo "readme examples: $passed passed, $failed failed"
  [[ $failed == 0 ]]
  exit
}

# --- The examples, as README.md has them -------------------------------------

blocks=$work/blocks
mkdir "$blocks"
# Writes each marked block to $blocks/NNN.KIND.NAME; prints one error line per
# marker that has no code block after it.
awk -v dir="$blocks" '
  function flush_block() {
    if (name == "") return
    n++
    file = sprintf("%s/%03d.%s.%s", dir, n, kind, name)
    printf "%s", body > file
    close(file)
    name = ""; body = ""; mode = ""
  }
  {
    if (mode == "fence") {
      if ($0 ~ /^```[ \t]*$/) { flush_block(); next }
      body = body $0 "\n"; next
    }
    if (mode == "indent") {
      if ($0 ~ /^    / || $0 ~ /^[ \t]*$/) {
        line = $0; sub(/^    /, "", line)
        if (line ~ /^[ \t]*$/) { gap = gap "\n"; next }
        body = body gap line "\n"; gap = ""; next
      }
      flush_block()
    }
    if (match($0, /^<!-- (example|output): [a-z0-9-]+ -->[ \t]*$/)) {
      if (name != "") print "marker for " kind " " name " (line " marker_line ") has no code block"
      line = $0
      sub(/^<!-- /, "", line); sub(/ -->.*$/, "", line)
      kind = line; sub(/:.*$/, "", kind)
      name = line; sub(/^[a-z]+: /, "", name)
      marker_line = NR; mode = "wait"; next
    }
    if (mode == "wait") {
      if ($0 ~ /^[ \t]*$/) next
      if ($0 ~ /^```/) { mode = "fence"; body = ""; next }
      if ($0 ~ /^    /) { mode = "indent"; body = ""; gap = ""; line = $0; sub(/^    /, "", line); body = line "\n"; next }
      print "marker for " kind " " name " (line " marker_line ") has no code block"
      name = ""; mode = ""
    }
  }
  END {
    if (mode == "fence") print "code block of " kind " " name " (line " marker_line ") is not closed"
    else if (mode == "wait") print "marker for " kind " " name " (line " marker_line ") has no code block"
    else flush_block()
  }
' "$readme" >"$work/parse_errors"
while IFS= read -r e; do fail "README: $e"; done <"$work/parse_errors"

# The banner lines outside the examples too, such as the one under Usage,
# must show the version of the build.
while read -r line; do
  same "README: a banner line shows version $version" \
    "Quenlis $version Copyright (C) 2026 the Quenlis developers" "$line"
done < <(grep -E '^ *Quenlis [^ ]+ Copyright ' "$readme")

is_known() {
  local k
  for k in "${known_examples[@]}"; do [[ $k == "$1" ]] && return 0; done
  return 1
}
order=()
for f in "$blocks"/*; do
  [[ -e $f ]] || continue
  base=${f##*/}
  kind=${base#*.}
  kind=${kind%%.*}
  name=${base##*.}
  if ! is_known "$name"; then
    fail "README: $kind '$name' is not one this test knows how to check"
    continue
  fi
  if [[ $kind == example ]]; then
    if [[ -e $work/example.$name ]]; then
      fail "README: example '$name' appears twice"
      continue
    fi
    cp "$f" "$work/example.$name"
    order+=("$name")
  else
    cp "$f" "$work/output.$name"
  fi
done
for k in "${known_examples[@]}"; do
  [[ -e $work/example.$k ]] || fail "README: example '$k' is missing (<!-- example: $k --> and a code block)"
done
for f in "$work"/output.*; do
  [[ -e $f ]] || continue
  [[ -e $work/example.${f##*.} ]] || fail "README: output '${f##*.}' has no example of that name"
done

# --- Mailboxes for them to work on ----------------------------------------------

scratch=$work/scratch
mkdir -p "$scratch/mail"
# One short message per address, in this order.
mailbox() {
  local to
  for to in "$@"; do
    printf 'From sender@example.net Mon Jan  6 09:00:00 2025\n'
    printf 'From: Sender <sender@example.net>\n'
    printf 'To: %s\n' "$to"
    printf 'Subject: note\n\nSee you.\n\n'
  done
}
cat >"$scratch/archive.mbox" <<'EOF'
From alice@example.org Mon Jan  6 09:00:00 2025
From: Alice <alice@example.org>
To: bob@example.net
Subject: lunch

See you at noon.

From carol@example.com Mon Jan  6 10:00:00 2025
From: Carol <carol@example.com>
To: dave@example.com
Cc: erin@example.com
Reply-To: (carol.lists@example.com)
Subject: minutes

To: whom it may concern

From erin@example.com Tue Jan  7 08:00:00 2025
From: Erin <erin@example.com>
To: frank@example.com
Subject: thanks

Thanks!
EOF
gzip -9n "$scratch/archive.mbox"
mailbox ann@example.org team@example.org bob@example.org cat@example.org >"$scratch/mail/jan.mbox"
mailbox dan@example.org team@example.org >"$scratch/mail/feb.mbox"
mailbox eve@example.org cat@example.org cat@example.org ann@example.org >"$scratch/mail/mar.mbox"

# --- What each example must do ------------------------------------------------------
#
# archive.mbox offers, in order: bob@example.net (line 3, ended by its line
# feed: 4), dave@example.com (11), carol.lists@example.com (12, ended by the
# closing parenthesis) and frank@example.com (20); "whom" on line 15 is no
# address. bob and carol.lists are the 1st and 3rd new addresses, passed
# over; dave and frank, the 2nd and 4th, are reported.

banner="Quenlis $version Copyright (C) 2026 the Quenlis developers
This is beta version!!!
"
archive_output="${banner}Match found at string 11: \"dave@example.com\"
Wrong match at string 15: \"whom\" is not email!
Match found at string 20: \"frank@example.com\"
Press return to continue...
"
archive_records='dave@example.com
frank@example.com
'

file_is() { # DESCRIPTION FILE EXPECTED
  if [[ -f $2 ]]; then
    same "$1" "$3" "$(cat "$2"; printf x)"
  else
    fail "$1: $2 is missing"
  fi
}

check_zcat() {
  same "zcat: exit status" 0 "$rc"
  same "zcat: console" "$archive_output" "$out"
  file_is "zcat: addresses.txt" addresses.txt "${archive_records}x"
}
check_stdin() {
  same "stdin: exit status" 0 "$rc"
  same "stdin: console" "$archive_output" "$out"
  file_is "stdin: addresses.txt" addresses.txt "${archive_records}x"
}
# jan: ann, team, bob, cat -> team (2nd) and cat (4th); feb: dan, team -> team;
# mar: eve, cat, cat (equal: passed over), ann -> cat (2nd; ann is the 3rd).
check_parallel() {
  same "parallel: exit status" 0 "$rc"
  same "parallel: console" "" "$out"
  file_is "parallel: mail/jan.mbox.addresses" mail/jan.mbox.addresses \
    $'team@example.org\ncat@example.org\nx'
  file_is "parallel: mail/feb.mbox.addresses" mail/feb.mbox.addresses $'team@example.org\nx'
  file_is "parallel: mail/mar.mbox.addresses" mail/mar.mbox.addresses $'cat@example.org\nx'
}
check_sort() {
  same "sort: exit status" 0 "$rc"
  same "sort: console" "" "$out"
  file_is "sort: all-addresses.txt" all-addresses.txt $'cat@example.org\nteam@example.org\nx'
}
# The message goes out before its description, so the two read as one line.
check_status() {
  same "status: exit status of the example" 0 "$rc"
  same "status: console" \
    "${banner}Unable to open file no-such.mbox for reading: No such file or directory
exit status 255
" "$out"
  if [[ -e out.txt ]]; then fail "status: out.txt was created"; else pass "status: out.txt not created"; fi
}

# --- Run them -----------------------------------------------------------------------

export PATH="$build_dir:$PATH"
same "quenlis on PATH is the one in $build_dir" "$build_dir/quenlis" "$(command -v quenlis)"

# A standard input that stays open and never delivers a byte, like a
# terminal nobody types into.
mkfifo "$work/stdin"
exec 3<>"$work/stdin"

cd "$scratch" || exit 2
for name in "${order[@]}"; do
  echo "--- example $name:"
  sed 's/^/    /' "$work/example.$name"
  timeout "$time_limit" bash -c "$(cat "$work/example.$name")" <&3 >"$work/out.$name" 2>&1
  rc=$?
  out=$(cat "$work/out.$name"; printf x)
  out=${out%x}
  if [[ $rc == 124 ]]; then
    fail "$name: still running after ${time_limit}s (waiting for Return?)"
    continue
  fi
  "check_$name"
  if [[ -e $work/output.$name ]]; then
    same "$name: the output shown in the README" "$(cat "$work/output.$name")" "${out%$'\n'}"
  fi
done

finish
