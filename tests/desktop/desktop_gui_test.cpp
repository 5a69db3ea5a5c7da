// The real desktop program on a virtual display, against the service double,
// driven through its test hook.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "base/version.h"
#include "platform/captured_run.h"
#include "platform/local_socket.h"
#include "tests/desktop/desktop_program.h"
#include "transport/frame_io.h"

namespace vorna::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* search_js =
    "return await window.VornaBridge.engine({type: 'search', query: 'fixture'})"
    ".then((r) => ({ok: true, r}), (e) => ({ok: false, e: String(e)}));";

// How the bridge rejects a status call now: the kind it carries beside the
// text, as the pages read them; null when the call is answered.
constexpr const char* status_rejection_js =
    "return await window.VornaBridge.engine({type: 'status'})"
    ".then(() => null, (e) => ({kind: e.kind === undefined ? null : e.kind, text: String(e), message: e.message}));";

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

// Waits until `condition` (a JS expression) holds in the page; false when
// the program stalls.
bool wait_until(DesktopWorld& world, const std::string& condition, bool settings = false) {
  return eventually([&] {
    const json reply =
        world.hook({{"js", "return Boolean(" + condition + ");"}, {"window", settings ? "settings" : "main"}});
    return reply.value("ok", false) && reply["value"] == true;
  });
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
  ASSERT_TRUE(wait_until(world, "document.getElementById('ver')?.textContent === 'v" + std::string(project_version) + "'", true));
  world.hook({{"js", watch_errors_js}, {"window", "settings"}});
  EXPECT_EQ(world.hook({{"state", true}})["value"]["settings_windows"], 1);
  snapshot(world, "settings", true);

  EXPECT_EQ(world.js("return window.__faults;"), json::array());
  EXPECT_EQ(world.hook({{"js", "return window.__faults;"}, {"window", "settings"}})["value"], json::array());
}

