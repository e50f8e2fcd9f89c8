#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the Linux program and the Windows program (under wine) on the sample
# mailbox and on generated sources, each given by names that are not ASCII,
# and checks that both give the same standard output, standard error, result
# file and exit status, byte for byte.
#
#   tests/windows_parity_test.sh LINUX_BUILD WINDOWS_BUILD [COUNT]
#
# COUNT generated sources (200 by default), from fixed seeds: mail-like
# lines with To: keywords in every letter case, CR LF and bare LF, 0x1A and
# other control bytes, UTF-8 and stray high bytes, tokens past 255 bytes,
# and sizes from nothing to several chunks, so that the threaded path runs too.

set -euo pipefail

linux_build=$(cd "${1:?usage: tests/windows_parity_test.sh LINUX_BUILD WINDOWS_BUILD [COUNT]}" && pwd)
windows_build=$(cd "${2:?usage: tests/windows_parity_test.sh LINUX_BUILD WINDOWS_BUILD [COUNT]}" && pwd)
count=${3:-200}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
wine=$(sed -n 's/^QUENLIS_WINE:FILEPATH=//p' "$windows_build/CMakeCache.txt")
[[ -n $wine && -x $wine ]] || { echo "parity: no wine in $windows_build/CMakeCache.txt" >&2; exit 1; }
# The build's own prefix, which its configure step booted.
WINEPREFIX=$(sed -n 's/^QUENLIS_WINEPREFIX:PATH=//p' "$windows_build/CMakeCache.txt")
export WINEPREFIX WINEDEBUG=-all

work=$(mktemp -d "${TMPDIR:-/tmp}/quenlis-parity.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/linux" "$work/windows" "$work/sources"

python3 - "$work/sources" "$count" <<'EOF'
import random, sys
out, count = sys.argv[1], int(sys.argv[2])
words = [b"To:", b"to:", b"TO:", b"tO:", b"Reply-To:", b"In-Reply-To:", b"tTo:", b"To::"]
tokens = [b"alice@example.com", b"bob@example.org", b"John", b"a@b.c", b"x.y@z", b"@.", b"\"Bob\"",
          b"caf\xc3\xa9@exemple.fr", b"\xff\xfe@bad.bytes", b"tab\there@x.y", b"ctl\x1a@x.y",
          b"(comment)", b"m\xc3\xbcller@b\xc3\xbccher.de"]
for i in range(count):
    r = random.Random(i)
    eol = r.choice([b"\n", b"\r\n", b"\r\n", b"\r"])
    lines = []
    # Mostly small; every tenth is a few chunks of 512 KiB, so that threads run.
    target = r.choice([0, 10, 300, 5000, 60000]) if i % 10 else r.randint(5, 8) * 600000
    size = 0
    while size < target:
        kind = r.random()
        if kind < 0.35:
            line = r.choice(words) + r.choice([b" ", b"  ", b"\t", b""]) + r.choice(tokens)
        elif kind < 0.40:
            line = b"To: " + bytes(r.choice(b"abc@.\x1a") for _ in range(r.randint(250, 300)))
        elif kind < 0.45:
            line = b"To: " + r.choice(tokens) + b" To: " + r.choice(tokens)
        else:
            line = b"Subject: filler line " + str(r.randint(0, 10**6)).encode()
        lines.append(line)
        size += len(line) + len(eol)
    data = eol.join(lines) + (eol if r.random() < 0.8 else b"")
    open(f"{out}/{i:03d}.mbox", "wb").write(data)
EOF
cp "$source_dir/examples/sample.mbox" "$work/sources/sample.mbox"

# One run of one program in its own folder, under the same names; the
# result file is what the program left, or "(none)".
run_one() {
  local dir=$1 src=$2
  shift 2
  rm -f -- "$dir"/*
  cp "$src" "$dir/größe-日本.mbox"
  local status=0
  (cd "$dir" && "$@" "größe-日本.mbox" "ergebnis-日本.txt" </dev/null >stdout 2>stderr) || status=$?
  echo "$status" >"$dir/status"
  [[ -e $dir/ergebnis-日本.txt ]] || echo "(none)" >"$dir/ergebnis-日本.txt"
}

same() {
  local f
  for f in stdout stderr status ergebnis-日本.txt; do
    cmp -s "$work/linux/$f" "$work/windows/$f" || return 1
  done
}

checked=0
for src in "$work"/sources/*; do
  run_one "$work/linux" "$src" "$linux_build/quenlis"
  run_one "$work/windows" "$src" "$wine" "$windows_build/quenlis.exe"
  # Wine now and then fails to start a program on a loaded machine, as the
  # Windows test preset knows: a source that differs is run once more, and
  # only a second difference counts.
  if ! same; then
    echo "parity: $(basename "$src"): differs once (status $(cat "$work/windows/status"), $(wc -c <"$work/windows/stdout") bytes out); run again" >&2
    run_one "$work/windows" "$src" "$wine" "$windows_build/quenlis.exe"
  fi
  for f in stdout stderr status ergebnis-日本.txt; do
    if ! cmp -s "$work/linux/$f" "$work/windows/$f"; then
      echo "parity: $(basename "$src"): $f differs" >&2
      cmp "$work/linux/$f" "$work/windows/$f" >&2 || true
      for side in linux windows; do
        echo "parity: $side: status $(cat "$work/$side/status"), $(wc -c <"$work/$side/stdout") bytes out, standard error:" >&2
        head -c 2000 "$work/$side/stderr" >&2
      done
      [[ -z ${QUENLIS_PARITY_KEEP:-} ]] || cp -r "$work" "$QUENLIS_PARITY_KEEP"
      exit 1
    fi
  done
  checked=$((checked + 1))
done
echo "parity: $checked sources, the same output, result file and status from both programs"
