/*
 * Tests PendingNames, a queue of names that left folders. Each entry holds a cookie, a watch, a
 * name, a path and, optionally, a WatchTree node for the folder it held. The table test replays
 * steps on a small fixed tree and records each take as "path", "path@folder" or "-". The random
 * test checks every take against a plain vector searched from its front, so each take must return
 * the earliest matching entry. There, found() and forget_dropped() must clear node where the plain
 * model does, and a drop alone must not clear it. Each run has to end with nothing left pending.
 */
#include "engine/pending_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vorna::engine {
namespace {

// "path" for a name, "path@folder" for one that holds a folder.
std::string told(const std::optional<PendingNames::Left>& left, const std::map<uint32_t, std::string>& folders) {
  // An empty result prints as "-", so a take that finds nothing still adds an entry to the list.
  if (!left) return "-";
  // folders.at throws for any node other than d, e, x or y, so an unexpected folder makes the test
  // fail.
  return left->node == WatchTree::none ? left->from : left->from + "@" + folders.at(left->node);
}

TEST(PendingNames, EachIsTakenByItsCookieItsFolderOrItsNameInTheOrderTheyCame) {
  // The tree: t/d (watch 5) holding x (7) and y (8), t/e (watch 6). Names
  // leave the folders of watch 5, 6 and 9; the path of each is
  // "<watch>/<name>".
  enum class Op { add, cookie, first, in, named, found, drop, forget };
  struct Step {
    Op op;
    int32_t wd = -1;         // add, in, named: the folder; in: `other` is in cookie
    uint32_t cookie = 0;     // add, cookie; in: the other folder
    const char* name = "";   // add, named
    const char* folder = nullptr;  // add: the folder that left; found, drop: the folder
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> taken;  // per take, in order: "-" when none
  };
  // For example, in the first row cookie 1 takes 5/a, then 5/c, then nothing; take_first then
  // gives 6/b and nothing. In the second row, take_first_in(6, 5) goes through a(5), b(6), c(9),
  // d(5) and takes a, b, d, then nothing, which leaves 9/c for take_first.
  const Row rows[] = {
      {"by cookie: the first of it",
       {{Op::add, 5, 1, "a"}, {Op::add, 6, 2, "b"}, {Op::add, 5, 1, "c"}, {Op::cookie, -1, 1}, {Op::cookie, -1, 1},
        {Op::cookie, -1, 1}, {Op::first}, {Op::first}},
       {"5/a", "5/c", "-", "6/b", "-"}},
      {"left either of two folders, in the order they came",
       {{Op::add, 5, 1, "a"}, {Op::add, 6, 2, "b"}, {Op::add, 9, 3, "c"}, {Op::add, 5, 4, "d"}, {Op::in, 6, 5},
        {Op::in, 6, 5}, {Op::in, 6, 5}, {Op::in, 6, 5}, {Op::first}},
       {"5/a", "6/b", "5/d", "-", "9/c"}},
      {"one folder",
       {{Op::add, 5, 1, "a"}, {Op::add, 6, 2, "b"}, {Op::in, 6, 6}, {Op::in, 6, 6}, {Op::first}},
       {"6/b", "-", "5/a"}},
      {"by name in its folder, not a name it ends with, nor in another folder",
       {{Op::add, 5, 1, "ba"}, {Op::add, 6, 2, "a"}, {Op::add, 5, 3, "a"}, {Op::add, 5, 4, "a"}, {Op::named, 5, 0, "a"},
        {Op::named, 5, 0, "a"}, {Op::named, 5, 0, "a"}, {Op::first}, {Op::first}},
       {"5/a", "5/a", "-", "5/ba", "6/a"}},
      {"a folder found at its new place is no longer the one that left",
       {{Op::add, 5, 1, "x", "x"}, {Op::add, 6, 2, "x2", "x"}, {Op::add, 9, 3, "y", "y"}, {Op::found, -1, 0, "", "x"},
        {Op::first}, {Op::first}, {Op::first}},
       {"5/x", "6/x2", "9/y@y"}},
      {"folders dropped with their parent keep no folder once that is looked at",
       {{Op::add, 5, 1, "x", "x"}, {Op::add, 6, 2, "y", "y"}, {Op::drop, -1, 0, "", "d"}, {Op::forget}, {Op::cookie, -1, 2},
        {Op::first}},
       {"6/y", "5/x"}},
      {"folders dropped before any name was pending concern none",
       {{Op::drop, -1, 0, "", "e"}, {Op::add, 5, 1, "x", "x"}, {Op::forget}, {Op::first}},
       {"5/x@x"}},
      {"taken all, then more",
       {{Op::add, 5, 1, "a"}, {Op::first}, {Op::add, 6, 1, "b"}, {Op::add, 5, 2, "c"}, {Op::cookie, -1, 1},
        {Op::in, 5, 5}},
       {"5/a", "6/b", "5/c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WatchTree tree(1);
    std::vector<int32_t> wds;
    // The root holds t (watch 2). t holds d (5) and e (6), and d holds x (7) and y (8), so
    // dropping d also takes x and y.
    const uint32_t t = tree.add(WatchTree::root, "t", 2, wds);
    const uint32_t d = tree.add(t, "d", 5, wds), e = tree.add(t, "e", 6, wds);
    const uint32_t x = tree.add(d, "x", 7, wds), y = tree.add(d, "y", 8, wds);
    // node maps step names to tree nodes; folders maps nodes back to names for told().
    const std::map<std::string, uint32_t> node{{"d", d}, {"e", e}, {"x", x}, {"y", y}};
    const std::map<uint32_t, std::string> folders{{d, "d"}, {e, "e"}, {x, "x"}, {y, "y"}};
    PendingNames pending(tree);
    std::vector<std::string> taken;
    for (const Step& s : row.steps) {
      switch (s.op) {
        case Op::add:
          // The path is always "<watch>/<name>". An entry holds a folder only when the step names
          // one.
          pending.add(s.cookie, s.wd, s.name, std::to_string(s.wd) + "/" + s.name,
                      s.folder == nullptr ? WatchTree::none : node.at(s.folder));
          break;
        case Op::cookie: taken.push_back(told(pending.take_cookie(s.cookie), folders)); break;
        case Op::first: taken.push_back(told(pending.take_first(), folders)); break;
        // take_first_in's second folder travels in the cookie field and is cast to a watch number.
        case Op::in: taken.push_back(told(pending.take_first_in(s.wd, static_cast<int32_t>(s.cookie)), folders)); break;
        case Op::named: taken.push_back(told(pending.take_first_named(s.wd, s.name), folders)); break;
        // After found(x), both entries added with x print without "@x", while 9/y keeps "@y".
        case Op::found: pending.found(node.at(s.folder)); break;
        // Dropping d alone does not change what is told. Only after forget_dropped does cookie 2
        // give "6/y" rather than "6/y@y".
        case Op::drop: tree.drop(node.at(s.folder), wds); break;
        case Op::forget: pending.forget_dropped(); break;
      }
    }
    EXPECT_EQ(taken, row.taken);
    EXPECT_TRUE(pending.empty());
  }
}

TEST(PendingNames, TakesWhatAPassOverAllOfThemInTheOrderTheyCameTakes) {
  // Generated steps over a tree of 40 folders, each checked against a
  // plain list searched from its front, as the watcher kept them before.
  struct Plain {
    // One entry of the plain model, with the same fields that add() receives.
    uint32_t cookie;
    int32_t wd;
    std::string name, from;
    uint32_t node;
  };
  // A fixed seed replays the same 200 runs of 300 steps each time.
  std::mt19937 random(57);
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    WatchTree tree(1);
    std::vector<int32_t> wds;
    std::vector<uint32_t> nodes;
    for (int i = 0; i < 40; ++i) {
      // The first folder, and any other with chance 1/3, goes under the root; the rest go under a
      // random earlier folder. This gives nested trees with watches 2 to 41.
      const uint32_t parent = nodes.empty() || random() % 3 == 0 ? WatchTree::root : nodes[random() % nodes.size()];
      nodes.push_back(tree.add(parent, "f" + std::to_string(i), 2 + i, wds));
    }
    PendingNames pending(tree);
    std::vector<Plain> plain;
    const auto take_plain = [&](auto match) -> std::string {
      const auto it = std::find_if(plain.begin(), plain.end(), match);
      if (it == plain.end()) return "-";
      // The node number is part of the result, so a wrong folder shows as a mismatch even when the
      // path agrees.
      const std::string got = it->from + "@" + std::to_string(it->node);
      plain.erase(it);
      return got;
    };
    const auto take = [](const std::optional<PendingNames::Left>& left) -> std::string {
      return left ? left->from + "@" + std::to_string(left->node) : "-";
    };
    for (int step = 0; step < 300; ++step) {
      // Watches 2 to 7, cookies 0 to 7 and names 'a' to 'c' keep the space small, so takes often
      // match and entries often share keys.
      const auto wd = static_cast<int32_t>(2 + random() % 6);
      const uint32_t cookie = random() % 8;
      const std::string name(1, static_cast<char>('a' + random() % 3));
      // Cases 0 to 2 add, which is a third of the steps. Cases 3 to 6 each test one kind of take,
      // 7 marks a folder found or drops it, and 8 forgets dropped folders.
      switch (random() % 9) {
        case 0:
        case 1:
        case 2: {
          uint32_t node = WatchTree::none;
          if (random() % 2 == 0) {
            const uint32_t n = nodes[random() % nodes.size()];
            // Only a node still alive is recorded; otherwise the entry holds no folder.
            if (tree.alive(n)) node = n;
          }
          const std::string from = std::to_string(wd) + "/" + name;
          pending.add(cookie, wd, name, from, node);
          plain.push_back({cookie, wd, name, from, node});
          break;
        }
        case 3:
          EXPECT_EQ(take(pending.take_cookie(cookie)), take_plain([&](const Plain& p) { return p.cookie == cookie; }));
          break;
        case 4: {
          const auto other = static_cast<int32_t>(2 + random() % 6);
          EXPECT_EQ(take(pending.take_first_in(wd, other)),
                    take_plain([&](const Plain& p) { return p.wd == wd || p.wd == other; }));
          break;
        }
        case 5:
          EXPECT_EQ(take(pending.take_first_named(wd, name)),
                    take_plain([&](const Plain& p) { return p.wd == wd && p.name == name; }));
          break;
        case 6:
          EXPECT_EQ(take(pending.take_first()), take_plain([](const Plain&) { return true; }));
          break;
        case 7: {
          const uint32_t n = nodes[random() % nodes.size()];
          if (random() % 2 == 0) {
            // found() runs only on a live node, and the model clears that node from every entry
            // that holds it.
            if (!tree.alive(n)) break;
            pending.found(n);
            for (Plain& p : plain)
              if (p.node == n) p.node = WatchTree::none;
          } else {
            // The plain model does not change here: an entry keeps reporting a dropped node until
            // forget_dropped runs in case 8.
            tree.drop(n, wds);
          }
          break;
        }
        case 8:
          pending.forget_dropped();
          for (Plain& p : plain)
            if (p.node != WatchTree::none && !tree.alive(p.node)) p.node = WatchTree::none;
          break;
      }
      // The sizes must agree after every step, adds included, so no take may remove more or less
      // than one entry.
      ASSERT_EQ(pending.size(), plain.size());
    }
  }
}

}  // namespace
}  // namespace vorna::engine