// With the installed service down, every window that reports it says why in
// words and gives the command that starts it, on one line and whole, at the
// window's default width, and the log says the same: where systemd runs the
// system, the command that enables the service; where it does not, that the
// installed service does not run there, and the program with a service of
// its own. The program runs in a mount namespace of its own whose /run is
// the test's folder, with or without systemd's mark.
TEST(DesktopProgram, AnUnreachableInstalledServiceShowsWhatStartsItWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program in a mount namespace of its own";
  const std::string why = "서비스가 실행 중이 아닙니다(소켓 없음: /run/vornafile/vornafile-engine.sock)";
  const std::string no_systemd = "이 시스템은 systemd 없이 실행 중이라 설치된 서비스가 실행되지 않습니다";
  const struct {
    const char* name;
    bool systemd;
    std::string command;
  } cases[] = {
      {"systemd runs", true, "sudo systemctl enable --now vornafile-index"},
      {"no systemd", false, "VORNA_PIPE_SUFFIX=dev vornafile --spawn-service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopWorld world(true);
    world.service().stop();
    const std::string fake_run = world.dir() + "/fake-run";
    std::filesystem::create_directories(c.systemd ? fake_run + "/systemd/system" : fake_run);
    world.launch_through({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                          "mount --bind \"$0\" /run && exec \"$@\"", fake_run});
    ::unsetenv("VORNA_PIPE_SUFFIX");  // the installed service's socket
    auto program = world.start();
    ::setenv("VORNA_PIPE_SUFFIX", "gui", 1);
    // The command's code element in `box`: its text, the lines it takes, and
    // the whole box's text.
    const auto shown = [&](const std::string& box, bool settings = false) {
      const std::string js = "const b = document.querySelector('" + box + "'), c = b && b.querySelector('code.cmd');"
                             "if (!c) return null; const s = getComputedStyle(c);"
                             "return {text: c.textContent, lines: c.getClientRects().length, box: b.textContent,"
                             " select: s.userSelect || s.webkitUserSelect, width: innerWidth};";
      return world.hook({{"js", js}, {"window", settings ? "settings" : "main"}})["value"];
    };
    const auto check = [&](const json& got, const std::string& where) {
      SCOPED_TRACE(where);
      ASSERT_TRUE(got.is_object()) << got.dump();
      EXPECT_EQ(got["text"], c.command);
      EXPECT_EQ(got["lines"], 1);
      EXPECT_EQ(got["select"], "all");
      const std::string box = got["box"];
      EXPECT_NE(box.find(why), std::string::npos) << box;
      EXPECT_EQ(box.find(no_systemd) != std::string::npos, !c.systemd) << box;
      EXPECT_EQ(box.find("systemctl") != std::string::npos, c.systemd) << box;
      EXPECT_EQ(box.find("os error"), std::string::npos) << box;
    };

    ASSERT_TRUE(wait_until(world, "document.querySelector('#s-state code.cmd')"))
        << world.js("return document.getElementById('s-state').textContent;");
    const json main = shown("#s-state");
    EXPECT_EQ(main["width"], 1280);
    check(main, "search");

    world.js("document.getElementById('mode-capacity').click(); return null;");
    ASSERT_TRUE(wait_until(world, "document.querySelector('#c-state code.cmd')"))
        << world.js("return document.getElementById('c-state').textContent;");
    check(shown("#c-state"), "capacity");

    world.js("document.getElementById('settings-open').click(); return null;");
    ASSERT_TRUE(wait_until(world, "document.querySelector('#diag code.cmd')", true));
    check(shown("#diag", true), "settings");

    EXPECT_TRUE(world.log_has("서비스에 닿지 못함: " + why + (c.systemd ? "" : " · " + no_systemd) +
                              " · 서비스 시작: " + c.command));
  }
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
  EXPECT_EQ(labels, (std::vector<std::string>{"보르나파일 v" + std::string(project_version), "열기", "파일 검색", "용량 탐색", "중복 정리", "설정",
                                              "종료"}));
  EXPECT_EQ(tray["items"][4]["enabled"], true);  // the test page carries id="mode-dup"

  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
  EXPECT_TRUE(world.log_has("앱 종료"));
}

// A desktop whose tray speaks only XEmbed: the tray icon falls back to one
// the tray embeds, and the start prints no GTK assertion.
TEST(DesktopProgram, StartsCleanlyBesideAnXEmbedTray) {
  DesktopWorld world;
  if (!world.start_xembed_tray()) GTEST_SKIP() << "trayer is not installed (scripts/setup.sh installs it)";
  const std::string err = world.dir() + "/stderr.txt";
  auto program = world.start({}, true, err);
  EXPECT_TRUE(eventually([&] { return world.hook({{"tray", true}})["value"].value("fallback_embedded", false); }));
  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("창 생성"), std::string::npos) << text;  // the program's own lines are here
  EXPECT_EQ(text.find("-CRITICAL"), std::string::npos) << text;
}

