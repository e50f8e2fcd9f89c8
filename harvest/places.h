#ifndef HARVEST_PLACES_H_
#define HARVEST_PLACES_H_

#include <cstddef>
#include <cstdint>

namespace harvest {

/// A place where "to:" could stand: the offset of its t from the start of the
/// listed range, and the line feeds in the range before it.
struct place {
  std::uint32_t at;
  std::uint32_t lf;
};

/// The places of one range, in order. The caller owns `items` and sets `cap`.
/// When the list filled up before the end of the range, `complete` is false
/// and only the first `len` places are known; `lf_total` then means nothing.
struct place_list {
  place* items;
  std::size_t cap;
  std::size_t len;
  bool complete;
  std::uint32_t lf_total;  // the line feeds of the whole range
};

/// Lists in `out` every place of [p, end) that the kernels find (all three
/// bytes inside the range), with the line feeds before each, as many as fit.
/// The range must be shorter than 2^32 bytes; a longer one is listed as
/// incomplete from there.
void list_places(const unsigned char* p, const unsigned char* end, place_list& out);

}  // namespace harvest

#endif  // HARVEST_PLACES_H_
