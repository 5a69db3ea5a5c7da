// The real desktop program on a virtual display, against a fake service,
// driven through its test hook.
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>

#include "tests/desktop/desktop_program.h"

namespace vorna::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* search_js =
    "return await window.VornaBridge.engine({type: 'search', query: 'fixture'})"
    ".then((r) => ({ok: true, r}), (e) => ({ok: false, e: String(e)}));";

// How many different colours the picture holds (capped): a blank view has one.
size_t distinct_colours(const std::string& png) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::set<uint32_t> colours;
  for (int y = 0; y < h && colours.size() < 64; y += 3) {
    for (int x = 0; x < w; x += 3) colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
  }
  cairo_surface_destroy(s);
  return colours.size();
}

// Waits until `condition` (a JS expression) holds in the page; false on time-out.
bool wait_until(DesktopWorld& world, const std::string& condition, bool settings = false) {
  for (int i = 0; i < 200; ++i) {
    const json reply =
        world.hook({{"js", "return Boolean(" + condition + ");"}, {"window", settings ? "settings" : "main"}});
    if (reply.value("ok", false) && reply["value"] == true) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Collects script errors, rejected promises and policy violations of a page.
constexpr const char* watch_errors_js =
    "if (!window.__faults) {"
    "  window.__faults = [];"
    "  addEventListener('error', (e) => window.__faults.push('error: ' + e.message));"
    "  addEventListener('unhandledrejection', (e) => window.__faults.push('rejection: ' + String(e.reason)));"
    "  document.addEventListener('securitypolicyviolation',"
    "    (e) => window.__faults.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));"
    "}"
    "return null;";

// Writes the view's snapshot under the build tree and checks it is not blank.
void snapshot(DesktopWorld& world, const std::string& name, bool settings = false) {
  SCOPED_TRACE(name);
  const std::string png = std::string(VORNA_SNAPSHOT_DIR) + "/" + name + ".png";
  std::filesystem::create_directories(VORNA_SNAPSHOT_DIR);
  json command = {{"snapshot", png}};
  if (settings) command["window"] = "settings";
  ASSERT_EQ(world.hook(command)["ok"], true);
  EXPECT_GT(distinct_colours(png), 2u);
  std::cout << "snapshot: " << png << "\n";
}

// The program built from ui/: every page, its modules loaded under the
// program's policy, the main-window flow end to end.
TEST(DesktopProgram, RealPagesSearchMapDuplicatesAndSettings) {
  DesktopWorld world(true);
  auto program = world.start();
  world.js(watch_errors_js);

  // Both modules ran, and the ones they import; the first status answer is in.
  ASSERT_TRUE(wait_until(world, "window.VornaDup && document.getElementById('status').textContent"));
  EXPECT_EQ(world.js("return [window.VornaBridge.kind, typeof window.VornaDup, typeof window.VornaSettings];"),
            json::array({"webkitgtk", "object", "object"}));

  world.js(
      "const q = document.getElementById('q'); q.value = 'report';"
      "q.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  EXPECT_TRUE(
      wait_until(world, "document.getElementById('s-band').textContent.includes('1개 · 이름에 “report” 포함')"))
      << world.js("return document.getElementById('s-band').textContent;");
  EXPECT_TRUE(wait_until(world, "document.querySelector('#s-grid .grid-row')?.textContent.includes('report')"));
  snapshot(world, "search");

  world.js("document.getElementById('mode-capacity').click(); return null;");
  ASSERT_TRUE(wait_until(world, "document.querySelector('#c-map .cell')"));
  // A click on the volume's tile opens it: a map of its folders and files.
  world.js("document.querySelector('#c-map .cell').click(); return null;");
  EXPECT_TRUE(wait_until(world, "document.querySelectorAll('#c-map .cell').length >= 3"))
      << world.js("return document.getElementById('c-map').outerHTML.slice(0, 400);");
  snapshot(world, "capacity");

  world.js("document.getElementById('mode-dup').click(); return null;");
  ASSERT_TRUE(wait_until(world, "document.querySelectorAll('#d-groups .dup-group .grid-row').length === 2"));
  snapshot(world, "duplicates");

  world.js("document.getElementById('settings-open').click(); return null;");
  // The settings page's script ran and has the program's answers.
  ASSERT_TRUE(wait_until(world, "document.getElementById('ver')?.textContent === 'v0.1.3'", true));
  world.hook({{"js", watch_errors_js}, {"window", "settings"}});
  EXPECT_EQ(world.hook({{"state", true}})["value"]["settings_windows"], 1);
  snapshot(world, "settings", true);

  EXPECT_EQ(world.js("return window.__faults;"), json::array());
  EXPECT_EQ(world.hook({{"js", "return window.__faults;"}, {"window", "settings"}})["value"], json::array());
}

TEST(DesktopProgram, SearchesThroughTheBridgeShowsThePageAndBuildsTheTray) {
  DesktopWorld world;
  auto program = world.start();

  const json page = world.js(
      "return {kind: window.VornaBridge.kind, inline: window.inlineRan === true, "
      "status: document.getElementById('status').textContent};");
  EXPECT_EQ(page["kind"], "webkitgtk");
  EXPECT_EQ(page["inline"], false);  // the page's policy refuses inline scripts
  EXPECT_EQ(page["status"], "준비됨: webkitgtk");

  const json found = world.js(search_js);
  ASSERT_EQ(found["ok"], true) << found.dump();
  EXPECT_EQ(found["r"]["rows"][0]["name"], "fixture");
  EXPECT_EQ(found["r"]["id"], 1);
  EXPECT_TRUE(world.log_has(R"(engine search )"));
  EXPECT_TRUE(world.log_has(R"(ok gen=41 q="fixture" total=1 offset=0 rows=1)"));

  const json info = world.js("return await window.VornaBridge.info();");
  // People are shown the socket's path, in the settings window and the log.
  EXPECT_EQ(info["pipe"], world.dir() + "/run/vornafile-engine-gui.sock");
  EXPECT_TRUE(world.log_has("앱 시작: pid " + std::to_string(program.pid()) + " · 파이프 " + world.dir() +
                            "/run/vornafile-engine-gui.sock · 트레이 시작 false"));

  const std::string png = world.dir() + "/main.png";
  ASSERT_EQ(world.hook({{"snapshot", png}})["ok"], true);
  EXPECT_GT(distinct_colours(png), 2u);

  const json tray = world.hook({{"tray", true}})["value"];
  std::vector<std::string> labels;
  for (const auto& item : tray["items"]) labels.push_back(item["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"보르나파일 v0.1.3", "열기", "파일 검색", "용량 탐색", "중복 정리", "설정",
                                              "종료"}));
  EXPECT_EQ(tray["items"][4]["enabled"], true);  // the test page carries id="mode-dup"

  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program, 10s), 0);
  EXPECT_TRUE(world.log_has("앱 종료"));
}

