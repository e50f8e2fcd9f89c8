// SPDX-License-Identifier: MIT
#ifndef HARVEST_ESCAPE_H_
#define HARVEST_ESCAPE_H_

#include <cstddef>

namespace harvest {

/// The most bytes `put_escaped` makes of one byte of text: `\xHH`.
constexpr std::size_t escaped_cap_per_byte = 4;

/// Copies the `n` bytes of `text` to `p` as a terminal may be shown them, and
/// returns the end: valid UTF-8 passes as it is, and every byte that could
/// drive a terminal is shown as `\xHH` (hexadecimal digits in upper case).
/// Those are the C0 controls 0x00 to 0x1F, DEL, the C1 controls U+0080 to
/// U+009F in their UTF-8 form, and every byte that is not part of a valid
/// UTF-8 sequence (0x9B alone is CSI to an 8-bit terminal). Overlong forms,
/// surrogates, values past U+10FFFF and sequences cut short are not valid.
/// `p` has room for `n * escaped_cap_per_byte` bytes.
char* put_escaped(char* p, const char* text, std::size_t n);

}  // namespace harvest

#endif  // HARVEST_ESCAPE_H_