// How many lines of the program's log contain `text`.
size_t log_lines_with(const DesktopWorld& world, const std::string& text) {
  std::ifstream in(world.dir() + "/app.log");
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// The installed service runs, but its socket does not admit this user: it
// serves another user, then waits for an owner; then it admits this user,
// its owner, and answers that it waits for the owner's desktop session.
// Every window says so in words (no system error, no start command, no
// service code), the boxes follow the latest status poll without a retry,
// and the log records each change once, not each poll. The program runs as
// nobody in a mount namespace of its own whose /run is the test's folder, so
// the refusing socket is the test's.
TEST(DesktopProgram, AServiceThatServesSomeoneElseIsToldInWordsFromTheLatestPoll) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
  constexpr uint32_t nobody = 65534;
  DesktopWorld world(true);
  world.service().stop();
  const std::string dir = world.dir();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  for (const char* sub : {"/run", "/config", "/home"}) ASSERT_EQ(::chown((dir + sub).c_str(), nobody, nobody), 0);
  std::ofstream(dir + "/app.log").close();
  ASSERT_EQ(::chown((dir + "/app.log").c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod((dir + "/hook.sock").c_str(), 0666), 0);
  const std::string fake_run = dir + "/fake-run";
  std::filesystem::create_directories(fake_run);
  world.launch_through({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mount --bind \"$0\" /run && exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"",
                        fake_run});
  ::unsetenv("VORNA_PIPE_SUFFIX");  // the installed service's socket
  auto program = world.start();
  ::setenv("VORNA_PIPE_SUFFIX", "gui", 1);
  world.js(watch_errors_js);
  const auto text = [&](const std::string& id, bool settings = false) {
    return world.hook({{"js", "return document.getElementById('" + id + "').textContent;"},
                       {"window", settings ? "settings" : "main"}})["value"].get<std::string>();
  };
  // A change shows at the next status poll; the bound only guards a stall.
  const auto shows = [&](const std::string& id, const std::string& words, bool settings = false) {
    return wait_until(world, "document.getElementById('" + id + "').textContent.includes('" + words + "')", settings);
  };
  ASSERT_TRUE(shows("s-state", "소켓 없음")) << text("s-state");

  // The service comes up serving another user: the next poll's words
  // replace the box's.
  std::filesystem::create_directories(fake_run + "/vornafile");
  auto socket = platform::LocalListener::listen(fake_run + "/vornafile/vornafile-engine.sock", {0600, 4242u});
  ASSERT_TRUE(socket.has_value()) << platform::os_error_text(socket.error().err);
  ASSERT_TRUE(shows("s-state", "다른 사용자(uid 4242)의 색인을 맡고 있어")) << text("s-state");
  const std::string other = text("s-state");
  for (const std::string words : {"보르나파일 서비스가 이 사용자의 연결을 받지 않습니다", "이 사용자(uid 65534",
                                  "관리자에게 소유자를 바꿔"}) {
    EXPECT_NE(other.find(words), std::string::npos) << words << "\n" << other;
  }
  for (const std::string words : {"os error", "소켓 없음", "systemctl", "실행 중이 아니거나"}) {
    EXPECT_EQ(other.find(words), std::string::npos) << words << "\n" << other;
  }
  // The kind travels beside the text to the page; the text is the rejection's.
  const json refused = world.js(status_rejection_js);
  EXPECT_EQ(refused["kind"], "refused") << refused.dump();
  EXPECT_EQ(refused["text"], refused["message"]) << refused.dump();
  EXPECT_TRUE(refused["text"].get<std::string>().starts_with("service_unavailable: ")) << refused.dump();
  EXPECT_NE(text("status").find("서비스가 이 사용자를 받지 않음"), std::string::npos) << text("status");

  // Then it has no owner yet and waits for one.
  ASSERT_TRUE(socket->set_extra_uid(std::nullopt).has_value());
  ASSERT_TRUE(shows("s-state", "아직 섬길 사용자(소유자)를 정하지 못해")) << text("s-state");
  world.js("document.getElementById('mode-capacity').click(); return null;");
  ASSERT_TRUE(shows("c-state", "아직 섬길 사용자(소유자)를 정하지 못해")) << text("c-state");
  EXPECT_NE(text("c-state").find("이 사용자의 연결을 받지 않습니다"), std::string::npos) << text("c-state");
  world.js("document.getElementById('mode-dup').click(); return null;");
  ASSERT_TRUE(shows("d-band", "서비스가 이 사용자를 받지 않음")) << text("d-band");
  world.js("document.getElementById('settings-open').click(); return null;");
  ASSERT_TRUE(shows("diag", "아직 섬길 사용자(소유자)를 정하지 못해", true)) << text("diag", true);
  EXPECT_NE(text("diag", true).find("이 사용자는 받지 않음"), std::string::npos) << text("diag", true);
  EXPECT_EQ(text("diag", true).find("os error"), std::string::npos) << text("diag", true);

  // Then it admits this user, its owner, but waits for the owner's desktop
  // session: it answers every request so, and every window says it in words.
  ASSERT_TRUE(socket->set_extra_uid(nobody).has_value());
  std::jthread answering([&socket](std::stop_token stop) {
    std::atomic<bool> done{false};
    std::vector<std::jthread> served;
    while (!stop.stop_requested()) {
      auto client = socket->accept_client(100ms);
      if (!client) break;
      if (!*client) continue;
      served.emplace_back([&done, fd = std::move((*client)->socket)] {
        transport::FrameOptions options;
        options.stop = &done;
        for (;;) {
          auto request = transport::read_frame(fd, 1 << 20, options);
          if (!request) return;
          const json asked = json::parse(std::string(reinterpret_cast<const char*>(request->data()), request->size()));
          const std::string reply = json{{"id", asked["id"]},
                                         {"ok", false},
                                         {"generation", 0},
                                         {"code", "collection_waiting"},
                                         {"message", "collection_waiting: owner login/limited token required"},
                                         {"waiting_for", "owner_login"}}
                                        .dump();
          if (!transport::write_frame(fd, std::as_bytes(std::span(reply)), options)) return;
        }
      });
    }
    done = true;
  });
  ASSERT_TRUE(shows("diag", "준비를 기다림", true)) << text("diag", true);
  ASSERT_TRUE(shows("d-band", "서비스가 소유자의 화면 로그인이나 작업 준비를 기다림")) << text("d-band");
  world.js("document.getElementById('mode-search').click(); return null;");
  ASSERT_TRUE(shows("s-state", "화면에서 이 사용자로 로그인하면")) << text("s-state");
  const std::string waiting = text("s-state") + text("diag", true);
  for (const std::string words : {"보르나파일 서비스가 준비되기를 기다리고 있습니다", "이 사용자(uid 65534",
                                  "자동으로 연결됩니다"}) {
    EXPECT_NE(waiting.find(words), std::string::npos) << words << "\n" << waiting;
  }
  for (const std::string words : {"collection_waiting", "owner login", "요청을 처리하지 못했습니다", "연결을 받지 않습니다",
                                  "systemctl"}) {
    EXPECT_EQ(waiting.find(words), std::string::npos) << words << "\n" << waiting;
  }
  EXPECT_NE(text("status").find("서비스가 소유자의 화면 로그인이나 작업 준비를 기다림"), std::string::npos) << text("status");
  EXPECT_EQ(world.js(status_rejection_js)["kind"], "waiting");

  // Four reasons, each logged once; the polls between added nothing.
  EXPECT_EQ(log_lines_with(world, "서비스에 닿지 못함: "), 1u);
  EXPECT_EQ(log_lines_with(world, "서비스에 닿지 못하는 까닭이 바뀜: "), 3u);
  EXPECT_EQ(log_lines_with(world, "서비스에 닿지 못하는 까닭이 바뀜: 서비스는 실행 중이며"), 1u);
  EXPECT_LE(log_lines_with(world, "engine status "), 4u);
  EXPECT_EQ(world.js("return window.__faults;"), json::array());
}

TEST(DesktopProgram, KilledServiceIsReportedUnavailableAndRecovers) {
  DesktopWorld world;
  auto program = world.start();
  ASSERT_EQ(world.js(search_js)["ok"], true);

  world.service().stop();
  const json down = world.js(search_js);
  ASSERT_EQ(down["ok"], false);
  EXPECT_TRUE(down["e"].get<std::string>().starts_with("service_unavailable: ")) << down.dump();
  EXPECT_EQ(world.js(status_rejection_js)["kind"], "down");

  world.service().start();
  const json back = world.js(search_js);
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["r"]["rows"][0]["name"], "fixture");

  // The service closes connections that idle; the next call never notices.
  world.service().close_connections();
  EXPECT_EQ(world.js(search_js)["ok"], true);
}