// A desktop whose tray speaks only XEmbed: the tray icon falls back to one
// the tray embeds, and the start prints no GTK assertion.
TEST(DesktopProgram, StartsCleanlyBesideAnXEmbedTray) {
  DesktopWorld world;
  if (!world.start_xembed_tray()) GTEST_SKIP() << "trayer is not installed (scripts/setup.sh installs it)";
  const std::string err = world.dir() + "/stderr.txt";
  auto program = world.start({}, true, err);
  bool embedded = false;
  for (int i = 0; i < 400 && !embedded; ++i) {
    embedded = world.hook({{"tray", true}})["value"].value("fallback_embedded", false);
    if (!embedded) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(embedded);
  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program, 10s), 0);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("창 생성"), std::string::npos) << text;  // the program's own lines are here
  EXPECT_EQ(text.find("-CRITICAL"), std::string::npos) << text;
}

TEST(DesktopProgram, KilledServiceIsReportedUnavailableAndRecovers) {
  DesktopWorld world;
  auto program = world.start();
  ASSERT_EQ(world.js(search_js)["ok"], true);

  world.service().stop();
  const json down = world.js(search_js);
  ASSERT_EQ(down["ok"], false);
  EXPECT_TRUE(down["e"].get<std::string>().starts_with("service_unavailable: ")) << down.dump();

  world.service().start();
  const json back = world.js(search_js);
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["r"]["rows"][0]["name"], "fixture");

  // The service closes connections that idle; the next call never notices.
  world.service().close_connections();
  EXPECT_EQ(world.js(search_js)["ok"], true);
}

TEST(DesktopProgram, SecondStartShowsTheFirstAndExits) {
  DesktopWorld world;
  auto first = world.start({"--tray"});
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], false);

  auto tray_start = world.start({"--tray"}, false);
  EXPECT_EQ(DesktopWorld::wait_exit(tray_start, 20s), 0);
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], false);

  auto second = world.start({}, false);
  EXPECT_EQ(DesktopWorld::wait_exit(second, 20s), 0);
  EXPECT_TRUE(world.log_has("이미 실행 중: 그 창을 띄우라고 알리고 끝냄"));
  EXPECT_TRUE(world.log_has("주 창 보임"));
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], true);
}

TEST(DesktopProgram, SettingsWindowOnceAndTrayNavigation) {
  DesktopWorld world;
  auto program = world.start();
  // Two requests without waiting in between: one window.
  world.js(
      "const h = window.__VORNA_HOST__;"
      "await Promise.all([h.invoke('open_settings'), h.invoke('open_settings')]); return null;");
  json state = world.hook({{"state", true}})["value"];
  EXPECT_EQ(state["settings_windows"], 1);
  EXPECT_TRUE(world.log_has("설정 창 다시 보임"));

  ASSERT_EQ(world.hook({{"tray_activate", "capacity"}})["ok"], true);
  EXPECT_TRUE(world.log_has("트레이 → vorna://navigate capacity -> Ok(())"));
  json navigations;
  for (int i = 0; i < 50 && navigations.empty(); ++i) {
    navigations = world.js("return window.VornaTest.navigations;");
    if (navigations.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(navigations, json::array({"capacity"}));

  const json rejected = world.js(
      "return await window.__VORNA_HOST__.invoke('Engine', {}).then(() => 'resolved', (e) => e);");
  EXPECT_EQ(rejected, "Command Engine not found");

  const json saved = world.js("return await window.VornaBridge.setSettings({close_to_tray: false});");
  EXPECT_EQ(saved["settings"]["close_to_tray"], false);
}

}  // namespace
}  // namespace vorna::testing
