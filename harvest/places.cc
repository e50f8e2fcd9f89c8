#include "harvest/places.h"

#include <cstdint>

#include "harvest/skip_idle.h"

namespace harvest {

void list_places(const unsigned char* p, const unsigned char* end, place_list& out) {
  const unsigned char* const base = p;
  std::int64_t lines = 0;
  out.len = 0;
  out.complete = false;
  out.lf_total = 0;
  // Offsets and counts are kept in 32 bits to halve the list; a range that
  // does not fit is cut where it stops fitting, and scanned from there by
  // the kernel itself.
  const std::int64_t limit = std::int64_t{UINT32_MAX} - 2;
  if (end - p > limit) end = p + limit;
  for (;;) {
    const unsigned char* hit = skip_idle(p, end, lines);
    if (hit == end) break;
    if (out.len == out.cap) return;
    out.items[out.len++] =
        place{static_cast<std::uint32_t>(hit - base), static_cast<std::uint32_t>(lines)};
    // The three bytes of a place hold no line feed, and no place can start
    // inside another one.
    p = hit + 3;
  }
  out.complete = end - base < limit;
  out.lf_total = static_cast<std::uint32_t>(lines);
}

}  // namespace harvest