// The pids of the services the program logged as started, in order.
std::vector<int> started_services(const DesktopWorld& world) {
  std::ifstream in(world.dir() + "/app.log");
  std::vector<int> pids;
  const std::string mark = "서비스를 띄움: pid ";
  for (std::string line; std::getline(in, line);) {
    if (const size_t at = line.find(mark); at != std::string::npos) pids.push_back(std::stoi(line.substr(at + mark.size())));
  }
  return pids;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the
// process is gone.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const size_t close = stat.rfind(')');
  return close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether the process `pid` ends and is reaped (false when it stalls).
bool gone(int pid) {
  return eventually([pid] { return process_state(pid) == 0; }, 20ms);
}

// Logout, Ctrl-C and a hang-up end the program as its quit item does: the
// development service it started is ended and awaited, nothing is orphaned,
// and the instance's lock and socket files are gone with it.
TEST(DesktopProgram, StopSignalsEndItAndTheServiceItStarted) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = std::string("SIG") + sigabbrev_np(sig);
    SCOPED_TRACE(name);
    DesktopWorld world;
    world.service().stop();  // the program starts its own
    auto program = world.start({"--spawn-service"});
    ASSERT_TRUE(world.log_has("서비스를 띄움: pid "));
    const int service = started_services(world).at(0);
    const std::string instance = world.dir() + "/run/vornafile/app-gui";
    ASSERT_TRUE(std::filesystem::exists(instance + ".lock"));
    ASSERT_TRUE(std::filesystem::exists(instance + ".sock"));
    ASSERT_EQ(::kill(program.pid(), sig), 0);
    EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
    EXPECT_FALSE(std::filesystem::exists(instance + ".lock"));
    EXPECT_FALSE(std::filesystem::exists(instance + ".sock"));
    EXPECT_TRUE(world.log_has("신호 " + name + ": 종료"));
    EXPECT_TRUE(world.log_has("띄웠던 서비스 정리: pid " + std::to_string(service)));
    EXPECT_TRUE(world.log_has("앱 종료"));
    EXPECT_TRUE(gone(service)) << "the service outlived the program";
  }
}

