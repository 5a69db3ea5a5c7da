/*
 * Checks the worker's duplicates reply against the two fixture volumes. It covers the exact bytes
 * of one reply, how scope, exclusion paths and offset change totals and rows, and which request
 * error wins. It also checks that edits in a volume's layer regroup files and that pages stop at
 * 1000 rows. Groups are ordered by normalized name and known size, and within a group /data/ comes
 * before /vol/, as in volume order. A separate test compares ExcludedEntries, built from exclusion
 * paths over a query view, with path_is_excluded on every present entry.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/duplicates.h"
#include "engine/normalize.h"
#include "service/worker/exclusion_match.h"
#include "service/worker/paged_replies.h"
#include "tests/service/fixture_volumes.h"

namespace vorna::service {
namespace {

using testing::FixtureIndex;
using testing::without_elapsed;

constexpr const char* readme_key = "10:726561646d652e747874";  // 10 bytes, "readme.txt"
constexpr const char* a_key = "5:612e747874";                  // 5 bytes, "a.txt"

// Collects each row's path in reply order; a reply with no rows gives an empty vector, which is
// what the empty expectations below are compared against.
std::vector<std::string> paths_of(const nlohmann::json& reply) {
  std::vector<std::string> paths;
  for (const auto& r : reply["rows"]) paths.push_back(r["path"]);
  return paths;
}

TEST(DuplicatesReplyTest, WholeIndexByteExact) {
  FixtureIndex index;
  // Limit 2 returns only the a.txt pair, yet total still counts all 6 rows of both groups (2 a.txt
  // plus 4 readme files of 10 bytes) and total_groups is 2.
  const auto reply = index.request(R"({"id":6,"type":"duplicates","limit":2})");
  // Entry ids are looked up rather than written in, so the expected string is spliced around them;
  // the /data/ row is first because /data/ is first in volume order.
  const std::string a1 = std::to_string(index.id_of("/data/", "a.txt"));
  const std::string a2 = std::to_string(index.id_of("/vol/", "docs/a.txt"));
  EXPECT_EQ(without_elapsed(reply),
            R"({"basis":"normalized_name_and_known_logical_size","content_verified":false,)"
            R"("coverage":"indexed_scope_only","elapsed_ms":0,"exclude_paths":[],"generation":102,)"
            R"("global_generation":102,"id":6,"newer":false,"offset":0,"ok":true,"rows":[)"
            R"({"group_count":2,"group_key":"5:612e747874","id":)" + a1 +
                R"(,"is_dir":false,"location":"/data/","mtime_ms":1700000000000,"name":"a.txt",)"
                R"("path":"/data/a.txt","size":5,"size_state":"known","volume":"/data/"},)"
                R"({"group_count":2,"group_key":"5:612e747874","id":)" + a2 +
                R"(,"is_dir":false,"location":"/vol/docs","mtime_ms":1700000000000,"name":"a.txt",)"
                R"("path":"/vol/docs/a.txt","size":5,"size_state":"known","volume":"/vol/"}],)"
                R"("total":6,"total_groups":2})");
}

TEST(DuplicatesReplyTest, ScopesExclusionsAndPaging) {
  FixtureIndex index;
  // Each row gives a request and what must come back: totals after scope and exclusions, every
  // path on the page, and exclude_paths as the reply echoes them, normalized and without repeats.
  const struct {
    const char* payload;
    uint64_t total, total_groups;
    std::vector<std::string> paths;
    const char* exclude_paths;
  } rows[] = {
      // Groups of 2 and 4: offset 3 skips the first group and one member.
      {R"({"id":1,"type":"duplicates","offset":3})", 6, 2,
       {"/data/sub/readme.txt", "/vol/docs/Readme.TXT", "/vol/photos/README.txt"}, "[]"},
      {R"({"id":1,"type":"duplicates","offset":6})", 6, 2, {}, "[]"},
      // One excluded member of three... of four: the group shrinks; a.txt loses its pair.
      {R"({"id":1,"type":"duplicates","exclude_paths":["/vol/docs"]})", 3, 1,
       {"/data/readme.txt", "/data/sub/readme.txt", "/vol/photos/README.txt"}, R"(["/vol/docs"])"},
      // The same folder twice, written differently, is listed once.
      {R"({"id":1,"type":"duplicates","exclude_paths":["/vol/docs/","/vol//docs/.","/data/sub"]})", 2, 1,
       {"/data/readme.txt", "/vol/photos/README.txt"}, R"(["/vol/docs","/data/sub"])"},
      // Prefixes count at separators only.
      {R"({"id":1,"type":"duplicates","exclude_paths":["/vol/doc","/dat"]})", 6, 2,
       {"/data/a.txt", "/vol/docs/a.txt", "/data/readme.txt", "/data/sub/readme.txt",
        "/vol/docs/Readme.TXT", "/vol/photos/README.txt"}, R"(["/vol/doc","/dat"])"},
      // Two excluded of the pair: the group is gone.
      {R"({"id":1,"type":"duplicates","exclude_paths":["/"]})", 0, 0, {}, R"(["/"])"},
      {R"({"id":1,"type":"duplicates","scope":"/data"})", 2, 1,
       {"/data/readme.txt", "/data/sub/readme.txt"}, "[]"},
      {R"({"id":1,"type":"duplicates","scope":"/data/sub"})", 0, 0, {}, "[]"},
      {R"({"id":1,"type":"duplicates","scope":"/vol","exclude_paths":["/vol/photos"]})", 0, 0, {}, R"(["/vol/photos"])"},
  };
  // The scope rows show that pairs count only inside the scope. Under /data only readme.txt and
  // sub/readme.txt share 10 bytes. Under /data/sub the two readme files differ (10 and 11 bytes).
  // Under /vol with /vol/photos excluded, every name is left alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto reply = index.request(row.payload);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["total"], row.total);
    EXPECT_EQ(reply["total_groups"], row.total_groups);
    EXPECT_EQ(paths_of(reply), row.paths);
    EXPECT_EQ(reply["exclude_paths"].dump(), row.exclude_paths);
  }
  // group_count is the size after exclusion: the readme group has 3 members here, not the 4 it has
  // without exclusions, and its key stays readme_key.
  const auto three = index.request(R"({"id":1,"type":"duplicates","exclude_paths":["/vol/docs"]})");
  for (const auto& r : three["rows"]) {
    EXPECT_EQ(r["group_count"], 3);
    EXPECT_EQ(r["group_key"], readme_key);
  }
}

TEST(DuplicatesReplyTest, ExclusionErrorsComeFirst) {
  FixtureIndex index;
  nlohmann::json paths = nlohmann::json::array();
  for (int i = 0; i < 64; ++i) paths.push_back("/x/" + std::to_string(i));
  nlohmann::json request = {{"id", 1}, {"type", "duplicates"}, {"exclude_paths", paths}};
  // Exactly 64 exclusion paths are accepted; the path pushed next makes 65 and goes over the
  // limit.
  EXPECT_EQ(index.request(request.dump())["ok"], true);
  paths.push_back("/x/64");
  request["exclude_paths"] = paths;
  request["generation"] = 7;     // would be restart_required
  request["scope"] = "/nowhere";  // would be not_found
  // The request breaks three rules at once and the exclusion limit is reported, so it is checked
  // before generation and scope; the reply still carries the index generation 102.
  const auto reply = index.request(request.dump());
  EXPECT_EQ(reply["code"], "bad_request");
  EXPECT_EQ(reply["message"], "중복 제외 경로는 최대 64개, 경로 문자열 합계 UTF-16 32768자까지입니다");
  EXPECT_EQ(reply["generation"], 102);
  // A relative exclusion path is also bad_request despite the stale generation, while an unknown
  // scope on its own gives not_found.
  const auto relative = index.request(R"({"id":1,"type":"duplicates","exclude_paths":["vol"],"generation":7})");
  EXPECT_EQ(relative["code"], "bad_request");
  const auto missing = index.request(R"({"id":1,"type":"duplicates","scope":"/nowhere"})");
  EXPECT_EQ(missing["code"], "not_found");
}

TEST(DuplicatesReplyTest, GroupsFollowTheLayer) {
  FixtureIndex index;
  // The edit replaces /data/a.txt with A.TXT of the same 5 bytes and drops sub/. A.TXT then pairs
  // with /vol/docs/a.txt under the same a_key. readme.txt~ of 10 bytes does not join the readme
  // group, because its name differs.
  index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::remove_path(l, s, "a.txt");
    testing::remove_path(l, s, "sub");
    // An empty path looks up the volume root, so both new files sit at the top of /data/.
    const auto sub = engine::lookup_path(s, l, "");
    testing::add_file(l, s, *sub, "A.TXT", 5);
    testing::add_file(l, s, *sub, "readme.txt~", 10);
  });
  const auto reply = index.request(R"({"id":1,"type":"duplicates"})");
  EXPECT_EQ(paths_of(reply), (std::vector<std::string>{"/data/A.TXT", "/vol/docs/a.txt", "/data/readme.txt",
                                                       "/vol/docs/Readme.TXT", "/vol/photos/README.txt"}));
  EXPECT_EQ(reply["rows"][0]["group_key"], a_key);
  EXPECT_EQ(reply["total_groups"], 2);
}

// The entries under excluded paths, found by walking the paths down the
// view, against the path test on every present entry: nested roots, a
// prefix that is no folder, a trailing separator, two lossy names that read
// the same, and layer folders added and removed.
TEST(ExcludedEntriesTest, AgreesWithThePathTestOnEveryEntry) {
  // Two views: a root volume whose /srv/data folder is where the second volume is mounted, next to
  // /srv/database, which starts with the text /srv/data without being under it.
  engine::PublishedState state;
  {
    testing::HandVolume v("/");
    const uint32_t srv = v.dir(0, "srv");
    v.dir(srv, "data");  // the mount point of the second volume
    v.file(srv, "database", {.size = 1});
    const uint32_t etc = v.dir(0, "etc");
    // The two lossy names display the same but keep different raw bytes, so they have one path and
    // one exclusion path must cover both.
    v.file(etc, "x\uFFFD", {.size = 1, .lossy = true, .raw = "x\xff"});
    v.file(etc, "x\uFFFD", {.size = 2, .lossy = true, .raw = "x\xfe"});
    auto s = std::make_shared<const engine::Snapshot>(engine::build_snapshot(v.take(), 1));
    state.views.push_back(engine::Layer::create(s));
  }
  {
    testing::HandVolume v("/srv/data/");
    const uint32_t docs = v.dir(0, "docs");
    const uint32_t old = v.dir(docs, "old");
    v.file(old, "o", {.size = 1});
    v.file(docs, "d", {.size = 1});
    v.file(0, "top", {.size = 1});
    auto s = std::make_shared<const engine::Snapshot>(engine::build_snapshot(v.take(), 2));
    // The layer is sized to the snapshot's entries. docs is looked up before docs/old is removed;
    // then a new folder holding f, and a file e, are added under docs.
    auto l = std::make_shared<engine::Layer>(s->entry_count());
    const engine::EntryId docs_id = *engine::lookup_path(*s, *l, "docs");
    testing::remove_path(*l, *s, "docs/old");
    engine::EditTally tally;
    engine::NewEntry folder;
    folder.name = "new";
    folder.is_dir = true;
    const engine::EntryId added = engine::add_entry(*l, docs_id, folder, false, tally);
    testing::add_file(*l, *s, added, "f", 1);
    testing::add_file(*l, *s, docs_id, "e", 1);
    state.views.push_back({s, l, 2});
  }
  const auto view = engine::build_query_view(state);
  // Cases: no paths, everything, a bare prefix that is no folder (/srv/dat), the mount point,
  // trailing separators, a layer-added folder and file, a removed folder, a path that does not
  // exist, a doubled separator and two roots at once.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"/"},
      {"/srv"},
      {"/srv/"},
      {"/srv/dat"},
      {"/srv/data"},
      {"/srv/data/docs"},
      {"/srv/data/docs/"},
      {"/srv/data/docs/new"},
      {"/srv/data/docs/new/f"},
      {"/srv/data/docs/old"},
      {"/srv/data/nothing", "/etc/x\uFFFD"},
      {"/etc//x\uFFFD"},
      {"/srv/database", "/srv/data/top"},
  };
  for (const auto& list : lists) {
    const ExcludedEntries excluded(*view, list);
    for (uint32_t v = 0; v < view->volume_count(); ++v) {
      const engine::Snapshot& s = view->snapshot(v);
      const engine::Layer& l = view->layer(v);
      auto check = [&](engine::EntryId e) {
        // Only present entries are compared, so entries under the removed docs/old are skipped.
        if (!engine::is_present(s, l, e)) return;
        const std::string path = engine::entry_path(s, l, e);
        SCOPED_TRACE((list.empty() ? std::string("none") : list[0]) + " / " + path);
        EXPECT_EQ(excluded.contains(v, e), path_is_excluded(path, list));
      };
      // Base entries are checked from 1 upward, then every layer-added entry through layer_entry.
      for (uint32_t b = 1; b < s.entry_count(); ++b) check(engine::EntryId{b});
      for (uint32_t i = 0; i < l.added.size(); ++i) check(engine::layer_entry(i));
    }
  }
}

TEST(DuplicatesReplyTest, PagesAreCappedAtAThousandRows) {
  // 1100 folders, each with same.txt of 1 byte and note.txt of 2 or 3.
  testing::HandVolume v("/many/");
  // same.txt forms one group of 1100. NOTE.txt alternates 2 and 3 bytes, giving two groups of 550,
  // so total is 2200 rows in 3 groups.
  for (uint32_t i = 0; i < 1100; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    const uint32_t d = v.dir(0, name);
    v.file(d, "same.txt", {.size = 1, .file_id = 10 + 2 * i});
    v.file(d, "NOTE.txt", {.size = 2 + i % 2, .file_id = 11 + 2 * i});
  }
  testing::TestIndex index;
  index.publish(v.take(), 1);
  const auto reply = index.request(R"({"id":1,"type":"duplicates","limit":5000,"offset":600})");
  EXPECT_EQ(reply["total"], 2200);
  EXPECT_EQ(reply["total_groups"], 3);
  // The requested limit of 5000 is cut to 1000 rows.
  ASSERT_EQ(reply["rows"].size(), 1000u);
  // Groups by name, then size: note.txt of 2, of 3, then same.txt.
  // Offset 600 passes over the 550 rows of the first group and 50 of the second.
  EXPECT_EQ(reply["rows"][0]["group_key"], engine::duplicate_group_key(3, "note.txt"));
  // group_count is the whole group's size, 550, not the number of its rows on this page.
  EXPECT_EQ(reply["rows"][0]["group_count"], 550);
  // Rows 0 to 499 are the 500 size-3 note.txt rows left after the offset. Rows 500 to 999 are the
  // first 500 of same.txt. The key uses the lowercase name of NOTE.txt.
  EXPECT_EQ(reply["rows"][499]["group_key"], engine::duplicate_group_key(3, "note.txt"));
  EXPECT_EQ(reply["rows"][500]["group_key"], engine::duplicate_group_key(1, "same.txt"));
  EXPECT_EQ(reply["rows"][999]["group_key"], engine::duplicate_group_key(1, "same.txt"));
  EXPECT_EQ(reply["rows"][999]["group_count"], 1100);
}

}  // namespace
}  // namespace vorna::service
