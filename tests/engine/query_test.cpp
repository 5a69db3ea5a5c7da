/*
 * Tests how build_query_view turns a PublishedState into one numbered view. Volumes are sorted by
 * root, and global ids go to each volume's non-root base entries and then to its layer entries.
 * entry_of and global_id map between a global id and a volume entry. Further tests check the path,
 * location, name, millisecond time and size state that describe_entry reports, and the folder size
 * states that entry_size derives. They also resolve typed paths over nested mounts to a volume and
 * folder, whose scope in_scope must match a path-prefix check.
 */
#include "engine/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/hand_volume.h"

namespace vorna::engine {
namespace {

using testing::FileSpec;
using testing::HandVolume;

// Tick count that the engine reports as mtime 0 ms; the row below treats 15,000 ticks as 1.5 ms,
// so a tick is 100 ns.
constexpr uint64_t t1970 = 116444736000000000ULL;

VolumeView view_of(HandVolume v) {
  // Pairs the snapshot with an empty layer sized to its entry count, so the view carries no edits.
  auto s = std::make_shared<const Snapshot>(build_snapshot(v.take(), 1));
  return {s, std::make_shared<const Layer>(s->entry_count()), 1};
}

TEST(QueryView, EmptyStateHasNoIds) {
  // No volumes at generation 9: the generation passes through while every count stays zero.
  const auto view = build_query_view(PublishedState{{}, 9});
  EXPECT_EQ(view->generation, 9u);
  EXPECT_EQ(view->entries_total, 0u);
  EXPECT_EQ(view->id_count, 0u);
  EXPECT_TRUE(view->starts.empty());
  // With id_count 0, even id 0 is out of range.
  EXPECT_THROW((void)view->entry_of(0), std::logic_error);
}

TEST(QueryView, OrdersVolumesAndNumbersTheirEntries) {
  HandVolume upper("/Data/"), lower("/data/"), root("/"), empty("/mnt/empty/");
  upper.file(0, "u1");
  lower.file(0, "l1");
  lower.file(0, "l2");
  root.file(0, "r1");
  const uint32_t d = root.dir(0, "d");
  root.file(d, "r2");
  // Volumes are listed out of order; the view sorts them, so the volume indices checked below
  // refer to the sorted order, not to this list.
  PublishedState state{{view_of(std::move(lower)), view_of(std::move(empty)), view_of(std::move(upper)),
                        view_of(std::move(root))},
                       4};
  // A layer entry on "/data/" that is removed again keeps its id.
  {
    // State index 0 is "/data/", which becomes volume 2 once the view sorts.
    auto& v = state.views[0];
    auto l = std::make_shared<Layer>(v.snapshot->entry_count());
    EditTally tally;
    NewEntry n;
    n.name = "gone";
    const EntryId e = add_entry(*l, root_entry, n, false, tally);
    // The third argument is the index of the first entry just added: 0 here, 1 for "kept".
    roll_up_added(*l, *v.snapshot, 0, e, root_entry);
    // "gone" stays in the layer at index 0 after removal, so it still takes a global id but is no
    // longer present.
    remove_subtree(*l, *v.snapshot, e, tally);
    n.name = "kept";
    const EntryId k = add_entry(*l, root_entry, n, false, tally);
    roll_up_added(*l, *v.snapshot, 1, k, root_entry);
    v.layer = l;
  }
  const auto view = build_query_view(state);
  std::vector<std::string> roots;
  for (const VolumeView& v : view->views) roots.push_back(v.snapshot->root);
  // ASCII case ignored first, a prefix first; "/Data/" and "/data/" are two
  // folders on Linux, ordered by their bytes.
  EXPECT_EQ(roots, (std::vector<std::string>{"/", "/Data/", "/data/", "/mnt/empty/"}));
  // Ids run on from volume to volume: "/" has r1, d and r2 at 0..2; "/Data/" has u1 at 3; "/data/"
  // has two base ids at 4..5 and two layer ids at 6..7; "/mnt/empty/" has none and starts at 8.
  EXPECT_EQ(view->starts, (std::vector<uint32_t>{0, 3, 4, 8}));
  // base_ends marks where base ids stop and layer ids begin; only "/data/" has layer ids, 6 up to
  // 8.
  EXPECT_EQ(view->base_ends, (std::vector<uint32_t>{3, 4, 6, 8}));
  EXPECT_EQ(view->id_count, 8u);
  EXPECT_EQ(view->entries_total, 3u + 1 + 3);  // "gone" is not counted
  // Id 3 is u1, entry 1 of volume 1; id 5 is l2, entry 2 of volume 2.
  EXPECT_EQ(view->entry_of(3), (VolumeEntry{1, EntryId{1}}));
  EXPECT_EQ(view->entry_of(5), (VolumeEntry{2, EntryId{2}}));
  // Layer ids follow the base ids in layer order, so the removed "gone" is id 6 and "kept" is id
  // 7.
  EXPECT_EQ(view->entry_of(6), (VolumeEntry{2, layer_entry(0)}));
  EXPECT_EQ(view->entry_of(7), (VolumeEntry{2, layer_entry(1)}));
  // The two mappings invert each other over every id, including the removed layer entry.
  for (uint32_t g = 0; g < view->id_count; ++g) {
    const VolumeEntry at = view->entry_of(g);
    EXPECT_EQ(view->global_id(at.volume, at.entry), g);
  }
  // 8 equals id_count, one past the last id; a volume root has no global id.
  EXPECT_THROW((void)view->entry_of(8), std::logic_error);
  EXPECT_THROW((void)view->global_id(0, root_entry), std::logic_error);
}

TEST(Entries, PathsDescriptionsAndTimes) {
  HandVolume root("/"), home("/home/");
  const uint32_t etc = root.dir(0, "etc");
  root.file(etc, "passwd", {.size = 5, .mtime = t1970});
  root.file(0, "old", {.size = 1, .mtime = t1970 - 15'000});  // 1.5 ms before 1970
  home.file(0, "a\\b", {.size = unknown_u64, .mtime = 0});    // a backslash is a character
  const auto view = build_query_view(PublishedState{{view_of(std::move(root)), view_of(std::move(home))}, 1});

  struct Row {
    uint32_t id;
    std::string path, location, name;
    std::optional<int64_t> mtime_ms;
    SizeState state;
  };
  // Ids follow snapshot order, where the root's children "etc" and "old" come before "passwd". The
  // -1.5 ms of "old" is expected as -1, rounded toward zero. An mtime of 0 gives no time, and an
  // unknown_u64 size gives SizeState::unknown.
  const std::vector<Row> rows = {
      {0, "/etc", "/", "etc", std::nullopt, SizeState::known},
      {1, "/old", "/", "old", -1, SizeState::known},
      {2, "/etc/passwd", "/etc", "passwd", 0, SizeState::known},
      {3, "/home/a\\b", "/home/", "a\\b", std::nullopt, SizeState::unknown},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const EntryDescription d = describe_entry(*view, r.id);
    EXPECT_EQ(d.path, r.path);
    // A location is the parent's path: "/etc" has no trailing slash, while a volume root such as
    // "/" or "/home/" keeps its own.
    EXPECT_EQ(d.location, r.location);
    EXPECT_EQ(d.name, r.name);
    EXPECT_EQ(d.size_state, r.state);
    // The folder's time is not set by the fixture, so it is left unchecked.
    if (r.id != 0) {
      EXPECT_EQ(d.mtime_ms, r.mtime_ms);
    }
  }
  EXPECT_EQ(describe_entry(*view, 3).volume, "/home/");
  // The path of a volume root is the volume's root string.
  EXPECT_EQ(entry_path(view->snapshot(1), view->layer(1), root_entry), "/home/");
  EXPECT_EQ(size_state_text(SizeState::partial), "partial");
}

TEST(Entries, FolderSizeStates) {
  HandVolume v("/v/");
  const uint32_t all_unknown = v.dir(0, "all_unknown");
  v.file(all_unknown, "x", {.size = unknown_u64});
  const uint32_t one_unknown = v.dir(0, "one_unknown");
  v.file(one_unknown, "x", {.size = unknown_u64});
  v.file(one_unknown, "y", {.size = 5});
  v.dir(0, "refused", FolderStatus::denied);
  v.dir(0, "empty");
  const uint32_t with_refused = v.dir(0, "with_refused");
  v.file(with_refused, "z", {.size = 3});
  v.dir(with_refused, "sub", FolderStatus::denied);
  v.file(0, "zero", {.size = 0});
  // Expected results: all-unknown files give unknown; known and unknown files mixed give partial
  // with the known sum, 5. A denied folder with nothing below gives unknown, while an empty
  // readable folder is known 0. Known files beside a denied subfolder give partial 3. A 0-byte
  // file is known.
  const VolumeView vv = view_of(std::move(v));
  const struct {
    const char* path;
    EntrySize want;
  } rows[] = {
      {"all_unknown", {0, SizeState::unknown}}, {"one_unknown", {5, SizeState::partial}},
      {"refused", {0, SizeState::unknown}},     {"empty", {0, SizeState::known}},
      {"with_refused", {3, SizeState::partial}}, {"zero", {0, SizeState::known}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // Paths here are relative to the volume root, with no leading slash.
    const auto e = lookup_path(*vv.snapshot, *vv.layer, r.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(entry_size(*vv.snapshot, *vv.layer, *e), r.want);
  }
}

TEST(Scopes, ResolveOnNestedMounts) {
  HandVolume root("/"), home("/home/"), media("/home/user/media/");
  root.dir(0, "home");
  root.dir(0, "etc");
  root.file(0, "file");
  const uint32_t user = home.dir(0, "user");
  home.dir(user, "media");
  const uint32_t docs = home.dir(user, "Docs");
  home.file(docs, "a.txt");
  home.dir(user, "docs");
  media.dir(0, "사진");
  // After sorting, "/" is volume 0, "/home/" volume 1 and the nested mount volume 2.
  const auto view = build_query_view(
      PublishedState{{view_of(std::move(media)), view_of(std::move(root)), view_of(std::move(home))}, 1});
  // View order: "/", "/home/", "/home/user/media/".
  const struct {
    std::optional<std::string> text;
    std::optional<std::pair<uint32_t, std::string>> want;  // volume, folder path
    // Non-empty when resolution must fail. It then holds the trimmed input, with a prefix when the
    // path names a file.
    std::string error;
  } rows[] = {
      {std::nullopt, std::nullopt, ""},
      {" \t\u3000 ", std::nullopt, ""},
      {"/", std::pair<uint32_t, std::string>{0, "/"}, ""},
      {"/etc/", std::pair<uint32_t, std::string>{0, "/etc"}, ""},
      {"/home", std::pair<uint32_t, std::string>{1, "/home/"}, ""},
      {"\u00a0/home//user/ ", std::pair<uint32_t, std::string>{1, "/home/user"}, ""},
      {"/home/user/Docs", std::pair<uint32_t, std::string>{1, "/home/user/Docs"}, ""},
      {"/home/user/docs", std::pair<uint32_t, std::string>{1, "/home/user/docs"}, ""},
      {"/home/user/DOCS", std::pair<uint32_t, std::string>{1, "/home/user/Docs"}, ""},
      {"/home/user/media", std::pair<uint32_t, std::string>{2, "/home/user/media/"}, ""},
      {"/home/user/media/사진", std::pair<uint32_t, std::string>{2, "/home/user/media/사진"}, ""},
      {"/home2", std::nullopt, "/home2"},
      {"home", std::nullopt, "home"},
      {"/home/missing", std::nullopt, "/home/missing"},
      {"/home/user/Docs/a.txt", std::nullopt, "폴더가 아님: /home/user/Docs/a.txt"},
      {" /file ", std::nullopt, "폴더가 아님: /file"},
      {"/home/user/media/x", std::nullopt, "/home/user/media/x"},
  };
  // Blank text, including a tab and U+3000, means the whole index; NBSP and trailing spaces are
  // trimmed and a doubled slash collapses. A mount folder resolves to the deepest mounted volume's
  // root. An exact name wins over a case-folded one, and "DOCS", matching neither exactly, lands
  // on "Docs".
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.value_or("(none)"));
    // An absent text is passed as nullopt, not as an empty view.
    const auto got = resolve_path(*view, r.text ? std::optional<std::string_view>(*r.text) : std::nullopt);
    if (!r.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), r.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    if (!r.want) {
      EXPECT_TRUE(got->is_all());
      continue;
    }
    ASSERT_FALSE(got->is_all());
    EXPECT_EQ(got->volume, r.want->first);
    EXPECT_EQ(entry_path(view->snapshot(got->volume), view->layer(got->volume), got->folder), r.want->second);
    // Exactly the entries below the folder are in the scope, never the folder.
    const Snapshot& s = view->snapshot(got->volume);
    // Starts at 1 to skip the volume root; only base entries exist in these fixtures.
    for (uint32_t b = 1; b < s.entry_count(); ++b) {
      const std::string p = entry_path(s, view->layer(got->volume), EntryId{b});
      std::string prefix = r.want->second;
      // The slash keeps the folder itself out of the prefix check, and stops a sibling whose name
      // merely begins with the same bytes from matching.
      if (prefix.back() != '/') prefix += '/';
      EXPECT_EQ(in_scope(*view, got->volume, EntryId{b}, *got), p.starts_with(prefix)) << p;
    }
  }
}

}  // namespace
}  // namespace vorna::engine