// Whether the tray shows the program's icon, given time to embed it.
bool tray_icon_shown(DesktopWorld& world) {
  return eventually([&] { return world.hook({{"tray", true}})["value"].value("shown", false); });
}

// A program killed outright cannot end its development service: the service
// ends with it all the same, and the next start does not find it running.
TEST(DesktopProgram, AKilledProgramTakesItsDevelopmentServiceWithIt) {
  DesktopWorld world;
  world.service().stop();  // the program starts its own
  auto program = world.start({"--spawn-service"});
  ASSERT_TRUE(world.log_has("서비스를 띄움: pid "));
  const int service = started_services(world).at(0);
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 128 + SIGKILL);
  // Handed to another parent, it may stay a zombie there: it has ended.
  EXPECT_TRUE(eventually([service] {
    const char state = process_state(service);
    return state == 0 || state == 'Z';
  }, 20ms)) << "the service outlived the killed program";
}

// With "close to tray" on, the close button hides the main window only when
// a tray shows the icon that brings it back. On a desktop without one it
// ends the program as the quit item does, the service it started with it,
// and a start hidden in the tray shows the window after all.
TEST(DesktopProgram, WithoutATrayTheWindowIsNeverHidden) {
  DesktopWorld world;
  world.service().stop();
  auto program = world.start({"--tray", "--spawn-service"});
  ASSERT_TRUE(world.log_has("서비스를 띄움: pid "));
  const int service = started_services(world).at(0);
  EXPECT_TRUE(world.log_has("트레이 아이콘이 보이지 않아 주 창 보임"));
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], true);
  EXPECT_EQ(world.hook({{"tray", true}})["value"]["shown"], false);

  ASSERT_EQ(world.hook({{"close", "main"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
  EXPECT_TRUE(world.log_has("트레이 아이콘이 없어 창을 닫으며 종료"));
  EXPECT_TRUE(world.log_has("띄웠던 서비스 정리: pid " + std::to_string(service)));
  EXPECT_TRUE(world.log_has("앱 종료"));
  EXPECT_TRUE(gone(service));
}

TEST(DesktopProgram, BesideATrayTheCloseButtonHidesTheWindow) {
  DesktopWorld world;
  if (!world.start_xembed_tray()) GTEST_SKIP() << "trayer is not installed (scripts/setup.sh installs it)";
  auto program = world.start();
  ASSERT_TRUE(tray_icon_shown(world));

  ASSERT_EQ(world.hook({{"close", "main"}})["ok"], true);  // delivered from the main loop, as a click is
  json state;
  EXPECT_TRUE(eventually([&] {
    state = world.hook({{"state", true}})["value"];
    return state["main_visible"] == false;
  }));
  EXPECT_EQ(state["main_exists"], true);
  EXPECT_EQ(state["main_visible"], false);
  EXPECT_FALSE(program.try_wait()) << "ended instead of hiding";

  ASSERT_EQ(world.hook({{"tray_activate", "open"}})["ok"], true);
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], true);

  // Hidden again, and then the tray goes: the window comes back by itself.
  ASSERT_EQ(world.hook({{"close", "main"}})["ok"], true);
  ASSERT_TRUE(eventually([&] { return world.hook({{"state", true}})["value"]["main_visible"] == false; }));
  world.stop_xembed_tray();
  EXPECT_TRUE(world.log_has("트레이 아이콘이 보이지 않아 주 창 보임"));
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], true);
  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
}

