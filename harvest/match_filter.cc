// SPDX-License-Identifier: MIT
#include "harvest/match_filter.h"

#include "harvest/short_copy.h"

namespace harvest {

static_assert(sizeof(filter_state{}.last_address) == address_cap);

void filter_state_init(filter_state& f) {
  f.last_address[0] = 0;
  f.last_len = 0;
  f.report_next = false;
}

bool filter_step(filter_state& f, const char* address, std::size_t len) {
  // The caller promises at most address_cap - 1 bytes; the bound keeps a
  // broken promise from overrunning last_address.
  if (len > address_cap - 1) len = address_cap - 1;
  if (same_address(f.last_address, f.last_len, address, len)) return false;
  // Every address that differs from the one before it turns report_next
  // over: of those, every second one is reported.
  const bool reported = f.report_next;
  f.report_next = !f.report_next;
  copy_short(f.last_address, address, len);
  f.last_address[len] = 0;
  f.last_len = len;
  return reported;
}

void add_offer(offer_summary& s, const char* address, std::size_t len) {
  if (len > address_cap - 1) len = address_cap - 1;
  if (s.count == 0) {
    s.first = address;
    s.first_len = len;
  } else if (!same_address(s.last, s.last_len, address, len)) {
    ++s.changes;
  }
  s.last = address;
  s.last_len = len;
  ++s.count;
}

void apply_offers(filter_state& f, const offer_summary& s) {
  if (s.count == 0) return;
  // filter_step turns report_next over once for each address that differs
  // from the one before it: the first one against the state's own, and the
  // changes inside the run; the last address is the new base either way.
  const std::size_t turns =
      (same_address(f.last_address, f.last_len, s.first, s.first_len) ? 0 : 1) + s.changes;
  if (turns % 2 == 1) f.report_next = !f.report_next;
  copy_short(f.last_address, s.last, s.last_len);
  f.last_address[s.last_len] = 0;
  f.last_len = s.last_len;
}

}  // namespace harvest
