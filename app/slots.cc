// SPDX-License-Identifier: MIT
#include "app/slots.h"

#include <new>

namespace pipeline {

void fetch_min(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t now = a;
  while (v < now && !a.compare_exchange_weak(now, v)) {
  }
}

bool slot_table::init(std::int64_t count) {
  const auto n = static_cast<std::size_t>(count);
  const std::size_t items_per = harvest::items_for(harvest::head_cap);
  const std::size_t text_per = harvest::text_for(harvest::head_cap);
  all_.reset(new (std::nothrow) slot[n]);
  front_items_.reset(new (std::nothrow) harvest::candidate[n * items_per]);
  front_text_.reset(new (std::nothrow) char[n * text_per]);
  if (!all_ || !front_items_ || !front_text_) return false;
  count_ = count;
  for (std::size_t i = 0; i < n; ++i) {
    slot& sl = all_[i];
    sl.index = -1;
    sl.state = slot_state::free;
    sl.remade = false;
    sl.sum.list = harvest::make_list(nullptr, 0, nullptr, 0);
    sl.out =
        harvest::chunk_output{{nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {nullptr, nullptr, 0}};
    sl.join.front = harvest::make_list(front_items_.get() + i * items_per, items_per,
                                       front_text_.get() + i * text_per, text_per);
  }
  return true;
}

std::size_t slot_table::fixed_bytes() const {
  const std::size_t per = sizeof(slot) +
                          harvest::items_for(harvest::head_cap) * sizeof(harvest::candidate) +
                          harvest::text_for(harvest::head_cap);
  return static_cast<std::size_t>(count_) * per;
}

bool slot_table::claim_make(std::int64_t& index) {
  std::int64_t k = next_make;
  while (k < joined) {
    if (next_make.compare_exchange_weak(k, k + 1)) {
      index = k;
      return true;
    }
  }
  return false;
}

bool slot_table::claim_remake(std::int64_t& index) {
  // `joined` stays where it is while its chunk is stale.
  const std::int64_t k = joined;
  slot& sl = of(k);
  slot_state want = slot_state::stale;
  if (!sl.state.compare_exchange_strong(want, slot_state::reading)) return false;
  index = k;
  return true;
}

bool slot_table::claim_read(std::int64_t window, std::int64_t& index) {
  std::int64_t k = next_read;
  while (k <= last_needed && k < written + window) {
    if (next_read.compare_exchange_weak(k, k + 1)) {
      index = k;
      return true;
    }
  }
  return false;
}

}  // namespace pipeline