std::vector<int> wait_for_starts(const DesktopWorld& world, size_t count) {
  std::vector<int> pids;
  (void)eventually([&] {
    pids = started_services(world);
    return pids.size() >= count;
  });
  return pids;
}

// A search through the page, asked again until the service answers it
// (a guard against a stall); the last answer.
json search_until_answered(DesktopWorld& world) {
  json back;
  (void)eventually([&] {
    back = world.js(search_js);
    return back["ok"] == true;
  });
  return back;
}

// A development service that dies is reaped at once and started again, and
// the page's next call reaches the new one.
TEST(DesktopProgram, KilledDevelopmentServiceIsReapedAndReplaced) {
  DesktopWorld world;
  world.service().stop();
  auto program = world.start({"--spawn-service"});
  ASSERT_TRUE(world.log_has("서비스를 띄움: pid "));
  const int first = started_services(world).at(0);
  ASSERT_EQ(world.js(search_js)["ok"], true);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_TRUE(world.log_has("띄운 서비스가 끝남: pid " + std::to_string(first) + " · 신호 9(SIGKILL)"));
  EXPECT_TRUE(gone(first)) << "left as a zombie: state " << process_state(first);
  const std::vector<int> pids = wait_for_starts(world, 2);
  ASSERT_EQ(pids.size(), 2u) << "not started again";
  EXPECT_NE(pids[1], first);
  const json back = search_until_answered(world);
  EXPECT_EQ(back["ok"], true) << back.dump();

  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
  EXPECT_TRUE(gone(pids[1]));
}

// The pids of the started services once the log has `count` of them.
// The service is started, and started again, from one thread that lives as
// long as the service it started (the service's parent-death signal fires
// when that thread ends). Once a restarted service is running, the program
// can open no pidfd any more (as with a full descriptor table): the
// restarted service runs on, is watched still, and is replaced in its turn.
TEST(DesktopProgram, ARestartedServiceLivesOnWhenNoPidfdCanBeOpened) {
  DesktopWorld world;
  world.service().stop();
  const std::string no_pidfd = world.dir() + "/no-pidfd";
  ::setenv("LD_PRELOAD", VORNA_FAIL_PIDFD_OPEN, 1);
  ::setenv("VORNA_TEST_PIDFD_TRIGGER", no_pidfd.c_str(), 1);
  auto program = world.start({"--spawn-service"});
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("VORNA_TEST_PIDFD_TRIGGER");
  ASSERT_TRUE(world.log_has("서비스를 띄움: pid "));
  const int first = started_services(world).at(0);
  ASSERT_EQ(world.js(search_js)["ok"], true);

  std::ofstream(no_pidfd) << "on\n";
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  std::vector<int> pids = wait_for_starts(world, 2);
  ASSERT_EQ(pids.size(), 2u) << "not started again";
  const int second = pids[1];
  const json back = search_until_answered(world);
  EXPECT_EQ(back["ok"], true) << back.dump();
  // Whatever ends it now is seen: the watch goes on, nothing ended it before.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(world.log_has("띄운 서비스가 끝남: pid " + std::to_string(second) + " · 신호 9(SIGKILL)"));
  pids = wait_for_starts(world, 3);
  ASSERT_EQ(pids.size(), 3u) << "not started again";

  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
  EXPECT_TRUE(world.log_has("띄웠던 서비스 정리: pid " + std::to_string(pids[2])));
  EXPECT_TRUE(gone(pids[2]));
}

