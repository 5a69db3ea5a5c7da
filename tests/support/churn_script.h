// tests/support/churn_script.h: a seeded script of random file-system
// operations on a small tree (files made, resized, renamed, linked and
// deleted; folders made, moved, replaced and removed; modes and times
// changed), with names that are case twins, composed and decomposed twins
// and not UTF-8. Each operation also writes the paths it touched, as the
// watch reports them, into a ChangeSet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/apply.h"

namespace vorna::testsupport {

class ChurnScript {
 public:
  // Works below `root` ("/"-terminated folder that exists).
  ChurnScript(uint64_t seed, std::string root);

  // One random operation; its touched paths go into `c`.
  void op(engine::ChangeSet& c);

  // What the operations since the last clear_log did, one line each.
  [[nodiscard]] const std::string& log() const noexcept { return log_; }
  void clear_log() { log_.clear(); }

 private:
  class Rng {
   public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next();
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

   private:
    uint64_t s_;
  };
  struct Item {
    std::string rel;
    bool dir = false, link = false;
    nlink_t links = 1;
  };

  std::string abs(const std::string& rel) const { return root_ + rel; }
  void scan(const std::string& rel, std::vector<Item>& out);
  std::vector<Item> items();
  void split(std::vector<std::string>& dirs, std::vector<Item>& files);
  bool exists(const std::string& rel);
  void removed(const std::string& rel, engine::ChangeSet& c);
  void note(const std::string& what) { log_ += "  " + what + "\n"; }
  void make_file(const std::string& rel, engine::ChangeSet& c);

  Rng rng_;
  std::string root_;
  std::string log_;
};

}  // namespace vorna::testsupport
