#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of chunk_fuzz into fuzz/chunk_corpus (or the folder given).

Each seed is a three-byte head (the first line, whether chunks are made again, the chunk's
length and the pieces it is fed in; see the top of chunk_fuzz.cc), then the text. The seeds
are kept in the repository: run this only to change them, and look at the diff.
"""

import os
import sys

LINE_1, LINE_2P31, LINE_2P32, LINE_2P62 = 0, 1, 2, 3
REMAKE = 1 << 2
HEAD = 1024


def seed(text, chunk, piece, line=LINE_1, remake=False, small=30):
    """`chunk` bytes a chunk (a multiple of 16 up to 4096), fed `piece` bytes at a time, its
    list started with room for `small` candidates (an odd number: no more room is given)."""
    assert chunk % 16 == 0 and 16 <= chunk <= 4096 and 1 <= piece <= 256 and 0 <= small < 32
    mode = line | (REMAKE if remake else 0) | (small << 3)
    return bytes([mode, chunk // 16 - 1, piece - 1]) + text


def seeds():
    s = {}
    # Past the head, so that the addresses the summary leaves out and the join after the head
    # are both reached.
    past_head = HEAD + 80
    s["dense_lines"] = seed(b"To: a@b.c\n" * 260, past_head, 256)
    s["dense_pairs"] = seed(b"To: alice@example.com To: bob@example.org\n" * 60, past_head, 97,
                            small=4)
    s["dense_pairs_overflow"] = seed(b"To: alice@example.com To: bob@example.org\n" * 30, 512, 64,
                                     small=5)
    s["dense_pairs_remade"] = seed(b"To: a@b.c To: d@e.f\n" * 110, 48, 7, remake=True)
    s["dense_repeats"] = seed((b"To: a@b.c\n" * 3 + b"To: x\n" + b"To: d@e.f\n" * 2) * 60,
                              past_head, 200)
    s["tTo_runs"] = seed(b"tTo:" * 300 + b"To: x@y.z " + b"TtTo: q@r.s\n" * 20, past_head, 3,
                         small=0)
    s["phase_apart"] = seed(b"To: To: " * 300, past_head, 256)
    s["phase_apart_short"] = seed(b"To: To: " * 60, 160, 5, remake=True)
    s["long_tokens"] = seed((b"To: " + b"x" * 300 + b"@a.b " + b"To: c@d.e\n") * 4, 512, 64)
    s["token_past_head"] = seed(b"To: " + b"y" * 1200 + b"@a.b To: c@d.e To: f@g.h\n", past_head,
                                256)
    s["open_parens"] = seed(b"To:" + b"(" * 1100 + b"a@b.c) To: ((d@e.f)) To: )x@y.z\n",
                            past_head, 128)
    s["open_parens_short"] = seed((b"To: ((" + b"(" * 20 + b"p@q.r)\n") * 20, 64, 1)
    s["crlf_mail"] = seed((b"From: Ann <ann@example.org>\r\nTo: Bob <bob@example.net>\r\n"
                           b"Cc: carol@example.com\r\nReply-To: (ann@example.org)\r\n"
                           b"Subject: To: you\r\n\r\nbody To:\r\n\r\n  later@x.y\r\n") * 6,
                          208, 13)
    s["keyword_ends_chunk"] = seed(b"xxTo" + b": a@b.c\nxT" + b"o: d@e.f\r\nTo:" + b" g@h.i\n",
                                   16, 1, remake=True)
    s["zero_and_high_bytes"] = seed(b"To: \0a@b.c To: \xe9@\xe9.x To:\0 T\0o: To: a\0@.z\n" * 8,
                                    96, 11)
    s["lines_near_2p32"] = seed(b"\n" * 40 + b"To: a@b.c\nTo: d@e.f\r\nTo: w\n" * 10, 64, 5,
                                line=LINE_2P32, remake=True)
    s["lines_near_2p62"] = seed(b"To: a@b.c\n\nTo: x@y.z\nTo: a@b.c\n" * 10, 32, 2, line=LINE_2P62)
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__),
                                                             "chunk_corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in sorted(seeds().items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
