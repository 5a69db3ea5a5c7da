// tests/support/plain_names.h: a snapshot's entries with every stored name
// laid out in one names buffer, as the key table is built from them before
// the snapshot drops the names that its keys already hold.
#pragma once

#include <string>
#include <vector>

#include "engine/snapshot.h"

namespace vorna::testsupport {

struct PlainNames {
  std::vector<engine::SnapshotEntry> entries;
  std::string names;
};

inline PlainNames plain_names(const engine::Snapshot& s) {
  PlainNames p;
  p.entries = s.entries;
  for (uint32_t e = 0; e < s.entry_count(); ++e) {
    p.entries[e].name_offset = static_cast<uint32_t>(p.names.size());
    p.entries[e].name_is_key = 0;
    p.names.append(s.name(engine::EntryId{e}));
  }
  return p;
}

}  // namespace vorna::testsupport
