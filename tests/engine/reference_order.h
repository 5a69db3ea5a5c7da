// tests/engine/reference_order.h: the order each sort key gives, written as
// plainly as it can be, for tests to compare the engine's orders with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/snapshot.h"

namespace vorna::engine::testing {

// Sorts `items`, given in path order, by `key`: a stable sort, so ties keep
// path order in both directions. `name(item)` gives the normalised name;
// `size(item)` and `mtime(item)` give (unknown, value): unknown values come
// last in either direction, in path order.
template <class T, class Name, class Size, class Mtime>
void reference_sort(std::vector<T>& items, SortKey key, bool desc, Name name, Size size, Mtime mtime) {
  auto by_value = [desc](std::pair<bool, uint64_t> a, std::pair<bool, uint64_t> b) {
    if (a.first != b.first) return !a.first;
    if (a.first) return false;
    return desc ? a.second > b.second : a.second < b.second;
  };
  switch (key) {
    case SortKey::Path:
      if (desc) std::reverse(items.begin(), items.end());
      break;
    case SortKey::Name:
      std::stable_sort(items.begin(), items.end(),
                       [&](const T& a, const T& b) { return desc ? name(b) < name(a) : name(a) < name(b); });
      break;
    case SortKey::Size:
      std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return by_value(size(a), size(b)); });
      break;
    case SortKey::Mtime:
      std::stable_sort(items.begin(), items.end(),
                       [&](const T& a, const T& b) { return by_value(mtime(a), mtime(b)); });
      break;
  }
}

}  // namespace vorna::engine::testing