// Started as root, the real program's development service refuses for good
// (it never collects as root): it is started once, not again, and the
// window says why and what to run instead, in place of the missing socket.
TEST(DesktopProgram, ADevelopmentServiceThatRefusesRootIsStartedOnceAndThePageSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service refuses only root";
  DesktopWorld world(true);
  world.service().stop();  // the program starts its own: the real one
  auto program = world.start({"--spawn-service"});
  ASSERT_TRUE(world.log_has("서비스가 root 실행을 거부해 다시 띄우지 않음"));
  const std::vector<int> pids = started_services(world);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(world.log_has("띄운 서비스가 끝남: pid " + std::to_string(pids[0]) + " · 종료 코드 1"));

  // A search now (the page's own retry does the same) shows the refusal.
  world.js(
      "const q = document.getElementById('q'); q.value = 'report';"
      "q.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  EXPECT_TRUE(wait_until(world, "document.getElementById('s-state').textContent.includes("
                                "'개발 서비스는 root로 실행되지 않습니다')"))
      << world.js("return document.getElementById('s-state').textContent;");
  const std::string shown = world.js("return document.getElementById('s-state').textContent;");
  EXPECT_NE(shown.find("sudo scripts/run.sh"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("os error"), std::string::npos) << shown;
  // It says only what will happen: no service will be started, so neither
  // the box nor the status bar promises to connect again, and the box
  // offers no retry.
  EXPECT_EQ(world.js(status_rejection_js)["kind"], "not_started");
  EXPECT_TRUE(wait_until(world, "document.getElementById('status').textContent.startsWith('개발 서비스를 시작하지 않음')",
                         false))
      << world.js("return document.getElementById('status').textContent;");
  EXPECT_EQ(world.js("return document.querySelector('#s-state .state-title').textContent;"),
            "보르나파일 개발 서비스를 시작하지 않습니다");
  const std::string bar = world.js("return document.getElementById('status').textContent;");
  for (const std::string& page_text : {shown, bar}) {
    for (const char* promise : {"자동으로 다시 연결합니다", "다시 연결하는 중", "자동으로 연결"}) {
      EXPECT_EQ(page_text.find(promise), std::string::npos) << promise << "\n" << page_text;
    }
  }
  EXPECT_EQ(world.js("return document.getElementById('s-retry') === null;"), true);
  world.js("document.getElementById('settings-open').click(); return null;");
  EXPECT_TRUE(wait_until(world, "document.getElementById('diag')?.textContent.includes('개발 서비스를 시작하지 않으므로')",
                         true))
      << world.hook({{"js", "return document.getElementById('diag')?.textContent ?? null;"}, {"window", "settings"}});

  // Nothing was started again meanwhile, and the end has nothing to stop.
  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
  EXPECT_EQ(started_services(world).size(), 1u);
  std::ifstream in(world.dir() + "/app.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find("뒤 다시 띄움"), std::string::npos) << log;
}

// A key's value in the desktop entry the package installs.
std::string desktop_entry_value(const std::string& key) {
  std::ifstream in(std::string(VORNA_SOURCE_DIR) + "/dist/app.vornafile.app.desktop");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// The main window carries the WM_CLASS that the desktop entry's
// StartupWMClass names (so that a dock counts it as the launcher's) and an
// icon, the one the entry names, found here among the build tree's
// rendered icons.
TEST(DesktopProgram, WindowHasTheEntrysClassAndTheProgramsIcon) {
  if (::access("/usr/bin/xwininfo", X_OK) != 0 || ::access("/usr/bin/xprop", X_OK) != 0) {
    GTEST_SKIP() << "x11-utils (xwininfo, xprop) not installed";
  }
  DesktopWorld world(true);
  auto program = world.start();
  std::string tree;
  const std::vector<std::string> tree_args = {"-root", "-tree"};
  ASSERT_TRUE(platform::run_captured("/usr/bin/xwininfo", tree_args, {.memory = &tree}, 1 << 20));
  // A line per window: 0x1a00003 "보르나파일": ("instance" "class")  1280x800+0+0  +0+0
  // The main window is the one of its size (the others: GDK's 10x10 leader,
  // the tray's unseen 16x16 fallback).
  std::string id, instance;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"보르나파일\": (\"") == std::string::npos || line.find(" 1280x800+") == std::string::npos) continue;
    std::istringstream fields(line);
    fields >> id;
    const size_t open = line.find(": (\"") + 4;
    instance = line.substr(open, line.find('"', open) - open);
  }
  ASSERT_FALSE(id.empty()) << tree;
  const std::string entry_class = desktop_entry_value("StartupWMClass");
  ASSERT_FALSE(entry_class.empty());
  // The entry's class is matched against the class or the instance (the
  // "WM name hint"); GTK capitalises the class, so the instance carries it.
  EXPECT_EQ(instance, entry_class);
  EXPECT_EQ(desktop_entry_value("Icon"), entry_class);

  std::string icon;
  const std::vector<std::string> prop_args = {"-id", id, "_NET_WM_ICON"};
  ASSERT_TRUE(platform::run_captured("/usr/bin/xprop", prop_args, {.memory = &icon}, 64 << 20));
  // Width, height, then the pixels of each size GTK found in the theme.
  EXPECT_TRUE(icon.starts_with("_NET_WM_ICON(CARDINAL) = ")) << icon.substr(0, 200);
  EXPECT_GT(icon.size(), 16u * 16u * 4u) << icon.substr(0, 200);
}

