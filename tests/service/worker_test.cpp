#include "service/worker/worker.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/worker/query_views.h"
#include "tests/service/fixture_volumes.h"

namespace vorna::service {
namespace {

using testing::FixtureIndex;
using testing::TestIndex;

TEST(WorkerTest, UnparsableRequestsAnswerBadRequestWithNullId) {
  TestIndex index;
  const uint64_t g = index.state().current_view()->generation;
  const struct {
    const char* payload;
    const char* message;
  } rows[] = {
      {"", "요청 해석 실패: EOF while parsing a value at line 1 column 0"},
      {R"({"id":5,"type":"Search"})", nullptr},
      {R"({"id":5})", nullptr},
      {"[1]", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const std::string reply = handle_request_bytes(index.state(), std::string_view(row.payload));
    const auto parsed = nlohmann::json::parse(reply);
    EXPECT_TRUE(parsed["id"].is_null());
    EXPECT_EQ(parsed["code"], "bad_request");
    EXPECT_EQ(parsed["generation"], g);
    if (row.message) {
      EXPECT_EQ(reply, R"({"code":"bad_request","generation":100,"id":null,"message":")" +
                           std::string(row.message) + R"(","ok":false})");
    }
  }
}

TEST(WorkerTest, RepliesStayValidJsonWhenARequestTextIsNotUtf8) {
  FixtureIndex index;
  const std::string reply = handle_request_bytes(
      index.state(), std::string_view("{\"id\":2,\"type\":\"search\",\"scope\":\"/x\xFF\"}"));
  ASSERT_FALSE(reply.empty());
  const auto parsed = nlohmann::json::parse(reply);
  EXPECT_EQ(parsed["code"], "bad_request");  // the reader refuses it
}

TEST(WorkerTest, GenerationReplyIsTheCurrentGlobalGeneration) {
  FixtureIndex index;
  EXPECT_EQ(handle_request_bytes(index.state(), std::string_view(R"({"id":9,"type":"generation"})")),
            R"({"generation":102,"id":9,"ok":true})");
  EXPECT_EQ(handle_request_bytes(index.state(), std::string_view(R"({"id":9,"type":1,"x":[1]})")),
            R"({"generation":102,"id":9,"ok":true})");
}

TEST(WorkerTest, StatusCarriesWhatTheWorkerKnowsOfItself) {
  FixtureIndex index;
  index.state().set_volume_selection(std::vector<std::string>{"/vol"});
  index.state().set_excluded_volumes({{"/boot/", "선택되지 않음", "not_selected"}});
  const auto reply = index.request(R"({"id":1,"type":"status"})");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["generation"], 102);
  EXPECT_EQ(reply["entries_total"], 16);  // 10 below /vol/, 6 below /data/
  EXPECT_EQ(reply["retired_views"], 2);
  EXPECT_EQ(reply["selection"], nlohmann::json({"/vol"}));
  EXPECT_EQ(reply["excluded"].dump(),
            R"([{"detail":"선택되지 않음","mount":"/boot/","reason":"not_selected"}])");
  EXPECT_EQ(reply["protocol"], 1);
}

TEST(WorkerTest, TraceOnlyForExactlyOne) {
  EXPECT_TRUE(trace_enabled("1"));
  for (const char* v : {"true", " 1", "11", "", "0"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(trace_enabled(v));
  }
  EXPECT_FALSE(trace_enabled(nullptr));
}

TEST(WorkerTest, CreateWorkerStatePassesTheEngineErrorOn) {
  auto bad = create_worker_state(5, 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid generation range");
  auto good = create_worker_state(uint64_t{3} << 32, (uint64_t{3} << 32) | 0xFFFFFFFF);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)->current_view()->generation, uint64_t{3} << 32);
}

// ---- Views kept for paging ----

constexpr const char* all_page = R"({"id":1,"type":"search","query":"txt","generation":%G%})";

std::string with_generation(std::string text, uint64_t g) {
  text.replace(text.find("%G%"), 3, std::to_string(g));
  return text;
}

// Adds the file "n<i>" at the root of the volume at `root` and publishes
// the change; returns its generation.
uint64_t add_numbered_file(testing::TestIndex& index, std::string_view root, int i) {
  return index.edit(root, [i](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "n" + std::to_string(i), 1);
  });
}

