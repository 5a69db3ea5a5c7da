/*
 * Tests for the "size" request. Each test builds a FixtureIndex or TestIndex, sends a JSON request
 * string, and checks fields of the JSON reply: folder summaries and child rows, volume rows when
 * no scope is given, the bigfiles view, error precedence, the row-count limit and byte budget, and
 * sums for omitted children. wide_folder and brute_force build inputs and independent expected
 * values. The last two tests publish a synthetic volume, edit its layer, and compare replies
 * against walks of the edited snapshot.
 */
#include "service/worker/capacity.h"

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/service/fixture_volumes.h"

namespace vorna::service {
namespace {

using testing::FixtureIndex;
using testing::without_elapsed;

// Keeps reply order, so comparisons against the result also check sorting.
std::vector<std::string> names_of(const nlohmann::json& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"]);
  return names;
}

TEST(CapacityTest, FolderMapByteExact) {
  FixtureIndex index;
  const auto reply = index.request(R"({"id":4,"type":"size","scope":"/vol/docs","view":"folders"})");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // dump() compares text, so this pins the exact key set and the alphabetical key order of
  // nlohmann::json objects.
  EXPECT_EQ(reply["summary"].dump(),
            R"({"dirs":0,"files":3,"path":"/vol/docs","size":5015,"size_state":"known",)"
            R"("size_unknown_files":0,"unreadable_dirs":0,"zero_files":0})");
  EXPECT_EQ(reply["children"].dump(),
            R"({"byte_budget":4194304,"limit":1000,"omitted":null,"shown":3,"total":3})");
  EXPECT_EQ(names_of(reply["rows"]), (std::vector<std::string>{"big.bin", "Readme.TXT", "a.txt"}));
  EXPECT_EQ(reply["view"], "folders");
  EXPECT_EQ(reply["volumes"], nlohmann::json::array());
  EXPECT_EQ(reply["generation"], 101);
  // The scope's own generation (101) can trail the global one (102) while newer stays false.
  EXPECT_EQ(reply["global_generation"], 102);
  EXPECT_EQ(reply["newer"], false);
}

TEST(CapacityTest, ChildrenLargestFirstUnknownLast) {
  FixtureIndex index;
  const auto reply = index.request(R"({"id":4,"type":"size","scope":"/vol"})");
  // "denied" comes last although it sorts after the files by name, so the unknown-size entry is
  // ordered after every known one.
  EXPECT_EQ(names_of(reply["rows"]),
            (std::vector<std::string>{"docs", "photos", "empty", "top.txt", "denied"}));
  // The summary path gains a trailing slash ("/vol/") although the scope was "/vol". One
  // unknown-size file and one unreadable dir make the state partial.
  EXPECT_EQ(reply["summary"].dump(),
            R"({"dirs":4,"files":6,"path":"/vol/","size":5025,"size_state":"partial",)"
            R"("size_unknown_files":1,"unreadable_dirs":1,"zero_files":1})");
  const auto empty = index.request(R"({"id":4,"type":"size","scope":"/vol/empty"})");
  // An empty folder still gets a children block with total 0 and omitted null.
  EXPECT_EQ(empty["rows"], nlohmann::json::array());
  EXPECT_EQ(empty["children"].dump(),
            R"({"byte_budget":4194304,"limit":1000,"omitted":null,"shown":0,"total":0})");
}

TEST(CapacityTest, VolumeRowsWithoutScope) {
  FixtureIndex index;
  const auto reply = index.request(R"({"id":5,"type":"size"})");
  // Without a scope, rows are empty, children and summary path are null, and the summary has no
  // zero_files key. Its totals add the volume rows: dirs 1+4=5, files 5+6=11, size
  // 5036+5025=10061.
  EXPECT_EQ(without_elapsed(reply),
            R"({"children":null,"elapsed_ms":0,"generation":102,"global_generation":102,"id":5,)"
            R"("newer":false,"ok":true,"rows":[],"summary":{"dirs":5,"files":11,"path":null,)"
            R"("size":10061,"size_state":"partial","size_unknown_files":1,"unreadable_dirs":1},)"
            R"("view":"map","volumes":[)"
            R"({"dirs":1,"files":5,"is_dir":true,"name":"/data/","path":"/data/","size":5036,"size_state":"known"},)"
            R"({"dirs":4,"files":6,"is_dir":true,"name":"/vol/","path":"/vol/","size":5025,"size_state":"partial"}]})");
}

TEST(CapacityTest, BigFiles) {
  FixtureIndex index;
  const struct {
    const char* payload;
    std::vector<std::string> paths;
  } rows[] = {
      {R"({"id":1,"type":"size","view":"bigfiles","limit":3})",
       {"/data/x.log", "/vol/docs/big.bin", "/data/sub/README.TXT"}},
      {R"({"id":1,"type":"size","view":"bigfiles","scope":"/vol/photos"})",
       {"/vol/photos/README.txt", "/vol/photos/img.jpg"}},
      {R"({"id":1,"type":"size","view":"bigfiles","scope":"/vol","limit":100})",
       {"/vol/docs/big.bin", "/vol/docs/Readme.TXT", "/vol/photos/README.txt", "/vol/docs/a.txt",
        "/vol/top.txt", "/vol/photos/img.jpg"}},
      {R"({"id":1,"type":"size","view":"bigfiles","limit":0})", {}},
      {R"({"id":1,"type":"size","view":"bigfiles","scope":"/vol/empty"})", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto reply = index.request(row.payload);
    ASSERT_EQ(reply["ok"], true);
    std::vector<std::string> paths;
    for (const auto& r : reply["rows"]) paths.push_back(r["path"]);
    EXPECT_EQ(paths, row.paths);
    // The bigfiles view never fills children or volumes.
    EXPECT_TRUE(reply["children"].is_null());
    EXPECT_EQ(reply["volumes"], nlohmann::json::array());
  }
}

TEST(CapacityTest, ErrorsAndTheirPrecedence) {
  FixtureIndex index;
  // The first two rows show scope errors outrank view errors: a bad view alone is bad_request, but
  // with a missing scope not_found is reported. View names are case-sensitive ("Map"), and a file
  // as scope is not_found with its own message.
  const testing::ErrorRow rows[] = {
      {R"({"id":1,"type":"size","view":"Map"})", "bad_request", "알 수 없는 보기: Map"},
      {R"({"id":1,"type":"size","view":"Map","scope":"/nope"})", "not_found", "/nope"},
      {R"({"id":1,"type":"size","scope":"/vol/top.txt"})", "not_found", "폴더가 아님: /vol/top.txt"},
  };
  testing::expect_error_replies(index, rows);
}

// A folder of `n` files; every seventh has an unknown size.
engine::CollectedVolume wide_folder(uint32_t n, size_t name_bytes) {
  // Names are 100000+i, padded with 'x' up to name_bytes. The fixed six-digit prefix keeps name
  // order equal to i order. Known sizes are i%50, so many sizes tie.
  testing::HandVolume v("/w/");
  const uint32_t f = v.dir(0, "many");
  for (uint32_t i = 0; i < n; ++i) {
    std::string name = std::to_string(100000 + i);
    // max() never shortens the name; name_bytes 0 leaves the six digits.
    name.resize(std::max(name.size(), name_bytes), 'x');
    v.file(f, name, {.size = i % 7 == 0 ? engine::unknown_u64 : i % 50, .file_id = i + 10});
  }
  return v.take();
}

TEST(CapacityTest, ManyChildrenAreSummedUpBeyondTheRowLimit) {
  testing::TestIndex index;
  index.publish(wide_folder(1500, 0), 1);
  const auto reply = index.request(R"({"id":1,"type":"size","scope":"/w/many"})");
  EXPECT_EQ(reply["children"]["total"], 1500);
  EXPECT_EQ(reply["children"]["shown"], 1000);
  // 1500 children but 1000 rows: the row limit cuts the list and the rest is summarized.
  ASSERT_EQ(reply["rows"].size(), 1000u);
  // Order: known sizes descending, ties in listing (name) order; unknown last.
  std::vector<std::tuple<int, uint64_t, std::string>> expected;
  for (uint32_t i = 0; i < 1500; ++i) {
    const bool unknown = i % 7 == 0;
    // The tuple sorts unknowns last (flag 1), larger sizes first (UINT64_MAX minus size), then by
    // name. Unknowns all use 0, so they tie and fall back to names.
    expected.emplace_back(unknown ? 1 : 0, unknown ? 0 : UINT64_MAX - i % 50, std::to_string(100000 + i));
  }
  std::sort(expected.begin(), expected.end());
  OmittedChildren omitted;
  for (size_t k = 0; k < 1500; ++k) {
    const auto& [unknown, inv, name] = expected[k];
    if (k < 1000) {
      EXPECT_EQ(reply["rows"][k]["name"], name) << k;
    } else {
      // UINT64_MAX - inv recovers the original size. Only 1285 of the 1500 files have known sizes.
      // The 215 unknowns (i%7==0) all fall past row 1000, so omitted mixes known and unknown sizes
      // and reports partial.
      omitted.add(unknown ? 0 : UINT64_MAX - inv, unknown ? engine::SizeState::unknown : engine::SizeState::known);
    }
  }
  EXPECT_EQ(reply["children"]["omitted"], omitted.to_json());
  EXPECT_EQ(reply["children"]["omitted"]["size_state"], "partial");
  EXPECT_EQ(reply["children"]["omitted"]["count"], 500);
}

// The three rows show how per-child states combine. Any known or partial child makes size
// non-null. A known child of size 0 counts as a zero child. A partial child adds its size to
// known_size and counts as partial.
TEST(CapacityTest, OmittedSums) {
  using engine::SizeState;
  struct Row {
    const char* what;
    std::vector<std::pair<uint64_t, SizeState>> children;
    const char* want;
  };
  const Row rows[] = {
      {"all unknown", {{0, SizeState::unknown}, {0, SizeState::unknown}},
       R"({"count":2,"known_size":0,"partial_children":0,"size":null,"size_state":"unknown",)"
       R"("unknown_children":2,"zero_children":0})"},
      {"partial and empty", {{7, SizeState::partial}, {0, SizeState::known}},
       R"({"count":2,"known_size":7,"partial_children":1,"size":7,"size_state":"partial",)"
       R"("unknown_children":0,"zero_children":1})"},
      {"known", {{3, SizeState::known}},
       R"({"count":1,"known_size":3,"partial_children":0,"size":3,"size_state":"known",)"
       R"("unknown_children":0,"zero_children":0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OmittedChildren omitted;
    for (const auto& [size, state] : row.children) omitted.add(size, state);
    EXPECT_EQ(omitted.to_json().dump(), row.want);
  }
}

TEST(CapacityTest, RowBytesAreBounded) {
  testing::TestIndex index;
  // Names of 3000 bytes make the rows exceed the byte budget before the 1000-row limit is reached.
  index.publish(wide_folder(1000, 3000), 1);
  const auto reply = index.request(R"({"id":1,"type":"size","scope":"/w/many"})");
  const uint64_t shown = reply["children"]["shown"];
  ASSERT_GT(shown, 0u);
  ASSERT_LT(shown, 1000u);
  ASSERT_EQ(reply["rows"].size(), shown);
  uint64_t used = 0;
  // Each row is counted as its serialized size plus one byte.
  for (const auto& r : reply["rows"]) used += serialize_reply(r).size() + 1;
  EXPECT_LE(used, capacity_byte_budget);
  // The rows fill the budget to within about one row.
  EXPECT_GT(used + 2 * (serialize_reply(reply["rows"][0]).size() + 1), capacity_byte_budget);
  EXPECT_EQ(reply["children"]["omitted"]["count"], 1000 - shown);
}

TEST(CapacityTest, SortCapacityRowsIsTotal) {
  std::mt19937 rng(3);
  for (size_t n : {0, 1, 5, 20, 21, 300}) {
    std::vector<CapacityRow> rows(n);
    for (size_t i = 0; i < n; ++i) {
      // Aggregate order: is_unknown (about one in four), size in 0..4 for heavy ties, then
      // position i.
      rows[i] = {static_cast<uint8_t>(rng() % 4 == 0), rng() % 5, i};
    }
    std::vector<CapacityRow> expected = rows;
    std::stable_sort(expected.begin(), expected.end(), [](const CapacityRow& a, const CapacityRow& b) {
      // The comparator swaps a and b for size, so sizes sort descending with unknowns last. The
      // stable sort keeps position order among ties.
      return std::tie(a.is_unknown, b.size) < std::tie(b.is_unknown, a.size);
    });
    // The shuffle means sort_capacity_rows must break ties by position itself instead of relying
    // on input order.
    std::shuffle(rows.begin(), rows.end(), rng);
    sort_capacity_rows(rows);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(rows[i].position, expected[i].position) << n << " " << i;
  }
}

// Sums of the present entries below a folder, by walking them.
struct Sums {
  // Unknown-size files count in files and unknown but add nothing to size; zero counts known files
  // of size 0.
  uint64_t size = 0, files = 0, dirs = 0, unknown = 0, zero = 0;
};
// Recurses through list_children of the snapshot plus layer, so removed entries are skipped and
// added ones included. Every nested directory adds one to dirs.
Sums brute_force(const engine::Snapshot& s, const engine::Layer& l, engine::EntryId folder) {
  Sums sum;
  for (engine::EntryId c : engine::list_children(s, l, folder)) {
    if (engine::entry_is_dir(s, l, c)) {
      const Sums below = brute_force(s, l, c);
      sum.size += below.size;
      sum.files += below.files;
      sum.dirs += below.dirs + 1;
      sum.unknown += below.unknown;
      sum.zero += below.zero;
    } else {
      const uint64_t size = engine::entry_metadata(s, l, c).size;
      ++sum.files;
      if (size == engine::unknown_u64) {
        ++sum.unknown;
      } else {
        sum.size += size;
        sum.zero += size == 0;
      }
    }
  }
  return sum;
}

TEST(CapacityTest, SummariesAndChildrenMatchBruteForceSums) {
  testing::TestIndex index;
  index.publish_synthetic("/s/", 20000);
  // Changes through the layer: a file added deep down, a subtree removed.
  index.edit("/s/", [](engine::Layer& l, const engine::Snapshot& s) {
    // The entry halfway through preorder may be a file; if so, its parent receives the new file.
    const engine::EntryId deep = s.preorder[s.entry_count() / 2];
    const engine::EntryId folder = s.entries[engine::to_index(deep)].is_dir ? deep : s.entries[engine::to_index(deep)].parent;
    testing::add_file(l, s, folder, "added.bin", 777777);
    // Removes only the first top-level directory found, then stops.
    for (uint32_t e = 1; e < s.entry_count(); ++e) {
      if (s.entries[e].is_dir && s.entries[e].parent == engine::root_entry) {
        engine::EditTally tally;
        engine::remove_subtree(l, s, engine::EntryId{e}, tally);
        break;
      }
    }
  });
  const ViewRef view = index.state().current_view();
  const engine::Snapshot& s = view->snapshot(0);
  const engine::Layer& l = view->layer(0);
  int checked = 0;
  // Samples every 31st entry and stops after 40 folders, which keeps the brute-force walks
  // bounded.
  for (uint32_t e = 0; e < s.entry_count() && checked < 40; e += 31) {
    if (!s.entries[e].is_dir || l.is_removed(engine::EntryId{e})) continue;
    // The generator may give siblings one name; only paths that name this
    // folder can be asked for.
    if (engine::lookup_path(s, l, engine::entry_rel_path(s, l, engine::EntryId{e})) != engine::EntryId{e}) continue;
    ++checked;
    const std::string path = engine::entry_path(s, l, engine::EntryId{e});
    SCOPED_TRACE(path);
    const auto reply = index.request(nlohmann::json{{"id", 1}, {"type", "size"}, {"scope", path}}.dump());
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const Sums sum = brute_force(s, l, engine::EntryId{e});
    EXPECT_EQ(reply["summary"]["size"], sum.size);
    EXPECT_EQ(reply["summary"]["files"], sum.files);
    EXPECT_EQ(reply["summary"]["dirs"], sum.dirs);
    EXPECT_EQ(reply["summary"]["size_unknown_files"], sum.unknown);
    EXPECT_EQ(reply["summary"]["zero_files"], sum.zero);
    // The children rows add up to the folder's size.
    uint64_t rows_size = 0;
    // A null row size counts as 0, matching brute_force skipping unknown sizes.
    for (const auto& r : reply["rows"]) rows_size += r["size"].is_null() ? 0 : r["size"].get<uint64_t>();
    EXPECT_EQ(rows_size, sum.size);
    EXPECT_EQ(reply["children"]["total"], engine::list_children(s, l, engine::EntryId{e}).size());
  }
  // Guards against the filters above skipping almost every sampled folder.
  EXPECT_GT(checked, 10);
  const auto whole = index.request(R"({"id":1,"type":"size"})");
  const Sums sum = brute_force(s, l, engine::root_entry);
  EXPECT_EQ(whole["summary"]["size"], sum.size);
  // The synthetic index has one volume, so volumes[0] covers the whole tree.
  EXPECT_EQ(whole["volumes"][0]["files"], sum.files);
}

TEST(CapacityTest, BigFilesMatchABruteForceOrder) {
  testing::TestIndex index;
  index.publish_synthetic("/s/", 20000);
  index.edit("/s/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "huge.bin", uint64_t{1} << 40);
  });
  const ViewRef view = index.state().current_view();
  const engine::Snapshot& s = view->snapshot(0);
  const engine::Layer& l = view->layer(0);
  // (unknown, -size, walk position) of every present file; the added file
  // is the largest.
  std::vector<std::tuple<int, uint64_t, uint64_t, std::string>> files;
  for (uint32_t e = 1; e < s.entry_count(); ++e) {
    if (s.entries[e].is_dir) continue;
    // Sizes come from the snapshot objects, not the layer, so huge.bin is not in files. That is
    // why rows[k] is compared with files[k-1].
    const uint64_t size = s.objects[engine::to_index(s.entries[e].object)].size;
    const bool unknown = size == engine::unknown_u64;
    // rank breaks ties between equal sizes by walk position.
    files.emplace_back(unknown, unknown ? 0 : UINT64_MAX - size, s.rank[e],
                       engine::entry_path(s, l, engine::EntryId{e}));
  }
  std::sort(files.begin(), files.end());
  const auto reply = index.request(R"({"id":1,"type":"size","view":"bigfiles","limit":100000})");
  // The reply holds 5000 rows although the limit asks for 100000, so bigfiles rows are capped at
  // 5000.
  ASSERT_EQ(reply["rows"].size(), 5000u);
  EXPECT_EQ(reply["rows"][0]["path"], "/s/huge.bin");
  for (size_t k = 1; k < 5000; ++k) {
    ASSERT_EQ(reply["rows"][k]["path"], std::get<3>(files[k - 1])) << k;
  }
}

}  // namespace
}  // namespace vorna::service
