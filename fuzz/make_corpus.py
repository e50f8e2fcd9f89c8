#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of scanner_fuzz into fuzz/corpus and of chunk_fuzz into
fuzz/chunk_corpus (or into corpus and chunk_corpus in the folder given).

A scanner_fuzz seed is a head that picks how the text is cut into blocks, then the text; a
chunk_fuzz seed is a three-byte head (the first line, whether chunks are made again, the room of
the summary's list, the chunk's length and the pieces it is fed in), then the text. The head
layouts are described at the top of scanner_fuzz.cc and chunk_fuzz.cc. The seeds are kept in
the repository: run this only to change them, and look at the diff.
"""

import os
import struct
import sys

LINE_1, LINE_2P31, LINE_2P32, LINE_2P62 = 0, 1, 2, 3
DRAWN = 1 << 2
SEPARATE = 1 << 3
REMAKE = 1 << 2
HEAD = 1024


def listed(text, lengths, line=LINE_1, separate=False, shift=0):
    """A head that cuts `text` into the listed lengths, the rest being one last block."""
    assert len(lengths) < 256 and 0 <= shift < 16
    mode = line | (SEPARATE if separate else 0) | (shift << 4)
    head = bytes([mode, len(lengths)]) + b"".join(struct.pack("<H", n) for n in lengths)
    return head + text


def drawn(text, seed, longest, line=LINE_1, separate=False, shift=0):
    """A head that cuts `text` into drawn lengths of 0 to `longest` bytes."""
    assert 1 <= longest <= 256 and 0 <= shift < 16
    mode = line | DRAWN | (SEPARATE if separate else 0) | (shift << 4)
    return bytes([mode]) + struct.pack("<I", seed) + bytes([longest - 1]) + text


def around(text, needle, cuts):
    """Lengths that put a block boundary at each offset in `cuts` from the start of `needle`."""
    at = text.index(needle)
    points = sorted(at + c for c in cuts)
    lengths, last = [], 0
    for p in points:
        lengths.append(p - last)
        last = p
    return lengths


def across(pieces, chunk, step=1):
    """Each piece placed so that a multiple of `chunk` falls before each of its bytes and after
    its last one, in turn, with plain bytes between; each piece ends in a line feed."""
    text = b""
    for p in pieces:
        for off in range(0, len(p) + 1, step):
            pad = (-(len(text) + off)) % chunk
            text += b"x" * pad + p + b"\n"
    return text


def ones(n):
    return [1] * n


def seeds():
    s = {}
    kw = b"To: a@b.c\nTO: d@e.f\ntO: g@h.i\nto: j@k.l\n"
    s["keyword_cases_whole"] = listed(kw, [])
    s["keyword_cases_bytes"] = listed(kw, ones(len(kw)))
    s["keyword_cases_drawn"] = drawn(kw, 7, 3)

    doubled = b"TTo: lost@a.b\nTTTo: kept@a.b\nToTo: lost@c.d\nTo To: kept@c.d\ntTo: x@y.z\n"
    s["doubled_starts"] = listed(doubled, [3, 1, 1, 0, 5])
    s["doubled_starts_drawn"] = drawn(doubled, 99, 2, separate=True)

    s["run_of_T"] = listed(b"T" * 300 + b"o: a@b.c\n", [100, 1, 0, 150])
    s["run_of_To"] = listed(b"To" * 150 + b": a@b.c\n" + b"tO" * 70 + b":x@y.z ", [64, 32, 16, 1])
    s["run_of_o"] = listed(b"o" * 200 + b"To:" + b"O" * 40 + b"@a.b\n", [199, 1, 1, 1])
    s["run_of_colons"] = listed(b":" * 200 + b"To:" + b":" * 70 + b"@a.b ", [16, 33, 0, 200])
    s["run_of_keyword_letters"] = drawn(b"tTtToOoO::::" * 30 + b"TTTo:To:to: a@b.c\n", 5, 17)
    s["run_of_Too_colon"] = listed(b"Too:" * 60 + b"To:o@o.o\n" + b"ToO:" * 20, [31, 31, 31])

    # The keyword cut at each of its inner places, with the boundary set by the block.
    split = b"Delivered-To: a@b.c\r\n"
    for tag, cuts in (("T_o", [1]), ("To_colon", [2]), ("To_colon_", [3]), ("each", [1, 2, 3])):
        s["keyword_cut_" + tag] = listed(split, around(split, b"To:", cuts))
    s["keyword_cut_separate"] = listed(split * 3, [12, 1, 1, 20, 1, 0, 1, 22], separate=True)

    # The keyword across the places where 16-, 32-, 64- and 128-byte loads part, inside one block.
    for width in (16, 32, 64, 128):
        text = b"".join(b"x" * (width - k) + b"To: a%d@b.c\n" % k for k in (1, 2, 3))
        s["keyword_at_load_edge_%d" % width] = listed(text, [len(text)])
        s["keyword_at_load_edge_%d_shifted" % width] = listed(text, [], shift=width % 16 + 1)

    s["parens"] = listed(
        b"To: (a@b.c) To: ((x@y.z))\nTo: )x@y.z \nTo:(a(b)@c.d)\nTo: ( \r\n ( e@f.g)\n",
        [5, 1, 1, 1, 10, 0, 3])
    s["parens_drawn"] = drawn(b"Cc: Ann (To: ann@x.y) Reply-To:(((b@c.d)))e\n", 3, 4)

    crlf = (b"From: Ann <ann@example.org>\r\nTo: Bob <bob@example.net>\r\n"
            b"Cc: carol@example.com\r\nSubject: hello\r\n\r\nbody\r\n")
    s["header_crlf"] = listed(crlf, [30, 30, 30])
    s["header_lf"] = listed(crlf.replace(b"\r\n", b"\n"), [1, 2, 3, 5, 8, 13, 21, 34])
    s["bare_cr"] = listed(b"To: a@b.c\rTo: d@e.f\rTo: x\r", [9, 1])

    s["zero_bytes"] = listed(
        b"To: \0a@b.c To: a\0@b.c To:\0 To: x@y\0.z \0T\0o:\0To: q@r.s\0", [4, 1, 6, 0, 2])
    s["zero_bytes_drawn"] = drawn(b"\0" * 40 + b"To:\0@.\n" + b"\0To: a@b.c\0 " * 4, 11, 9)

    high = bytes(range(0x80, 0x100))
    s["high_bytes"] = listed(
        high + b"To:\xe9t\xe9@x.y \xd4o: no\n\xf4O: no\nTo\xba no\nTo: \xff\xfe@\xa0.\x85 ", [128, 64])
    s["high_bytes_separate"] = drawn(high * 2 + b"tO:\x80@\x80.\x80\n", 21, 40, separate=True)

    for n in (254, 255, 256, 257, 260):
        token = b"a@b." + b"c" * (n - 4)
        s["token_%d" % n] = listed(b"To: " + token + b"\nTo: next@a.b ", [100, 150, 4, 1])
    s["token_1000_with_keyword"] = listed(
        b"To: " + (b"x@y.zTo: " * 120)[:1000] + b" To: after@a.b\n", [255, 1, 1, 0, 300])
    s["token_300_drawn"] = drawn(b"To:((" + b"q" * 299 + b"@r.s)To: t@u.v\n", 1234, 64)
    s["token_at_cap_then_nul"] = listed(b"To: " + b"k" * 254 + b"\0@.\r\n", [258, 1, 1])

    mbox = (b"From ann@example.org Mon Jan  1 00:00:00 2024\n"
            b"Received: from mx.example.org (mx.example.org [192.0.2.1])\n"
            b"\tby mail.example.net; Mon, 1 Jan 2024 00:00:00 +0000\n"
            b"From: \"Ann Example\" <ann@example.org>\n"
            b"To: \"Bob\" <bob@example.net>, carol@example.com\n"
            b"Reply-To: ann.replies@example.org\n"
            b"In-Reply-To: <1234@mail.example.net>\n"
            b"Subject: Re: To: whom it may concern\n"
            b"Message-ID: <5678@mail.example.org>\n\n"
            b"> To: quoted@example.com wrote:\nsee https://example.org/to:x\n\n"
            b"From bob@example.net Mon Jan  1 00:01:00 2024\n"
            b"To:\n  folded@example.net\n"
            b"Cc: (Dave) dave@example.com\n\n"
            b"UEsDBBQAAAAIAG9UbzpUVG86VG86IFRvOiB0bzo=\n")
    s["mbox_whole"] = listed(mbox, [])
    s["mbox_drawn_64"] = drawn(mbox, 42, 64)
    s["mbox_drawn_256_shifted"] = drawn(mbox, 4242, 256, shift=7)
    s["mbox_separate"] = drawn(mbox, 77, 32, separate=True)

    ws = b"To:   \r\n\t  \r\n  a@b.c\r\nTo:\n\n\n\n x@y.z\nTo: \r\nCc: c@d.e\r\nTo: To: lost@f.g\n"
    s["whitespace_after_keyword"] = listed(ws, [3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1])
    s["whitespace_after_keyword_drawn"] = drawn(ws, 8, 1)
    s["whitespace_runs"] = listed(b"To:" + b" \t\r\n\v\f(" * 50 + b"a@b.c\n", [3, 0, 0, 200])

    lines = b"To: a@b.c\n" + b"\n" * 6 + b"To: x@y.z\r\nTo: w\n"
    s["line_near_2p31"] = listed(lines, [11, 1, 1, 1], line=LINE_2P31)
    s["line_near_2p32"] = listed(lines, [11, 1, 1, 1], line=LINE_2P32, separate=True)
    s["line_near_2p62"] = drawn(lines, 5, 5, line=LINE_2P62)
    s["line_feeds_only_2p32"] = listed(b"\n" * 500 + b"To: n@l.f\n", [64, 64], line=LINE_2P32)

    # Chunk boundaries of the parallel scan: the first listed block is the chunk size, and the
    # shift bits pick the workers.
    short_pieces = [b"To: a@b.c", b"tTo: n@o.p", b"TTTo: x@y.z", b"To: c@d.e\r", b"To: To: d@e.f",
                    b"To: q@r.s)To: t@u.v", b"Reply-To: ann@example.org", b"To:"]
    for chunk, shift in ((1, 0), (5, 1), (16, 3), (37, 6), (64, 7)):
        s["chunks_%d_keywords" % chunk] = listed(across(short_pieces, chunk), [chunk],
                                                 shift=shift)
    runs = [b"To:" + b" " * 40 + b"w@s.p", b"To:" + b"(" * 20 + b"p@q.r)",
            b"To:\r\n\r\n\t \r\n  c@r.lf", b"tTo:tTo:" * 8 + b"To: z@z.z"]
    for chunk, shift in ((7, 2), (32, 5), (100, 4)):
        s["chunks_%d_runs" % chunk] = listed(across(runs, chunk, step=3), [chunk], shift=shift)
    long = [b"To: " + b"o" * 300 + b"@l.g", b"To: a@b." + b"c" * 251 + b" To: e@f.g"]
    s["chunks_64_long_tokens"] = listed(across(long, 64, step=29), [64], shift=7)
    s["chunks_256_long_tokens"] = drawn(across(long, 256, step=37), 9, 256, shift=5)
    dense = b"To: a@b.c To: d@e.f " * 150
    s["chunks_dense_candidates"] = listed(dense, [24], shift=3)

    s["empty_blocks"] = listed(b"To: a@b.c ", [0] * 40 + [3, 0, 0, 1])
    s["ends_in_keyword"] = listed(b"x To", [3])
    s["ends_awaiting_start"] = listed(b"To: \r\n (", [2, 3])
    s["ends_in_token"] = listed(b"To: a@b.c", [5], separate=True)
    s["head_only"] = listed(b"", [1, 2, 3])
    s["one_byte_text"] = listed(b"T", [])
    return s


def chunk_seed(text, chunk, piece, line=LINE_1, remake=False, small=30):
    """`chunk` bytes a chunk (a multiple of 16 up to 4096), fed `piece` bytes at a time, its
    list started with room for `small` candidates (an odd number: no more room is given)."""
    assert chunk % 16 == 0 and 16 <= chunk <= 4096 and 1 <= piece <= 256 and 0 <= small < 32
    mode = line | (REMAKE if remake else 0) | (small << 3)
    return bytes([mode, chunk // 16 - 1, piece - 1]) + text


def chunk_seeds():
    s = {}
    # Past the head, so that the addresses the summary leaves out and the join after the head
    # are both reached.
    past_head = HEAD + 80
    s["dense_lines"] = chunk_seed(b"To: a@b.c\n" * 260, past_head, 256)
    s["dense_pairs"] = chunk_seed(b"To: alice@example.com To: bob@example.org\n" * 60, past_head, 97,
                            small=4)
    s["dense_pairs_overflow"] = chunk_seed(b"To: alice@example.com To: bob@example.org\n" * 30, 512, 64,
                                     small=5)
    s["dense_pairs_remade"] = chunk_seed(b"To: a@b.c To: d@e.f\n" * 110, 48, 7, remake=True)
    s["dense_repeats"] = chunk_seed((b"To: a@b.c\n" * 3 + b"To: x\n" + b"To: d@e.f\n" * 2) * 60,
                              past_head, 200)
    s["tTo_runs"] = chunk_seed(b"tTo:" * 300 + b"To: x@y.z " + b"TtTo: q@r.s\n" * 20, past_head, 3,
                         small=0)
    s["phase_apart"] = chunk_seed(b"To: To: " * 300, past_head, 256)
    s["phase_apart_short"] = chunk_seed(b"To: To: " * 60, 160, 5, remake=True)
    s["long_tokens"] = chunk_seed((b"To: " + b"x" * 300 + b"@a.b " + b"To: c@d.e\n") * 4, 512, 64)
    s["token_past_head"] = chunk_seed(b"To: " + b"y" * 1200 + b"@a.b To: c@d.e To: f@g.h\n", past_head,
                                256)
    s["open_parens"] = chunk_seed(b"To:" + b"(" * 1100 + b"a@b.c) To: ((d@e.f)) To: )x@y.z\n",
                            past_head, 128)
    s["open_parens_short"] = chunk_seed((b"To: ((" + b"(" * 20 + b"p@q.r)\n") * 20, 64, 1)
    s["crlf_mail"] = chunk_seed((b"From: Ann <ann@example.org>\r\nTo: Bob <bob@example.net>\r\n"
                           b"Cc: carol@example.com\r\nReply-To: (ann@example.org)\r\n"
                           b"Subject: To: you\r\n\r\nbody To:\r\n\r\n  later@x.y\r\n") * 6,
                          208, 13)
    s["keyword_ends_chunk"] = chunk_seed(b"xxTo" + b": a@b.c\nxT" + b"o: d@e.f\r\nTo:" + b" g@h.i\n",
                                   16, 1, remake=True)
    s["zero_and_high_bytes"] = chunk_seed(b"To: \0a@b.c To: \xe9@\xe9.x To:\0 T\0o: To: a\0@.z\n" * 8,
                                    96, 11)
    s["lines_near_2p32"] = chunk_seed(b"\n" * 40 + b"To: a@b.c\nTo: d@e.f\r\nTo: w\n" * 10, 64, 5,
                                line=LINE_2P32, remake=True)
    s["lines_near_2p62"] = chunk_seed(b"To: a@b.c\n\nTo: x@y.z\nTo: a@b.c\n" * 10, 32, 2, line=LINE_2P62)
    return s


def write(out, corpus):
    os.makedirs(out, exist_ok=True)
    for name, data in sorted(corpus.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(__file__)
    write(os.path.join(root, "corpus"), seeds())
    write(os.path.join(root, "chunk_corpus"), chunk_seeds())


if __name__ == "__main__":
    main()
