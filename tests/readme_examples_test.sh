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
# the top of the repository, whose examples/ folder is copied into the
# scratch directory, as the examples find it in a checkout.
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

known_examples=(intro sample zcat stdin batch sort clean status)
time_limit=60

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sample=$here/../examples/sample.mbox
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
# Tokens as real mail has them: in angle brackets with a comma, at the end
# of a sentence, in an HTML mailto: link with a query, in quotes.
cat >"$scratch/mail/apr.mbox" <<'EOF'
From list@example.org Tue Apr  1 09:00:00 2025
From: List <list@example.org>
To: bob@example.org
Subject: April

Hello.

From list@example.org Wed Apr  2 09:00:00 2025
From: List <list@example.org>
To: <dan@example.org>, Cat@example.org
Reply-To: bob@example.org
Subject: April

Questions? Write to: Team@Example.org.

From list@example.org Thu Apr  3 09:00:00 2025
From: List <list@example.org>
To: eve@example.org
Subject: April

<p><a href="mailto:cat@example.org?subject=Hello">Cat</a></p>

From list@example.org Fri Apr  4 09:00:00 2025
From: List <list@example.org>
To: bob@example.org
Subject: April

Forwarded to: "ann@example.org"
EOF
# A mailbox that is gone by the time the batch comes to it.
ln -s vanished.mbox "$scratch/mail/gone.mbox"
mkdir "$scratch/examples"
cp "$sample" "$scratch/examples/sample.mbox"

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
# letters.txt offers ann (line 2, ended by its parenthesis), <bob...>, (3,
# ended by the blank), <bob...>, again (4: equal, passed over), cy (5) and
# dee (7); "Ann" on line 1 is no address, and Cc: no keyword. bob and dee
# are the 2nd and 4th.
check_intro() {
  same "intro: exit status" 0 "$rc"
  same "intro: console" "${banner}Wrong match at string 1: \"Ann\" is not email!
Match found at string 3: \"<bob@example.org>,\"
Match found at string 7: \"dee@example.org\"
Press return to continue...
" "$out"
  file_is "intro: found.txt" found.txt $'<bob@example.org>,\ndee@example.org\nx'
}
# examples/sample.mbox offers, in order: bob@example.org (line 3), "Bob
# (16, rejected), carol.sample (18, in parentheses), <lunch-1@example.com>
# (19, ended by its line feed: 20), carol.sample (23, in running text),
# erin@example.com, (after the bare To: of line 32, ended by the line feed
# of 33: 34), "the" (40) and "Dave" (44), rejected, and
# <minutes-7@example.com> (46: 47). The 2nd, 4th and 6th addresses are
# reported, carol.sample twice, as the one between them differs.
check_sample() {
  same "sample: exit status" 0 "$rc"
  same "sample: console" "${banner}Wrong match at string 16: \"\"Bob\" is not email!
Match found at string 18: \"carol.sample@example.net\"
Match found at string 23: \"carol.sample@example.net\"
Wrong match at string 40: \"the\" is not email!
Wrong match at string 44: \"Dave\" is not email!
Match found at string 47: \"<minutes-7@example.com>\"
Press return to continue...
" "$out"
  file_is "sample: recipients.txt" recipients.txt \
    $'carol.sample@example.net\ncarol.sample@example.net\n<minutes-7@example.com>\nx'
}
# jan: ann, team, bob, cat -> team (2nd) and cat (4th); feb: dan, team -> team;
# mar: eve, cat, cat (equal: passed over), ann -> cat (2nd; ann is the 3rd);
# apr: bob, "<dan@example.org>," (the first token of its line), bob,
# "Team@Example.org.", eve, the mailto: link's token up to its line feed,
# bob, "\"ann@example.org\"" -> the 2nd, 4th, 6th and 8th. gone.mbox cannot
# be opened: its run fails, the others go on, and xargs ends with 123, where
# a run's own 255 would have made it stop starting runs and end with 124.
check_batch() {
  same "batch: exit status" 123 "$rc"
  same "batch: console" $'No such file or directory\nfailed: mail/gone.mbox\n' "$out"
  file_is "batch: mail/jan.mbox.addresses" mail/jan.mbox.addresses \
    $'team@example.org\ncat@example.org\nx'
  file_is "batch: mail/feb.mbox.addresses" mail/feb.mbox.addresses $'team@example.org\nx'
  file_is "batch: mail/mar.mbox.addresses" mail/mar.mbox.addresses $'cat@example.org\nx'
  file_is "batch: mail/apr.mbox.addresses" mail/apr.mbox.addresses \
    $'<dan@example.org>,\nTeam@Example.org.\ncat@example.org?subject=Hello">Cat</a></p>\n"ann@example.org"\nx'
  if [[ -e mail/gone.mbox.addresses ]]; then
    fail "batch: mail/gone.mbox.addresses was created"
  else
    pass "batch: mail/gone.mbox.addresses not created"
  fi
}
# In byte order: " < T c t, and a line before a longer one that starts with it.
check_sort() {
  same "sort: exit status" 0 "$rc"
  same "sort: console" "" "$out"
  file_is "sort: all-addresses.txt" all-addresses.txt '"ann@example.org"
<dan@example.org>,
Team@Example.org.
cat@example.org
cat@example.org?subject=Hello">Cat</a></p>
team@example.org
x'
}
# apr's records cleaned: dan, team (its case folded and its full stop gone),
# cat (the link's) and ann; with jan's, feb's and mar's, each once.
check_clean() {
  same "clean: exit status" 0 "$rc"
  same "clean: console" "" "$out"
  file_is "clean: clean-addresses.txt" clean-addresses.txt \
    $'ann@example.org\ncat@example.org\ndan@example.org\nteam@example.org\nx'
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
