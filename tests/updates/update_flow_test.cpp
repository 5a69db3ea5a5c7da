// The update commands end to end: curl against a local HTTPS server, the
// test's own signing key, a test installer that records its arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include "app/update_check.h"
#include "app/update_download.h"
#include "app/update_state.h"
#include "tests/support/fixture_tree.h"
#include "tests/updates/update_test_support.h"

namespace vorna::app {
namespace {

using testsupport::read_text;
using testsupport::write_text;

// The version the Updater is told is running; a published version must rank above it to count as
// available, so 0.2.0 does and 0.1.3-rc.1 does not.
constexpr const char* running = "0.1.3";

// What the program would do with the hooks, written down.
struct Recorder {
  std::mutex mu;
  std::string url;                  // guarded by mu
  std::vector<std::string> events;  // log lines, titles, install outcome and exit; guarded by mu
  // Fulfilled by the end_event_loop hook, so a test can wait on its future until the program would
  // have ended.
  std::promise<int> exit_code;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns the events since the previous take and leaves the list empty, so each assertion sees
  // only what the latest step produced.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// The temporary directory, HTTPS server and signing key are built once for the whole suite and
// shared by every test; each test gets its own cache and scratch directories, Recorder and
// Updater.
class UpdateFlow : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    server_ = new testsupport::HttpsServer(dir_->path());
    key_ = new testsupport::TestKey;
  }
  // The server goes before dir_, so its process is stopped while its directory still exists.
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    delete dir_;
  }

  // XDG_CACHE_HOME points at this test's cache_, so staged installers land where cache_updates
  // looks. Each hook holds its own shared_ptr to the Recorder, which keeps it alive as long as any
  // hook is.
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    rec_ = std::make_shared<Recorder>();
    UpdateHooks hooks;
    // The url is read under mu because set_url may change it while a check started on another
    // thread reads it.
    hooks.update_url = [r = rec_] {
      std::lock_guard lock(r->mu);
      return r->url;
    };
    hooks.log = [r = rec_](const std::string& line) { r->add("log " + line); };
    hooks.set_main_title = [r = rec_](const std::string& title) { r->add("title " + title); };
    hooks.end_event_loop = [r = rec_](int code) {
      r->add("exit " + std::to_string(code));
      r->exit_code.set_value(code);
    };
    // The Updater is given the public text of key_, the key publish signs with.
    updater_ = std::make_unique<Updater>(UpdateConfig{running, key_->public_text()}, std::move(hooks));
  }

  void set_url(std::string url) {
    std::lock_guard lock(rec_->mu);
    rec_->url = std::move(url);
  }

  // A test installer that writes its arguments, one a line, to `out_`.
  std::string installer_script(const std::string& marker) const {
    // The marker line makes each version's bytes, and so their SHA-256, differ. Writing to .tmp
    // and then renaming means out_ only appears once complete, which wait_for_path relies on.
    return "#!/bin/sh\n# " + marker + "\nprintf '%s\\n' \"$@\" > " + out_ + ".tmp\nmv " + out_ + ".tmp " + out_ + "\n";
  }

  // Publishes version `version`'s installer under /files/ and a manifest for
  // it as latest.json; the manifest's url uses `kind` ("files", "gated").
  void publish(const std::string& version, const std::string& kind = "files", const std::string& extra = "") {
    const std::string name = "vornafile-" + version + ".run";
    const std::string bytes = installer_script(version);
    server_->put(name, bytes);
    // The signature covers the installer bytes, with a trusted comment naming the version and the
    // file.
    nlohmann::json manifest = {{"version", version},
                               {"url", server_->url(kind, name)},
                               {"sha256", testsupport::sha256_hex(bytes)},
                               {"minisig", key_->sign(bytes, "timestamp:1765000000\tversion:" + version + "\tfile:" + name)},
                               {"notes", "release notes"}};
    std::string doc = manifest.dump();
    // doc.size() - 1 is the closing brace of the dumped object, so extra lands as a last member:
    // with "args": [] the document ends in , "args": []}.
    if (!extra.empty()) doc.insert(doc.size() - 1, ", " + extra);
    server_->put("latest.json", doc);
    // The Updater is pointed at the manifest only after both files are in place.
    set_url(server_->url("files", "latest.json"));
  }

  // Where a download stages an installer, inside the cache directory set in SetUp.
  [[nodiscard]] std::string cache_updates(const std::string& name) const {
    return cache_.path() + "/VornaFile/updates/" + name;
  }

  static testsupport::TempDir* dir_;
  static testsupport::HttpsServer* server_;
  static testsupport::TestKey* key_;
  testsupport::TempDir cache_;
  testsupport::TempDir scratch_;
  // Declared after scratch_, so scratch_ is already constructed when this initialiser reads its
  // path.
  const std::string out_ = scratch_.path() + "/installer-args";
  std::shared_ptr<Recorder> rec_;
  std::unique_ptr<Updater> updater_;
};