// The settings window's autostart switch writes an entry that runs the
// user's command for the program (the link on PATH, as an install makes
// it), hidden in the tray, with the program's icon.
TEST(DesktopProgram, AutostartEntryRunsTheCommandOnPathWithTheIcon) {
  DesktopWorld world(true);
  const std::string bin = world.dir() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(VORNAFILE_PROGRAM, bin + "/vornafile");
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (world.dir() + "/home:" + bin + ":" + saved_path).c_str(), 1);
  auto program = world.start();
  ::setenv("PATH", saved_path.c_str(), 1);

  const json saved = world.js("return await window.VornaBridge.setSettings({autostart: true});");
  EXPECT_EQ(saved["autostart"], true) << saved.dump();
  std::ifstream in(world.dir() + "/config/autostart/vornafile.desktop");
  const std::string entry((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(entry.find("\nExec=\"" + bin + "/vornafile\" --tray\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + desktop_entry_value("Icon") + "\n"), std::string::npos) << entry;
  ASSERT_EQ(world.hook({{"tray_activate", "quit"}})["ok"], true);
  EXPECT_EQ(DesktopWorld::wait_exit(program), 0);
}

// The build's one version, printed with no display to open.
TEST(DesktopProgram, VersionPrintsTheProjectVersionWithoutADisplay) {
  ::unsetenv("DISPLAY");  // each world sets its own again
  ::unsetenv("WAYLAND_DISPLAY");
  std::string out;
  const std::vector<std::string> args = {"--tray", "--version"};
  auto run = platform::run_captured(VORNAFILE_PROGRAM, args, {.memory = &out}, 1 << 20);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(out, "vornafile " + std::string(project_version) + "\n");
}

TEST(DesktopProgram, HelpPrintsTheUsageAndExitsZero) {
  std::string out;
  const std::vector<std::string> args = {"--tray", "--help"};
  auto run = platform::run_captured(VORNAFILE_PROGRAM, args, {.memory = &out}, 1 << 20);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->err, "");
  EXPECT_TRUE(out.starts_with("사용법: vornafile [--tray] [--spawn-service]\n")) << out;
}

TEST(DesktopProgram, SecondStartShowsTheFirstAndExits) {
  DesktopWorld world;
  // Hidden in the tray needs a tray that shows the icon.
  if (!world.start_xembed_tray()) GTEST_SKIP() << "trayer is not installed (scripts/setup.sh installs it)";
  auto first = world.start({"--tray"});
  ASSERT_TRUE(tray_icon_shown(world));
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], false);

  auto tray_start = world.start({"--tray"}, false);
  EXPECT_EQ(DesktopWorld::wait_exit(tray_start), 0);
  EXPECT_EQ(world.hook({{"state", true}})["value"]["main_visible"], false);

  auto second = world.start({}, false);
  EXPECT_EQ(DesktopWorld::wait_exit(second), 0);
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
  // The event reaches the page after the log line, through the view's own
  // script run.
  json navigations;
  (void)eventually([&] {
    navigations = world.js("return window.VornaTest.navigations;");
    return !navigations.empty();
  });
  EXPECT_EQ(navigations, json::array({"capacity"}));

  const json rejected = world.js(
      "return await window.__VORNA_HOST__.invoke('Engine', {}).then(() => 'resolved', (e) => e);");
  EXPECT_EQ(rejected, "Command Engine not found");

  const json saved = world.js("return await window.VornaBridge.setSettings({close_to_tray: false});");
  EXPECT_EQ(saved["settings"]["close_to_tray"], false);
}

}  // namespace
}  // namespace vorna::testing
