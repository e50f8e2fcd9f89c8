// SPDX-License-Identifier: MIT
#ifndef HARVEST_TOKEN_END_H_
#define HARVEST_TOKEN_END_H_

namespace harvest {

/// Whitespace: the bytes that are skipped before a token and end one.
constexpr bool is_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// What a token's bytes hold, as bits of a mark set.
constexpr unsigned mark_at = 1;
constexpr unsigned mark_dot = 2;
constexpr unsigned mark_nul = 4;

/// The first byte of [p, end) that ends a token (whitespace or ")"), or
/// `end` when none does; adds to `marks` those of the bytes before it.
const unsigned char* token_end(const unsigned char* p, const unsigned char* end, unsigned& marks);

}  // namespace harvest

#endif  // HARVEST_TOKEN_END_H_