testsupport::TempDir* UpdateFlow::dir_ = nullptr;
testsupport::HttpsServer* UpdateFlow::server_ = nullptr;
testsupport::TestKey* UpdateFlow::key_ = nullptr;

TEST_F(UpdateFlow, CheckFindsANewerVersionAndMarksTheTitle) {
  publish("0.2.0");
  auto result = updater_->check();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["available"], true);
  EXPECT_EQ((*result)["current"], "0.1.3");
  EXPECT_EQ((*result)["version"], "0.2.0");
  EXPECT_EQ((*result)["notes"], "release notes");
  // checked_ms only has to be positive; its value depends on the clock.
  EXPECT_GT((*result)["checked_ms"].get<uint64_t>(), 0u);
  // Exactly the five members checked above, and no others.
  EXPECT_EQ(result->size(), 5u);
  EXPECT_EQ(rec_->take(), std::vector<std::string>{"title 보르나파일 · 업데이트 있음 v0.2.0"});
  UpdateView view = updater_->view();
  EXPECT_EQ(view.last, *result);
  // Nothing has been downloaded yet, so no installer is ready.
  EXPECT_FALSE(view.ready);
}

TEST_F(UpdateFlow, TheStartUpCheckLogsItsResultAndTitlesThroughTheConnectedShell) {
  publish("0.2.0");
  std::promise<std::string> titled;
  // Once a shell is connected, titles go to its callback rather than to the set_main_title hook,
  // which is why the Recorder below sees only the log line.
  updater_->connect_shell([&](const std::string& title) { titled.set_value(title); }, [](int) {});
  updater_->start_startup_check();
  auto title = titled.get_future();
  ASSERT_EQ(title.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(title.get(), "보르나파일 · 업데이트 있음 v0.2.0");
  std::vector<std::string> events;
  // The log comes from the background check and may follow the title, so poll for up to 3000 × 10
  // ms, about 30 seconds.
  for (int i = 0; i < 3000 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = rec_->take();
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "log 업데이트 확인: " + updater_->view().last.dump());

  // A non-https address: the start-up check logs it as a failure, whereas check() returns it
  // without logging, as the failed-check test shows.
  set_url("http://127.0.0.1/latest.json");
  updater_->start_startup_check();
  events.clear();
  for (int i = 0; i < 3000 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    events = rec_->take();
  }
  EXPECT_EQ(events, std::vector<std::string>{"log 업데이트 확인 실패: 업데이트 주소가 없어 비활성입니다"});
}

// A ~/.curlrc of the user that would send the request elsewhere is not read.
TEST_F(UpdateFlow, TheUsersCurlConfigurationIsIgnored) {
  testsupport::TempDir home;
  // A .curlrc that would route through a proxy on port 9 and turn off certificate checks; had curl
  // read it, the check would fail.
  write_text(home.path() + "/.curlrc", "proxy = \"http://127.0.0.1:9\"\ninsecure\n");
  ::setenv("CURL_HOME", home.path().c_str(), 1);
  publish("0.2.0");
  auto result = updater_->check();
  ::unsetenv("CURL_HOME");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["version"], "0.2.0");
}

TEST_F(UpdateFlow, CheckFindsNothingNewer) {
  // Equal, a pre-release of the running version, and a lower one: none counts as newer.
  for (const char* version : {"0.1.3", "0.1.3-rc.1", "0.1.2"}) {
    SCOPED_TRACE(version);
    // Each round first makes 0.2.0 pending, so the download refusal below shows that the not-newer
    // check cleared it.
    publish("0.2.0");
    ASSERT_TRUE(updater_->check().has_value());
    publish(version);
    auto result = updater_->check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["available"], false);
    // The title returns to the plain one once nothing newer is known.
    EXPECT_EQ(rec_->take().back(), "title 보르나파일");
    // The newer manifest of the first check is forgotten.
    EXPECT_EQ(updater_->download(), std::unexpected(std::string("먼저 업데이트를 확인하세요")));
  }
}