TEST(QueryViewsTest, AWorkerEndsOnlyOnceItsWarmUpsHaveEnded) {
  // A warm-up still sorting when the process ends would run on a pool that
  // is being torn down; the worker's end waits for them.
  auto index = std::make_unique<TestIndex>();
  index->publish_synthetic("/w/", 300000);
  publish_view(index->state());
  const auto running = index->state().warmups();
  index.reset();
  EXPECT_EQ(running->load(), 0u);
}

TEST(QueryViewsTest, PagesOfAReplacedViewUntilItIsRetired) {
  FixtureIndex index;
  const auto first = index.request(R"({"id":1,"type":"search","query":"txt"})");
  const uint64_t g1 = first["generation"];
  ASSERT_EQ(g1, 102u);
  const uint64_t g2 = index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "new.txt", 1);
  });

  // The old numbering answers within the retention, with `newer` set.
  index.advance_ms(5000);
  auto page = index.request(with_generation(all_page, g1));
  EXPECT_EQ(page["newer"], true);
  EXPECT_EQ(page["global_generation"], g1);
  EXPECT_EQ(page["generation"], g1);
  EXPECT_EQ(page["rows"], first["rows"]);
  EXPECT_EQ(page["total"], first["total"]);

  // The current generation is answered from the current view.
  page = index.request(with_generation(all_page, g2));
  EXPECT_EQ(page["newer"], false);
  EXPECT_EQ(page["total"], first["total"].get<uint64_t>() + 1);

  // Past the retention the old generation must start again.
  index.advance_ms(1);
  page = index.request(with_generation(all_page, g1));
  EXPECT_EQ(page["code"], "restart_required");
  EXPECT_EQ(page["generation"], g2);
  EXPECT_EQ(page["message"], "세대가 바뀌었습니다. 첫 페이지부터 다시 요청하세요.");
  EXPECT_EQ(retired_view_count(index.state()), 0u);
}

// Once the kept views that alone held an old layer are pruned, the heap
// hands its free pages back; a view a request still holds frees nothing.
TEST(QueryViewsTest, PruningAViewThatHeldALargeLayerReleasesTheHeap) {
  int releases = 0;
  testing::TestIndex index([&] { ++releases; });
  index.publish(testing::vol_volume(), 1);
  const auto grow = [](engine::Layer& l, const engine::Snapshot&) { l.added.reserve(100000); };
  const auto touch = [](engine::Layer& l, const engine::Snapshot& s) {
    std::string name = std::to_string(l.added.size());
    name.append(".n");
    testing::add_file(l, s, engine::root_entry, name, 1);
  };
  index.edit("/vol/", grow);
  index.edit("/vol/", touch);  // a copy, as small as the entries it holds
  EXPECT_EQ(retired_view_count(index.state()), 3u);
  EXPECT_EQ(releases, 0);
  index.advance_ms(5001);
  EXPECT_EQ(retired_view_count(index.state()), 0u);
  EXPECT_EQ(releases, 1);

  index.edit("/vol/", grow);
  ViewRef held = index.state().current_view();
  index.edit("/vol/", touch);
  index.advance_ms(5001);
  EXPECT_EQ(retired_view_count(index.state()), 0u);
  EXPECT_EQ(releases, 1);
  // Small layers freed one by one do not trim each time.
  for (int i = 0; i < 5; ++i) {
    index.edit("/vol/", touch);
    index.advance_ms(5001);
    (void)retired_view_count(index.state());
  }
  EXPECT_EQ(releases, 1);
}

TEST(QueryViewsTest, ScopedPagesSurviveChangesOfOtherVolumes) {
  FixtureIndex index;
  const auto first = index.request(R"({"id":1,"type":"search","scope":"/vol/docs"})");
  const uint64_t vol_generation = first["generation"];
  EXPECT_EQ(vol_generation, 101u);  // /vol/ was published first
  EXPECT_EQ(first["global_generation"], 102);
  index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "new.txt", 1);
  });
  index.advance_ms(60000);  // every kept view is gone
  const auto page = index.request(
      R"({"id":2,"type":"search","scope":"/vol/docs","generation":101,"offset":1})");
  EXPECT_EQ(page["newer"], false);
  EXPECT_EQ(page["generation"], 101);
  EXPECT_EQ(page["global_generation"], 103);
  EXPECT_EQ(page["rows"][0]["path"], first["rows"][1]["path"]);
}

