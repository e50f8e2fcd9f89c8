// SPDX-License-Identifier: MIT
#ifndef HARVEST_MATCH_FILTER_H_
#define HARVEST_MATCH_FILTER_H_

#include <cstddef>

#include "harvest/short_copy.h"

namespace harvest {

constexpr int address_cap = 256;

/// The filter's rule and all it remembers between addresses: the address
/// accepted last, and whether the next one that differs is reported.
struct filter_state {
  char last_address[address_cap];
  std::size_t last_len;
  bool report_next;
};

/// The state of a fresh run: an empty last address, nothing to report.
void filter_state_init(filter_state& f);

/// Whether the filter takes two addresses for the same one.
inline bool same_address(const char* a, std::size_t a_len, const char* b, std::size_t b_len) {
  return a_len == b_len && equal_short(a, b, a_len);
}

/// The rule itself, for one accepted address of `len` bytes (at most
/// `address_cap - 1`; the rest is ignored): moves `f` past it and says
/// whether it is reported.
bool filter_step(filter_state& f, const char* address, std::size_t len);

/// What a run of accepted addresses does to any filter state, without the
/// state: how many there are, the first and the last, and how many differ
/// from the one just before them in the run. The texts are borrowed.
struct offer_summary {
  std::size_t count;
  std::size_t changes;
  const char* first;
  std::size_t first_len;
  const char* last;
  std::size_t last_len;
};

/// An empty run.
constexpr offer_summary no_offers{0, 0, nullptr, 0, nullptr, 0};

/// Adds one address to the end of the run; its text must outlive `s`.
void add_offer(offer_summary& s, const char* address, std::size_t len);

/// Moves `f` past the run, exactly as `filter_step` on each of its
/// addresses in turn would.
void apply_offers(filter_state& f, const offer_summary& s);

}  // namespace harvest

#endif  // HARVEST_MATCH_FILTER_H_