TEST_F(UpdateFlow, AFailedCheckIsRecordedButKeepsThePendingManifestAndTheTitle) {
  publish("0.2.0");
  ASSERT_TRUE(updater_->check().has_value());
  rec_->take();
  // About 1 MB of notes, too large for a check to accept; bad.json is valid JSON whose version has
  // a leading v.
  server_->put("big.json", "{\"version\": \"9.0.0\", \"notes\": \"" + std::string(1'000'000, 'x') + "\"}");
  server_->put("bad.json", "{\"version\": \"v9.0.0\"}");
  struct Row {
    std::string url;
    std::string message;  // exact, or a prefix
    bool prefix;
  };
  // A redirect to http is refused by curl itself, and a 404 shows as curl exit 22; the text after
  // these may vary, hence the prefix rows.
  const Row rows[] = {
      // Sent without a length, so curl's own --max-filesize never fires.
      {server_->url("nolength", "big.json"), "내려받기 실패: curl: (63) Maximum file size exceeded", false},
      {server_->url("files", "big.json"), "내려받기 실패: curl: (63) Maximum file size exceeded", false},
      {server_->url("redirect", "latest.json"), "내려받기 실패: curl: (1) Protocol \"http\" not supported", true},
      {server_->url("files", "missing.json"), "내려받기 실패: curl: (22) ", true},
      {server_->url("files", "bad.json"), "매니페스트 version이 semver가 아닙니다: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    set_url(row.url);
    auto result = updater_->check();
    ASSERT_FALSE(result.has_value());
    const std::string& text = result.error();
    if (row.prefix) {
      EXPECT_TRUE(text.starts_with(row.message)) << text;
    } else {
      EXPECT_EQ(text, row.message);
    }
    // Every failed check logs exactly one line carrying the error text.
    EXPECT_EQ(rec_->take(), std::vector<std::string>{"log 업데이트 확인할 수 없음: " + text});
    nlohmann::json last = updater_->view().last;
    EXPECT_EQ(last["unavailable"], true);
    EXPECT_EQ(last["reason"], text);
    EXPECT_EQ(last["current"], "0.1.3");
    // last now describes the failure instead of the earlier success, while pending below still
    // holds the 0.2.0 manifest.
    EXPECT_EQ(last.size(), 4u);
    // state() is read under update_mu; the guard is released at the end of each round.
    std::lock_guard lock(updater_->update_mu());
    ASSERT_TRUE(updater_->state().pending.has_value());
    EXPECT_EQ(updater_->state().pending->version, "0.2.0");
  }

  // Not an https address: refused, and neither logged nor recorded.
  nlohmann::json last = updater_->view().last;
  set_url("http://127.0.0.1/latest.json");
  // Unlike the failures above, a non-https address leaves last untouched and logs nothing.
  EXPECT_EQ(updater_->check(), std::unexpected(std::string("업데이트 주소가 없어 비활성입니다")));
  EXPECT_TRUE(rec_->take().empty());
  EXPECT_EQ(updater_->view().last, last);
}

TEST_F(UpdateFlow, InstallStartsTheVerifiedBytesAndThenEndsTheProgram) {
  publish("0.2.0");
  ASSERT_TRUE(updater_->check().has_value());
  // Download fetches, verifies and stages the installer under the cache directory.
  auto downloaded = updater_->download();
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error();
  const std::string path = cache_updates("vornafile-0.2.0.run");
  EXPECT_EQ(*downloaded, (nlohmann::json{{"path", path}, {"ready", true}, {"version", "0.2.0"}}));
  EXPECT_EQ(read_text(path), installer_script("0.2.0"));
  EXPECT_TRUE(updater_->view().ready);

  // Whatever happens to the file on disk now, the verified bytes run.
  write_text(path, "#!/bin/sh\necho tampered > " + out_ + "\n");
  updater_->install([r = rec_](std::optional<std::string> failure) { r->add(failure ? "failed " + *failure : "installed"); });
  // Install reports through the callback, then ends the program through end_event_loop with code
  // 0.
  auto exit_code = rec_->exit_code.get_future();
  ASSERT_EQ(exit_code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
  // The installer is a separate process, so its output may appear after the exit.
  ASSERT_TRUE(testsupport::wait_for_path(out_));
  // The manifest names no args, so the installer gets /S and /R, one per line.
  EXPECT_EQ(read_text(out_), "/S\n/R\n");
  // In order: the title from the check, the verification log from download, then install's own
  // log, its outcome and the exit.
  EXPECT_EQ(rec_->take(), (std::vector<std::string>{
                              "title 보르나파일 · 업데이트 있음 v0.2.0",
                              "log 업데이트 검증 · 잠금 완료: v0.2.0 · " + path,
                              "log 인스톨러 실행 후 종료: " + path,
                              "installed",
                              "exit 0",
                          }));
}

TEST_F(UpdateFlow, InstallerWithEmptyArgumentsGetsNone) {
  // The manifest carries an explicit empty args list, which must reach the installer as no
  // arguments rather than as the defaults.
  publish("0.2.0", "files", "\"args\": []");
  ASSERT_TRUE(updater_->check().has_value());
  ASSERT_TRUE(updater_->download().has_value());
  updater_->install([](std::optional<std::string> failure) { EXPECT_FALSE(failure.has_value()); });
  ASSERT_EQ(rec_->exit_code.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(testsupport::wait_for_path(out_));
  EXPECT_EQ(read_text(out_), "\n");  // printf with no arguments prints its format once
}

TEST_F(UpdateFlow, DownloadFailuresLeaveNothingStaged) {
  const std::string good = installer_script("0.2.0");
  struct Row {
    const char* name;
    std::string served;    // the installer's bytes on the server
    std::string url_name;  // the name in the manifest's url
    std::string message;
  };
  // The first row serves bytes that differ from the hashed ones, so the message shows the received
  // hash; the other two fail on the url's file name, where a query that ends in .run does not make
  // the name count.
  const Row rows[] = {
      {"tampered installer", good + "echo extra\n", "vornafile-0.2.0.run",
       "SHA-256이 다릅니다(받은 파일 " + testsupport::sha256_hex(good + "echo extra\n") + ")"},
      {"not a .run name", good, "vornafile-0.2.0.RUN", "url의 파일 이름이 .run이 아닙니다"},
      {"query after the name", good, "vornafile-0.2.0.run?x=1.run", "url의 파일 이름이 .run이 아닙니다"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_->put("vornafile-0.2.0.run", row.served);
    // No notes or args here; the check passes and each row fails only at download.
    nlohmann::json manifest = {{"version", "0.2.0"},
                               {"url", server_->url("files", row.url_name)},
                               {"sha256", testsupport::sha256_hex(good)},
                               {"minisig", key_->sign(good, "version:0.2.0")}};
    server_->put("latest.json", manifest.dump());
    set_url(server_->url("files", "latest.json"));
    ASSERT_TRUE(updater_->check().has_value());
    rec_->take();
    EXPECT_EQ(updater_->download(), std::unexpected(row.message));
    EXPECT_EQ(rec_->take(), std::vector<std::string>{"log 업데이트 내려받기 · 검증 실패: " + row.message});
    EXPECT_FALSE(updater_->view().ready);
    // A failed download must not leave a file at the staging path.
    EXPECT_NE(::access(cache_updates("vornafile-0.2.0.run").c_str(), F_OK), 0) << "an unverified installer stayed";
  }
}

// A download that finishes after the address changed, or after a newer
// check replaced the manifest it started from, stages nothing.
TEST_F(UpdateFlow, ADownloadOvertakenByANewerStateIsDiscarded) {
  struct Row {
    const char* name;
    std::function<void(UpdateFlow&)> meanwhile;
  };
  const Row rows[] = {
      {"address changed", [](UpdateFlow& t) { t.updater_->reset(); }},
      {"newer check",
       [](UpdateFlow& t) {
         t.publish("0.3.0");
         ASSERT_TRUE(t.updater_->check().has_value());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The gated route creates .requested when the request arrives and waits for .release; both are
    // removed first so this round does not see the previous round's files.
    const std::string gate = server_->www() + "/vornafile-0.2.0.run";
    ::unlink((gate + ".requested").c_str());
    ::unlink((gate + ".release").c_str());
    publish("0.2.0", "gated");
    ASSERT_TRUE(updater_->check().has_value());
    // Download runs on another thread so the test can change state while the server holds it at
    // the gate.
    auto download = std::async(std::launch::async, [this] { return updater_->download(); });
    // Once .requested exists the download is in flight.
    ASSERT_TRUE(testsupport::wait_for_path(gate + ".requested"));
    row.meanwhile(*this);
    write_text(gate + ".release", "");
    // The finished download finds that the state it started from is gone and refuses as if no
    // check had run.
    EXPECT_EQ(download.get(), std::unexpected(std::string("먼저 업데이트를 확인하세요")));
    EXPECT_FALSE(updater_->view().ready);
    // Nothing was staged, so install refuses too.
    updater_->install([](std::optional<std::string> failure) { EXPECT_EQ(failure, "검증된 인스톨러가 없습니다"); });
  }
}

TEST_F(UpdateFlow, InstallNeedsAStagedInstallerThatNoCheckHasReleased) {
  std::optional<std::string> outcome = "not called";
  updater_->install([&](std::optional<std::string> failure) { outcome = failure; });
  EXPECT_EQ(outcome, "검증된 인스톨러가 없습니다");  // answered at once, on the caller's thread

  publish("0.2.0");
  ASSERT_TRUE(updater_->check().has_value());
  ASSERT_TRUE(updater_->download().has_value());
  ASSERT_TRUE(updater_->view().ready);
  // A new check, even of the same version, releases the staged installer.
  ASSERT_TRUE(updater_->check().has_value());
  EXPECT_FALSE(updater_->view().ready);
  outcome = "not called";
  updater_->install([&](std::optional<std::string> failure) { outcome = failure; });
  EXPECT_EQ(outcome, "검증된 인스톨러가 없습니다");
  // The installer never ran, so out_ was never written.
  EXPECT_NE(::access(out_.c_str(), F_OK), 0);
}

TEST_F(UpdateFlow, APackagedProgramNamesTheAptCommandAndRunsNoInstaller) {
  UpdateHooks hooks;
  hooks.update_url = [r = rec_] {
    std::lock_guard lock(r->mu);
    return r->url;
  };
  hooks.log = [r = rec_](const std::string& line) { r->add("log " + line); };
  hooks.set_main_title = [r = rec_](const std::string& title) { r->add("title " + title); };
  hooks.end_event_loop = [r = rec_](int code) { r->add("exit " + std::to_string(code)); };
  // The third and fourth config fields give curl's path and a package name; the package name ends
  // up in the apt command.
  Updater packaged(UpdateConfig{running, key_->public_text(), "/usr/bin/curl", "vornafile"}, std::move(hooks));
  const std::string apt = "sudo apt update && sudo apt install --only-upgrade vornafile";

  publish("0.2.0");
  auto result = packaged.check();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["available"], true);
  EXPECT_EQ((*result)["version"], "0.2.0");
  EXPECT_EQ((*result)["apt_command"], apt);
  EXPECT_EQ(rec_->take(), std::vector<std::string>{"title 보르나파일 · 업데이트 있음 v0.2.0"});

  const std::string refused = "패키지로 설치된 프로그램은 apt로 업데이트합니다: " + apt;
  // Download and install are both refused with the same apt text, and nothing is staged or run.
  EXPECT_EQ(packaged.download(), std::unexpected(refused));
  EXPECT_FALSE(packaged.view().ready);
  EXPECT_NE(::access(cache_updates("vornafile-0.2.0.run").c_str(), F_OK), 0);
  std::optional<std::string> outcome = "not called";
  packaged.install([&](std::optional<std::string> failure) { outcome = failure; });
  EXPECT_EQ(outcome, refused);
  EXPECT_NE(::access(out_.c_str(), F_OK), 0);

  // Nothing newer: no command to run.
  publish("0.1.3");
  result = packaged.check();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(result->contains("apt_command"));
}

// Whether dpkg installed the program (tens of ms against a large package
// database) is asked by the first update step that needs it, once, never
// by building the update state on the way to the first window.
TEST_F(UpdateFlow, WhetherAPackageOwnsTheProgramIsAskedOnceAndOnlyByAnUpdateStep) {
  // Both answers are tried, so the count holds whether or not the package owns the program.
  for (const bool owned : {true, false}) {
    SCOPED_TRACE(owned);
    auto asked = std::make_shared<std::atomic<int>>(0);
    UpdateHooks hooks;
    hooks.update_url = [r = rec_] {
      std::lock_guard lock(r->mu);
      return r->url;
    };
    hooks.log = [](const std::string&) {};
    hooks.set_main_title = [](const std::string&) {};
    hooks.end_event_loop = [](int) {};
    UpdateConfig config{running, key_->public_text(), "/usr/bin/curl", "vornafile"};
    // Counts every call to the ownership question.
    config.package_owns_program = [asked, owned] {
      ++*asked;
      return owned;
    };
    Updater updater(std::move(config), std::move(hooks));
    (void)updater.view();
    EXPECT_EQ(asked->load(), 0);

    publish("0.2.0");
    auto result = updater.check();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->contains("apt_command"), owned);
    // The check asks once.
    EXPECT_EQ(asked->load(), 1);
    auto downloaded = updater.download();
    // Download refuses with the package text exactly when owned, and reuses the answer from the
    // check without asking again.
    EXPECT_EQ(!downloaded && downloaded.error().starts_with("패키지로 설치된 프로그램은"), owned);
    EXPECT_EQ(asked->load(), 1);
  }
}

}  // namespace
}  // namespace vorna::app