TEST(QueryViewsTest, UnknownGenerationsRestartWithTheCurrentScopeGeneration) {
  FixtureIndex index;
  const struct {
    const char* payload;
    uint64_t generation;
  } rows[] = {
      {R"({"id":1,"type":"search","generation":7})", 102},
      {R"({"id":1,"type":"search","scope":"/vol","generation":7})", 101},
      {R"({"id":1,"type":"size","scope":"/data/sub","generation":7})", 102},
      {R"({"id":1,"type":"duplicates","generation":7})", 102},
      // A scope that resolves nowhere: the global generation.
      {R"({"id":1,"type":"search","scope":"/nowhere","generation":7})", 102},
      // The generation beats an unknown sort text.
      {R"({"id":1,"type":"search","sort":"Size","generation":7})", 102},
      // ... and an unknown view, and a scope that does not resolve.
      {R"({"id":1,"type":"size","view":"Map","scope":"/nowhere","generation":7})", 102},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const auto reply = index.request(row.payload);
    EXPECT_EQ(reply["code"], "restart_required");
    EXPECT_EQ(reply["generation"], row.generation);
    EXPECT_EQ(reply["id"], 1);
  }
}

TEST(QueryViewsTest, TheNewestKeptViewOfAGenerationAnswers) {
  FixtureIndex index;
  // Three publishes of /data/: the kept views 102 and 103 both carry /vol/'s
  // generation 101, and so does the current one.
  index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "n1.txt", 1);
  });
  index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "n2.txt", 1);
  });
  EXPECT_EQ(retired_view_count(index.state()), 4u);
  const ViewRef current = index.state().current_view();
  auto served = view_for_generation(index.state(), current, std::string("/vol"), 101);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->view, current);
  EXPECT_FALSE(served->kept);
  served = view_for_generation(index.state(), current, std::nullopt, 103);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->kept);
  EXPECT_EQ(served->view->generation, 103u);
  // /data/'s generation 103 is held only by the kept view 103.
  served = view_for_generation(index.state(), current, std::string("/data/"), 103);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->view->generation, 103u);
  served = view_for_generation(index.state(), current, std::nullopt, std::nullopt);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->view, current);
}

TEST(QueryViewsTest, KeptViewsRetiredOutOfOrderStillAnswerWithTheNewest) {
  FixtureIndex index;
  const auto add = [](const char* name) {
    return [name](engine::Layer& l, const engine::Snapshot& s) {
      testing::add_file(l, s, engine::root_entry, name, 1);
    };
  };
  const uint64_t vol_before = *scope_generation(*index.state().current_view(), std::string("/vol"));
  const uint64_t first = index.edit("/data/", add("n1.txt"));
  const uint64_t second = index.edit("/data/", add("n2.txt"));
  index.edit("/vol/", add("v.txt"));
  // Two overlapping publishes may retire their views in either order: put
  // the two /data/ views back newest first.
  std::vector<ViewRef> kept;
  index.state().with_retired([&](WorkerState::RetiredQueue& retired) {
    for (auto& r : retired) kept.push_back(r.view);
    retired.clear();
  });
  std::sort(kept.begin(), kept.end(), [](const ViewRef& a, const ViewRef& b) {
    return a->generation > b->generation;
  });
  for (ViewRef& v : kept) retire_view(index.state(), std::move(v));
  // Both carry /vol/'s old generation; the newer one answers.
  const ViewRef current = index.state().current_view();
  auto served = view_for_generation(index.state(), current, std::string("/vol"), vol_before);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->kept);
  EXPECT_EQ(served->view->generation, second);
  EXPECT_LT(first, second);
}

