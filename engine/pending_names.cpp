/*
 * Keeps pending old names in one vector in arrival order and threads each entry into three
 * intrusive doubly linked chains, keyed by watch descriptor, cookie and node. A hash map per key
 * holds each chain's first and last id. Adding appends and links; every take unlinks the entry
 * from all its chains and marks it dead. The vector is emptied once none is live, so ids restart
 * at zero. A found or dropped folder loses only its node links, never the entries.
 */
#include "engine/pending_names.h"

#include <algorithm>
#include <utility>

namespace vorna::engine {

namespace {
// A watch descriptor as a chain's key (descriptors are never negative).
uint32_t wd_key(int32_t wd) { return static_cast<uint32_t>(wd); }
}  // namespace

// Appends id at the chain's tail, creating the chain on first use, so each chain stays in arrival
// order.
void PendingNames::link(Key k, uint32_t value, uint32_t id) {
  Chain& c = chains(k)[value];
  entries_[id].links[k] = Link{c.last, end};
  if (c.last != end) {
    entries_[c.last].links[k].next = id;
  } else {
    c.first = id;
  }
  c.last = id;
}

// Splices id out in constant time by patching its neighbours, or the chain's first or last when it
// is an end; a chain left empty is erased so the maps do not keep spent keys.
void PendingNames::unlink(Key k, uint32_t value, uint32_t id) {
  const auto it = chains(k).find(value);
  if (it == chains(k).end()) return;
  Chain& c = it->second;
  const Link l = entries_[id].links[k];
  (l.prev != end ? entries_[l.prev].links[k].next : c.first) = l.next;
  (l.next != end ? entries_[l.next].links[k].prev : c.last) = l.prev;
  entries_[id].links[k] = Link{};
  if (c.first == end) chains(k).erase(it);
}

uint32_t PendingNames::first_of(Key k, uint32_t value) const {
  const auto it = chains_[k].find(value);
  return it == chains_[k].end() ? end : it->second.first;
}

void PendingNames::add(uint32_t cookie, int32_t wd, std::string_view name, std::string from, uint32_t node,
                       bool reported) {
  if (live_ == 0) {
    // Folders dropped before any name was pending concern none.
    entries_.clear();
    first_live_ = 0;
    // Counts the drops the tree already holds, so forget_dropped only looks at folders dropped
    // after this first pending name arrived.
    drops_seen_ = tree_.dropped_since_recycle().size();
  }
  const auto id = static_cast<uint32_t>(entries_.size());
  entries_.push_back({std::move(from), cookie, wd, node, static_cast<uint32_t>(name.size()), reported, true, {}});
  ++live_;
  link(by_wd, wd_key(wd), id);
  link(by_cookie, cookie, id);
  if (node != WatchTree::none) link(by_node, node, id);
}

PendingNames::Left PendingNames::take(uint32_t id) {
  Entry& e = entries_[id];
  unlink(by_wd, wd_key(e.wd), id);
  unlink(by_cookie, e.cookie, id);
  if (e.node != WatchTree::none) unlink(by_node, e.node, id);
  e.live = false;
  --live_;
  Left left{std::move(e.from), e.node, e.reported};
  // With none live, clearing lets ids start again from zero and keeps the vector from growing
  // across reads.
  if (live_ == 0) {
    entries_.clear();
    first_live_ = 0;
  }
  return left;
}

std::optional<PendingNames::Left> PendingNames::take_cookie(uint32_t cookie) {
  const uint32_t id = first_of(by_cookie, cookie);
  if (id == end) return std::nullopt;
  return take(id);
}

std::optional<PendingNames::Left> PendingNames::take_first() {
  while (first_live_ < entries_.size() && !entries_[first_live_].live) ++first_live_;
  if (first_live_ == entries_.size()) return std::nullopt;
  return take(static_cast<uint32_t>(first_live_));
}

std::optional<PendingNames::Left> PendingNames::take_first_in(int32_t one, int32_t other) {
  const uint32_t a = first_of(by_wd, wd_key(one));
  const uint32_t b = one == other ? end : first_of(by_wd, wd_key(other));
  // end is the largest uint32_t, so min picks the earlier real id, and a missing chain on either
  // side never wins.
  const uint32_t id = std::min(a, b);  // (ids are in arrival order)
  if (id == end) return std::nullopt;
  return take(id);
}

std::optional<PendingNames::Left> PendingNames::take_first_named(int32_t wd, std::string_view name) {
  for (uint32_t id = first_of(by_wd, wd_key(wd)); id != end; id = entries_[id].links[by_wd].next) {
    const Entry& e = entries_[id];
    if (e.name_bytes == name.size() && std::string_view(e.from).ends_with(name)) return take(id);
  }
  return std::nullopt;
}

void PendingNames::found(uint32_t node) { forget_node(node); }

void PendingNames::forget_node(uint32_t node) {
  if (node == WatchTree::none) return;
  // Refetches the chain head each turn, since unlink changes the head and erases the chain once it
  // is empty.
  for (uint32_t id = first_of(by_node, node); id != end; id = first_of(by_node, node)) {
    unlink(by_node, node, id);
    entries_[id].node = WatchTree::none;
  }
}

void PendingNames::forget_dropped() {
  const std::span<const uint32_t> gone = tree_.dropped_since_recycle();
  if (drops_seen_ > gone.size()) drops_seen_ = 0;  // (recycled with none pending)
  for (; drops_seen_ < gone.size(); ++drops_seen_) forget_node(gone[drops_seen_]);
}

}  // namespace vorna::engine