// Publishes of two volumes racing with readers: a publish is seen as soon
// as it returns, no reader ever sees the view go back to an older one, and
// every replaced view is kept for paging, in generation order.
TEST(QueryViewsTest, PublishesNeverGoBackAndKeepEveryReplacedView) {
  FixtureIndex index;
  const uint64_t base = index.state().current_view()->generation;
  auto kept_generations = [&] {
    std::vector<uint64_t> kept;
    index.state().with_retired([&](WorkerState::RetiredQueue& retired) {
      for (const auto& r : retired) kept.push_back(r.view->generation);
    });
    return kept;
  };
  std::vector<uint64_t> expected = kept_generations();  // the fixture's own publishes
  constexpr int per_volume = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  auto publisher = [&](std::string_view root) {
    for (int i = 0; i < per_volume; ++i) {
      const uint64_t g = add_numbered_file(index, root, i);
      if (index.state().current_view()->generation < g) ++faults;
    }
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint64_t seen = 0;
      while (!stop.load()) {
        const ViewRef view = index.state().current_view();
        if (view->generation < seen) ++faults;
        seen = view->generation;
      }
    });
  }
  {
    std::jthread a(publisher, "/data/");
    std::jthread b(publisher, "/vol/");
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(faults.load(), 0);
  const ViewRef current = index.state().current_view();
  EXPECT_EQ(current->generation, base + 2 * per_volume);
  EXPECT_EQ(current->generation, index.engine().current()->generation);
  for (uint64_t g = base; g < current->generation; ++g) expected.push_back(g);
  EXPECT_EQ(kept_generations(), expected);
}

TEST(QueryViewsTest, PublishViewWarmsTheNameOrder) {
  FixtureIndex index;
  publish_view(index.state());
  wait_for_warmups(index.state());
  const ViewRef view = index.state().current_view();
  for (const engine::VolumeView& v : view->views) {
    EXPECT_NE(engine::cached_sort_order(*v.snapshot, engine::SortKey::Name, false), nullptr);
  }
}

}  // namespace
}  // namespace vorna::service

namespace vorna::service {
namespace {

// Requests racing with publishes: every reply comes from one view, so the
// total of an unscoped search always matches the generation it reports.
TEST(QueryViewsTest, RequestsDuringPublishesSeeOneViewEach) {
  testing::FixtureIndex index;
  const uint64_t base_total = index.request(R"({"id":1,"type":"search"})")["total"];
  const uint64_t base_generation = index.state().current_view()->generation;
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; i < 40; ++i) {
      add_numbered_file(index, "/data/", i);
      if (i % 8 == 0) publish_view(index.state());
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto reply = nlohmann::json::parse(
            handle_request_bytes(index.state(), std::string_view(R"({"id":1,"type":"search"})")));
        const uint64_t g = reply["global_generation"];
        if (reply["total"].get<uint64_t>() != base_total + (g - base_generation)) ++mismatches;
      }
    });
  }
  publisher.join();
  for (auto& r : readers) r.join();
  wait_for_warmups(index.state());
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(index.state().current_view()->generation, base_generation + 40);
}

// Pages of an older generation racing with publishes that retire view
// after view: each is answered from a view holding the generation it names,
// unscoped or scoped to the volume that changes.
TEST(QueryViewsTest, OldPagesDuringPublishesFindTheirKeptView) {
  testing::FixtureIndex index;
  const ViewRef first = index.state().current_view();
  const std::optional<std::string> scopes[] = {std::nullopt, std::string("/data/sub")};
  std::vector<uint64_t> generations;
  for (const auto& scope : scopes) generations.push_back(*scope_generation(*first, scope));
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int i = 0; i < 30; ++i) {
      add_numbered_file(index, "/data/", i);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  for (size_t t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      const auto& scope = scopes[t % 2];
      const uint64_t generation = generations[t % 2];
      do {
        const ViewRef current = index.state().current_view();
        const auto served = view_for_generation(index.state(), current, scope, generation);
        if (!served || scope_generation(*served->view, scope) != generation ||
            served->kept != (served->view != current)) {
          ++wrong;
        }
        ++answered;
      } while (!stop.load());
    });
  }
  publisher.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(answered.load(), 4);
  EXPECT_EQ(retired_view_count(index.state()), 2u + 30u);  // the fixture's publishes, the edits
}

}  // namespace
}  // namespace vorna::service
