// vorna-service end to end: requests, changes, volumes that come and go,
// client isolation and the command line, through the real program
// (tests/e2e/live_service.h).
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/path.h"
#include "base/version.h"
#include "engine/key_feed.h"
#include "engine/normalize.h"
#include "platform/captured_run.h"
#include "platform/fd.h"
#include "transport/frame_io.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/service_child.h"
#include "tests/e2e/live_service.h"

namespace {

using namespace vorna::e2e;

TEST_F(ServiceE2E, AnswersEveryRequestKindAndFollowsChanges) {
  write_file(root("a") + "before_start.txt");
  start_server(mount_point("a"));

  for (const char* kind : {"status", "generation", "search", "size", "duplicates"}) {
    SCOPED_TRACE(kind);
    json req = {{"id", 7}, {"type", kind}};
    if (std::string_view(kind) == "search") req["query"] = "before";
    const json r = ask(req);
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_EQ(r.value("id", 0), 7);
  }
  EXPECT_TRUE(has("before_start.txt")(search_names("before_start")));
  // Watched once the first collection's changes are read: waited for.
  EXPECT_TRUE(volume_until(root("a"), [](const json& v) { return v["state"] == "ready" && v["sync"] == "watching"; },
                           stall_guard))
      << volume(root("a")).dump();
  const json status = ask({{"id", 3}, {"type", "status"}});
  EXPECT_EQ(status["selection"], json::array({mount_point("a")}));

  auto deadline = change_deadline_of(root("a"));
  write_file(root("a") + "created_e2e.txt");
  EXPECT_TRUE(search_until("created_e2e", has("created_e2e.txt"), deadline));
  deadline = change_deadline_of(root("a"));
  std::filesystem::rename(root("a") + "created_e2e.txt", root("a") + "renamed_e2e.txt");
  EXPECT_TRUE(search_until("e2e.txt", [](const std::vector<std::string>& n) {
    return has("renamed_e2e.txt")(n) && lacks("created_e2e.txt")(n);
  }, deadline));
  deadline = change_deadline_of(root("a"));
  std::filesystem::remove(root("a") + "renamed_e2e.txt");
  EXPECT_TRUE(search_until("renamed_e2e", lacks("renamed_e2e.txt"), deadline));
}

// A write through one name of a hard-linked file changes every name of it,
// though the kernel reports only the name written; here that name is gone
// again before the change is applied.
TEST_F(ServiceE2E, AWriteThroughOneNameOfAHardLinkShowsInTheOthers) {
  const std::string one = root("a") + "one/linked_one", two = root("a") + "two/linked_two";
  ASSERT_TRUE(std::filesystem::create_directory(root("a") + "one"));
  ASSERT_TRUE(std::filesystem::create_directory(root("a") + "two"));
  std::ofstream(one) << "abc";
  ASSERT_EQ(::link(one.c_str(), two.c_str()), 0);
  start_server(mount_point("a"));

  auto size_of = [&](const std::string& name) {
    const json r = ask({{"id", 5}, {"type", "search"}, {"query", name}});
    for (const json& row : r.value("rows", json::array())) {
      if (row.value("name", "") == name && row["size"].is_number()) return row["size"].get<int64_t>();
    }
    return int64_t{-1};
  };
  ASSERT_EQ(size_of("linked_one"), 3);
  ASSERT_EQ(size_of("linked_two"), 3);

  const auto deadline = change_deadline_of(root("a"));
  std::ofstream(two, std::ios::app) << "defgh";
  ASSERT_TRUE(std::filesystem::remove(two));
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!(size_of("linked_two") == -1 && size_of("linked_one") == 8) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(size_of("linked_two"), -1);
  EXPECT_EQ(size_of("linked_one"), 8) << volume(root("a")).dump();
}

// Names that are not UTF-8 on a real ext4 volume, collected at start and
// seen by the watcher later: every row carries the real path, and it names
// the file on disk.
TEST_F(ServiceE2E, RowsOfNamesThatAreNotUtf8CarryTheirRealBytes) {
  const std::string cp949 = root("a") + "lossy_e2e_\xC7\xD1\xB1\xDB.txt";  // CP949 한글
  write_file(cp949);
  start_server(mount_point("a"));
  const std::string lone = root("a") + "lossy_e2e_new_\xFF";
  const auto deadline = change_deadline_of(root("a"));
  write_file(lone);
  json rows;
  const auto end = std::chrono::steady_clock::now() + deadline;
  do {
    rows = ask({{"id", 4}, {"type", "search"}, {"query", "lossy_e2e"}}).value("rows", json::array());
    if (rows.size() == 2) break;
    std::this_thread::sleep_for(25ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  std::set<std::string> real;
  for (const json& row : rows) {
    SCOPED_TRACE(row.dump());
    ASSERT_TRUE(row.contains("path_bytes"));
    const auto path = vorna::percent_decode_path(row["path_bytes"].get<std::string>());
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(std::filesystem::exists(*path));
    real.insert(*path);
  }
  EXPECT_EQ(real, (std::set<std::string>{cp949, lone}));
}

// The client that docs/protocol.md shows, run as written against the real
// server: as the server's user it lists the volume and finds names, a name
// that is not UTF-8 with its real bytes; as root it is refused unanswered.
TEST_F(ServiceE2E, TheDocumentedClientRunsAsWritten) {
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string client = slurp(VORNA_SOURCE_DIR "/docs/client.py");
  ASSERT_FALSE(client.empty());
  EXPECT_NE(slurp(VORNA_SOURCE_DIR "/docs/protocol.md").find("```python\n" + client + "```\n"), std::string::npos)
      << "docs/protocol.md shows another client than docs/client.py";
  ASSERT_TRUE(std::filesystem::create_directory(root("a") + "docs"));
  write_file(root("a") + "docs/report.txt");
  std::ofstream(root("a") + "docs/\xC7\xD1.txt") << "xy";
  start_server(mount_point("a"));
  const std::string script = run_dir_ + "/client.py";
  std::ofstream(script) << client;
  ::chmod(script.c_str(), 0644);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run_dir_, "VORNA_PIPE_SUFFIX=e2e", "PATH=/usr/bin:/bin"};
  const std::vector<std::string> run = {"-c", "exec python3 " + script + " txt 1>&2"};

  ServiceChild as_owner("/bin/sh", run, server_uid, env);
  EXPECT_EQ(as_owner.wait_exit(), 0) << as_owner.log();
  const std::string out = as_owner.log();
  EXPECT_TRUE(out.starts_with(root("a") + " ready ")) << out;
  EXPECT_NE(out.find("\n2 found\n1 " + root("a") + "docs/report.txt\n2 " + root("a") +
                     "docs/\xEF\xBF\xBD\xEF\xBF\xBD.txt " + root("a") + "docs/%C7%D1.txt\n"),
            std::string::npos)
      << out;

  // Its output or its error output closed (`>&-`, `2>&-`) or a pipe whose
  // reader has gone (`client.py txt | head` once head has its lines): it
  // ends with the code the document gives, without a word.
  const std::string harness =
      "import os, sys\n"
      "script, out, err, *args = sys.argv[1:]\n"
      "def place(mode, fd):\n"
      "    if mode == 'closed':\n"
      "        os.close(fd)\n"
      "    elif mode == 'gone':\n"
      "        r, w = os.pipe()\n"
      "        os.close(r)\n"
      "        os.dup2(w, fd)\n"
      "        os.close(w)\n"
      "pid = os.fork()\n"
      "if pid == 0:\n"
      "    place(out, 1)\n"
      "    place(err, 2)\n"
      "    os.execv(sys.executable, [sys.executable, script] + args)\n"
      "sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n";
  const struct {
    const char* name;
    uid_t uid;
    const char* out;  // keep, closed or gone
    const char* err;
    std::vector<std::string> args;
    int code;
  } quiet[] = {
      {"answered, output to a pipe whose reader has gone", server_uid, "gone", "keep", {"txt"}, 0},
      {"answered, output closed", server_uid, "closed", "keep", {"txt"}, 0},
      {"usage, error output closed", server_uid, "keep", "closed", {}, 2},
      {"usage, error output to a pipe whose reader has gone", server_uid, "keep", "gone", {}, 2},
      {"refused unanswered, error output closed", 0, "keep", "closed", {"txt"}, 3},
      {"refused unanswered, error output to a pipe whose reader has gone", 0, "keep", "gone", {"txt"}, 3},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-c", harness, script, c.out, c.err};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ServiceChild child("/usr/bin/python3", args, c.uid, env);
    EXPECT_EQ(child.wait_exit(), c.code) << child.log();
    EXPECT_EQ(child.log(), "");
  }

  ServiceChild as_root("/bin/sh", run, 0, env);
  EXPECT_EQ(as_root.wait_exit(), 3);
  const std::string refused = as_root.log();
  EXPECT_NE(refused.find("client.py: the server at " + socket_ + " closed the connection ("), std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("Traceback"), std::string::npos) << refused;
}

// The documented client's failures, each one line that names the socket and
// what to do, with the exit code the document gives.
TEST(DocumentedClient, FailuresNameTheSocketAndWhatToDo) {
  const vorna::testsupport::TempDir dir;
  const std::string socket = dir.path() + "/vornafile-engine-doc.sock";
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path(), "VORNA_PIPE_SUFFIX=doc", "PATH=/usr/bin:/bin"};
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("python3");
    argv.push_back(VORNA_SOURCE_DIR "/docs/client.py");
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    auto done = vorna::platform::run_captured("/usr/bin/env", std::vector<std::string>(argv.begin() + 1, argv.end()),
                                       {.memory = &out}, 1 << 20);
    EXPECT_TRUE(done);
    return done ? std::pair{done->exit_code, done->err} : std::pair{-1, std::string()};
  };
  const auto [usage_code, usage] = run({});
  EXPECT_EQ(usage_code, 2);
  EXPECT_TRUE(usage.starts_with("client.py: usage: client.py QUERY")) << usage;

  const auto [none_code, none] = run({"txt"});
  EXPECT_EQ(none_code, 3);
  EXPECT_TRUE(none.starts_with("client.py: no server at " + socket + ": start one (scripts/run.sh)")) << none;

  // A server killed outright leaves its socket behind.
  Fd left(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(left.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  left = Fd();
  const auto [stale_code, stale] = run({"txt"});
  EXPECT_EQ(stale_code, 3);
  EXPECT_TRUE(stale.starts_with("client.py: no server answers at " + socket + " (")) << stale;
  for (const std::string& text : std::vector<std::string>{usage, none, stale}) {
    EXPECT_EQ(text.find("Traceback"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

// The names of a volume are normalised while its walk goes on; a search
// asked as soon as the volume is ready finds every name by its normalised
// form and lists them in name order.
// --volumes items that select nothing, a path that does not exist and a
// folder that is not a mount point, are named on the log (standard error)
// with the command that lists the mount points; the volume named rightly is
// indexed beside them.
TEST_F(ServiceE2E, VolumesThatSelectNothingAreNamedOnTheLog) {
  ASSERT_TRUE(std::filesystem::create_directory(root("a") + "docs"));
  const std::string missing = tmp_.path() + "/hmoe";
  start_server(mount_point("a") + "," + missing + "," + root("a") + "docs");
  const std::string log = server_->log();
  EXPECT_NE(log.find("--volumes " + missing + ": 없는 경로입니다 · 마운트 지점 목록: findmnt -rno TARGET\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("--volumes " + root("a") + "docs: 마운트 지점이 아니어서 아무것도 고르지 않습니다 · "
                     "마운트 지점 목록: findmnt -rno TARGET\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("--volumes " + mount_point("a") + ":"), std::string::npos) << log;
  EXPECT_EQ(volume(root("a")).value("state", ""), "ready");
}

// Relative --volumes items name places below the folder the server was
// started in: the mount point is indexed, and the items that select nothing
// are named as those places, each with its own reason.
TEST_F(ServiceE2E, RelativeVolumesAreTakenFromTheFolderTheServerStartedIn) {
  ASSERT_TRUE(std::filesystem::create_directory(root("a") + "docs"));
  ASSERT_EQ(mount_point("a"), tmp_.path() + "/a");
  server_ = std::make_unique<ServiceChild>(
      "/bin/sh",
      std::vector<std::string>{"-c", "cd \"$0\" && exec \"$@\"", tmp_.path(), VORNA_SERVICE_BIN, "--console",
                               "--pipe-suffix", "e2e", "--volumes", "a,hmoe,./a/docs/"},
      server_uid, server_env());
  ASSERT_TRUE(server_->wait_log("시작 수집 완료", startup_deadline)) << server_->log();
  client_ = connect_as(socket_, server_uid);
  ASSERT_TRUE(client_.valid());
  const std::string log = server_->log();
  EXPECT_NE(log.find("--volumes " + tmp_.path() + "/hmoe: 없는 경로입니다 · "), std::string::npos) << log;
  EXPECT_NE(log.find("--volumes " + root("a") + "docs/: 마운트 지점이 아니어서 아무것도 고르지 않습니다 · "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("--volumes a"), std::string::npos) << log;
  EXPECT_EQ(volume(root("a")).value("state", ""), "ready");
}

TEST_F(ServiceE2E, ASearchAtReadyFindsEveryNameInNameOrder) {
  const char* const stems[] = {"Keyed", "keyed", "K\u00c9YED", "ke\u0301yed", "STRASSE", "stra\u00dfe",
                               "\ud55c\uae00", "\u03a3\u03b1\u03c2"};
  // Long names: the walk hands the key feed well over two chunks of
  // names, so keys prepared on its thread and at its finish both show.
  static_assert(24 * 30 * 200 > 2 * vorna::engine::KeyFeed::chunk_bytes);
  const std::string tail(200, 'p');
  std::vector<std::string> made;
  for (int f = 0; f < 24; ++f) {
    const std::string folder = "dir_" + std::to_string(f);
    ASSERT_TRUE(std::filesystem::create_directory(root("a") + folder));
    made.push_back(folder);
    for (int i = 0; i < 30; ++i) {
      const std::string name =
          std::string(stems[(f + i) % std::size(stems)]) + "_" + std::to_string(f * 30 + i) + tail;
      write_file(root("a") + folder + "/" + name);
      made.push_back(name);
    }
  }
  start_server(mount_point("a"));
  const json r = ask({{"id", 9}, {"type", "search"}, {"query", ""}, {"sort", "name"}, {"limit", 5000}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  std::vector<std::string> names;
  for (const json& row : r["rows"]) names.push_back(row["name"]);
  std::vector<std::string> wanted = made;
  wanted.push_back("lost+found");
  std::vector<std::string> got = names;
  std::sort(wanted.begin(), wanted.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, wanted);
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_LE(vorna::engine::normalized(names[i - 1]), vorna::engine::normalized(names[i]))
        << names[i - 1] << " before " << names[i];
  }
  // Each stem is found in every way of writing it.
  const size_t per_stem = 24 * 30 / std::size(stems);
  const std::pair<const char*, size_t> found[] = {
      {"keyed", 2 * per_stem}, {"K\u00e9yed", 2 * per_stem}, {"strasse", 2 * per_stem},
      {"\u03c3\u03b1\u03c3", per_stem}};
  for (const auto& [query, count] : found) {
    SCOPED_TRACE(query);
    const json q = ask({{"id", 10}, {"type", "search"}, {"query", query}, {"limit", 5000}});
    EXPECT_EQ(q.value("rows", json::array()).size(), count) << q.dump().substr(0, 400);
  }
}

TEST_F(ServiceE2E, VolumesComeGoOfflineAndComeBack) {
  start_server(mount_point("a") + "," + mount_point("b"));
  ASSERT_TRUE(volume(root("b")).is_null());

  ASSERT_TRUE(mount_image("b"));
  write_file(root("b") + "on_b.txt");
  EXPECT_TRUE(server_->wait_log("새 볼륨 " + root("b") + ": 색인 시작", stall_guard)) << server_->log();
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "watching"; }, stall_guard));
  EXPECT_TRUE(search_until("on_b", has("on_b.txt"), change_deadline_of(root("b"))));

  // The server holds nothing open on the volume: a plain unmount succeeds.
  EXPECT_EQ(unmount("b"), 0);
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "offline"; }, stall_guard))
      << volume(root("b")).dump();
  EXPECT_TRUE(has("on_b.txt")(search_names("on_b")));  // offline entries stay searchable

  ASSERT_TRUE(mount_image("b"));
  EXPECT_TRUE(server_->wait_log(root("b") + " 다시 연결됨", stall_guard)) << server_->log();
  EXPECT_TRUE(volume_until(root("b"), [](const json& v) { return v["sync"] == "watching"; }, stall_guard));
  const auto deadline = change_deadline_of(root("b"));
  write_file(root("b") + "after_return.txt");
  EXPECT_TRUE(search_until("after_return", has("after_return.txt"), deadline))
      << volume(root("b")).dump() << "\n" << server_->log();
  const json status = ask({{"id", 4}, {"type", "status"}});
  int entries_of_b = 0;
  for (const json& v : status["volumes"]) entries_of_b += v["mount"] == root("b") ? 1 : 0;
  EXPECT_EQ(entries_of_b, 1);  // re-attached, not added again
  EXPECT_EQ(unmount("b"), 0);
}

// Folders that appear after the first collection, or become readable
// after it, are watched: changes made inside them later, after the quiet
// period, are indexed too.
TEST_F(ServiceE2E, FoldersThatAppearOrOpenUpLaterAreWatched) {
  const std::string a = root("a");
  std::filesystem::create_directory(a + "locked");
  write_file(a + "locked/old");
  ASSERT_EQ(::chmod((a + "locked").c_str(), 0), 0);
  std::filesystem::create_directory(a + "outside");  // its tree is moved later
  std::filesystem::create_directories(a + "outside/tree/deep");
  start_server(mount_point("a"));
  const int denied = volume(a).value("denied_dirs", -1);  // lost+found too
  EXPECT_GE(denied, 1) << volume(a).dump();
  std::filesystem::rename(a + "outside/tree", a + "moved_in");

  std::filesystem::create_directory(a + "made");
  std::filesystem::create_directories(a + "p1/p2/p3");
  // Another user's folder (this test runs as root).
  std::filesystem::create_directory(a + "rootmade");
  ASSERT_EQ(::chmod((a + "locked").c_str(), 0755), 0);
  EXPECT_TRUE(search_until("p3", has("p3"), change_deadline_of(a))) << server_->log();
  EXPECT_TRUE(search_until("old", has("old"), change_deadline_of(a))) << volume(a).dump();
  // The folders are indexed; wait past the quiet period so that nothing
  // made now is found by listing a new folder.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms));

  const std::vector<std::string> later = {"made/f_made", "p1/p2/p3/f_chain", "p1/f_chain_top",
                                          "rootmade/f_root", "locked/f_locked", "moved_in/deep/f_moved"};
  for (const std::string& p : later) write_file(a + p);
  for (const std::string& p : later) {
    SCOPED_TRACE(p);
    const std::string name = p.substr(p.rfind('/') + 1);
    EXPECT_TRUE(search_until(name, has(name), change_deadline_of(a) + 2s)) << volume(a).dump();
  }
  EXPECT_EQ(volume(a).value("denied_dirs", -1), denied - 1) << volume(a).dump();
}

// Every change far down a chain of the longest names names a path of
// 25 KiB; a thousand of them are more than the server keeps as paths, and
// they still reach the answers, without collecting the volume again.
TEST_F(ServiceE2E, ChangesFarDownAChainOfLongNamesReachTheAnswers) {
  const std::string a = root("a");
  const std::string name(255, 'c');
  std::filesystem::create_directory(a + "chain");
  Fd deep(::open((a + "chain").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 100 && deep.valid(); ++i) {  // longer than a path may be: by descriptors
    ASSERT_EQ(::mkdirat(deep.get(), name.c_str(), 0755), 0);
    deep = Fd(::openat(deep.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(deep.valid());
  start_server(mount_point("a"));
  const uint64_t rescans = volume(a).value("rescans", uint64_t{0});
  const auto total = [&](const std::string& query) {
    return ask({{"id", 3}, {"type", "search"}, {"query", query}, {"limit", 1}}).value("total", uint64_t{0});
  };
  const auto total_until = [&](const std::string& query, uint64_t want) {
    const auto end = std::chrono::steady_clock::now() + change_deadline_of(a) + 5s;
    while (total(query) != want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(25ms);
    return total(query);
  };

  for (int i = 0; i < 1000; ++i) {
    Fd f(::openat(deep.get(), ("farfile" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(f.valid());
  }
  EXPECT_EQ(total_until("farfile", 1000), 1000u) << volume(a).dump();
  for (int i = 0; i < 1000; i += 2) ASSERT_EQ(::unlinkat(deep.get(), ("farfile" + std::to_string(i)).c_str(), 0), 0);
  EXPECT_EQ(total_until("farfile", 500), 500u) << volume(a).dump();
  EXPECT_EQ(volume(a).value("rescans", uint64_t{0}), rescans) << volume(a).dump();
}

// The root has no parent whose watch reports a change of its mode: closed,
// the volume shows nothing; opened again, everything comes back, what was
// made while it was closed too, with no other change to set it off.
TEST_F(ServiceE2E, AVolumeRootClosedAndOpenedAgainIsListedAgain) {
  const std::string a = root("a");
  std::filesystem::create_directory(a + "kept");
  write_file(a + "kept/before");
  start_server(mount_point("a"));
  ASSERT_TRUE(search_until("before", has("before"), change_deadline_of(a)));

  ASSERT_EQ(::chmod(a.c_str(), 0), 0);
  write_file(a + "kept/while_closed");
  EXPECT_TRUE(search_until("before", lacks("before"), change_deadline_of(a))) << volume(a).dump();
  EXPECT_TRUE(volume_until(
      a, [](const json& v) { return v.value("entries", uint64_t{1}) == 0 && v.value("pending_events", 1) == 0; },
      change_deadline_of(a)))
      << volume(a).dump();

  ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
  EXPECT_TRUE(search_until("while_closed", has("while_closed"), change_deadline_of(a))) << volume(a).dump();
  EXPECT_TRUE(search_until("before", has("before"), change_deadline_of(a)));
}

// File systems mounted inside a volume, or over its root, while the server
// runs: the index shows what a first collection would see now, and folders
// that an unmount uncovers are watched from then on.
TEST_F(ServiceE2E, MountsInsideAVolumeAndOverItsRootAreFollowed) {
  const std::string a = root("a");
  Mounts mounts;
  make_held_and_cov(a, mounts);
  if (HasFatalFailure()) return;
  start_server(mount_point("a"));
  EXPECT_TRUE(lacks("x_held")(search_names("x_held")));
  EXPECT_TRUE(lacks("t_tmpfs")(search_names("t_tmpfs")));
  EXPECT_TRUE(has("c_two")(search_names("c_two")));
  // The mount table settles before the device thread reads it.
  const auto within = [&] { return change_deadline_of(a) + 1s; };

  // Mounted over a folder: the folder and what it held leave the index.
  ASSERT_TRUE(mounts.tmpfs(a + "cov")) << std::strerror(errno);
  EXPECT_TRUE(search_until("c_", [](const std::vector<std::string>& n) { return n.empty(); }, within()))
      << server_->log();
  EXPECT_TRUE(lacks("cov")(search_names("cov")));

  // Unmounted (the one of the start, and the one just made): what each
  // folder holds appears, and later changes inside them are followed.
  ASSERT_TRUE(mounts.unmount(a + "held"));
  ASSERT_TRUE(mounts.unmount(a + "cov"));
  for (const char* name : {"x_held", "y_held", "c_one", "c_two"}) {
    EXPECT_TRUE(search_until(name, has(name), within())) << name << "\n" << server_->log();
  }
  EXPECT_TRUE(lacks("t_tmpfs")(search_names("t_tmpfs")));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms));
  write_file(a + "held/s/z_later");
  write_file(a + "cov/d/w_later");
  for (const char* name : {"z_later", "w_later"}) {
    EXPECT_TRUE(search_until(name, has(name), within())) << name << "\n" << server_->log();
  }

  // Mounted over the volume's own root: another medium there. The old one
  // is no longer said to be watched, and the index shows the new one.
  ASSERT_TRUE(mounts.tmpfs(mount_point("a"))) << std::strerror(errno);
  write_file(a + "over_root");
  EXPECT_TRUE(search_until("over_root", has("over_root"), within() + 5s)) << server_->log();
  EXPECT_TRUE(search_until("_held", [](const std::vector<std::string>& n) { return n.empty(); }, within()));
  // The new medium's later records may still be applied for a moment: its
  // entry is waited for, the old one is offline all along.
  json status;
  std::vector<std::string> syncs;
  const auto guard = std::chrono::steady_clock::now() + stall_guard;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(25ms);
    status = ask({{"id", 4}, {"type", "status"}});
    syncs.clear();
    for (const json& v : status["volumes"]) {
      if (v["mount"] == a) syncs.push_back(v["sync"]);
    }
    if (syncs == std::vector<std::string>{"offline", "watching"} || std::chrono::steady_clock::now() >= guard) break;
  }
  EXPECT_EQ(syncs, (std::vector<std::string>{"offline", "watching"})) << status.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * quiet_ms));
  write_file(a + "over_later");
  EXPECT_TRUE(search_until("over_later", has("over_later"), within())) << server_->log();
}

// The kernel's watch limit runs out while the server follows a tree moved
// into the volume: what the watch reported up to then still reaches the
// index, and the volume is left unwatched with a warning, also logged, that
// names the limit that ran out: here the server's own user namespace's,
// far below the host's.
TEST_F(ServiceE2E, AtTheWatchLimitWhatCameWithItIsIndexedAndTheLimitIsNamed) {
  const std::string a = root("a");
  // Built where the server cannot look (nor watch), then moved in at once.
  std::filesystem::create_directories(a + "stage/tree");
  ASSERT_EQ(::chmod((a + "stage").c_str(), 0700), 0);
  constexpr int folders = 6;
  for (int i = 0; i < folders; ++i) {
    const std::string sub = a + "stage/tree/s" + std::to_string(i);
    std::filesystem::create_directory(sub);
    write_file(sub + "/late" + std::to_string(i));
  }
  // The root is the only folder the server can watch at first.
  start_server(mount_point("a"), 4);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(volume_until(a, [](const json& v) { return v["sync"] == "watching"; }, stall_guard)) << volume(a).dump();
  std::filesystem::rename(a + "stage/tree", a + "tree");

  EXPECT_TRUE(volume_until(a, [](const json& v) { return v["sync"] == "unwatched"; }, stall_guard))
      << volume(a).dump() << server_->log();
  const std::string why = volume(a).value("watch_error", "");
  EXPECT_NE(why.find("user.max_inotify_watches(현재 4, 이 프로세스의 사용자 네임스페이스)"), std::string::npos) << why;
  EXPECT_NE(why.find("sysctl user.max_inotify_watches="), std::string::npos) << why;
  EXPECT_TRUE(server_->wait_log(why, stall_guard)) << server_->log();
  for (int i = 0; i < folders; ++i) {
    const std::string name = "late" + std::to_string(i);
    EXPECT_TRUE(search_until(name, has(name), change_deadline_of(a))) << name << "\n" << volume(a).dump();
  }
}

TEST_F(ServiceE2E, ClientsAreIsolatedAndTheSocketIsHeldOnce) {
  start_server(mount_point("a"));

  // Another user's connection is closed before a byte is read or written.
  Fd stranger = connect_as(socket_, 0);
  ASSERT_TRUE(stranger.valid());
  const std::string status = R"({"id":1,"type":"status"})";
  (void)vorna::transport::write_frame(stranger, std::as_bytes(std::span(status)));
  char byte;
  EXPECT_LE(recv(stranger.get(), &byte, 1, 0), 0);
  // ...and the server's log says who it was and why.
  EXPECT_TRUE(server_->wait_log("연결 거부: uid 0 · pid " + std::to_string(getpid()) +
                                    " · 이 개발 서버는 uid 65534의 연결만 받음(root도 받지 않음)\n",
                                stall_guard))
      << server_->log();

  // Half a frame header, then silence: the others are served meanwhile.
  Fd hanging = connect_as(socket_, server_uid);
  ASSERT_TRUE(hanging.valid());
  ASSERT_EQ(send(hanging.get(), "\x10\x00", 2, MSG_NOSIGNAL), 2);
  Fd other = connect_as(socket_, server_uid);
  EXPECT_EQ(request(other, {{"id", 9}, {"type", "generation"}}).value("ok", false), true);
  EXPECT_EQ(ask({{"id", 10}, {"type", "status"}}).value("ok", false), true);

  struct stat socket_st {}, lock_st {};
  ASSERT_EQ(lstat(socket_.c_str(), &socket_st), 0);
  ASSERT_EQ(lstat((socket_ + ".lock").c_str(), &lock_st), 0);
  ServiceChild second(VORNA_SERVICE_BIN, {"--console", "--pipe-suffix", "e2e"}, server_uid, server_env());
  EXPECT_EQ(second.wait_exit(), 3);
  EXPECT_NE(second.log().find("파이프를 만들 수 없습니다(이미 다른 서비스가 실행 중일 수 있음): " + socket_ +
                             ": Address already in use (os error 98)\n"),
            std::string::npos)
      << second.log();
  EXPECT_TRUE(server_->running());
  // The refused server leaves the first one's socket and lock file as they
  // were, and the first goes on serving.
  struct stat st {};
  EXPECT_TRUE(lstat(socket_.c_str(), &st) == 0 && st.st_ino == socket_st.st_ino) << "socket removed";
  EXPECT_TRUE(lstat((socket_ + ".lock").c_str(), &st) == 0 && st.st_ino == lock_st.st_ino) << "lock file removed";
  Fd later = connect_as(socket_, server_uid);
  EXPECT_EQ(request(later, {{"id", 11}, {"type", "status"}}).value("ok", false), true);
}

// A socket that cannot be made, in a runtime folder the server may not
// write to or on a file system with no inode left (the lock file takes the
// last one), is told with its path before the system's error, and the
// server ends with code 3.
TEST_F(ServiceE2E, ASocketThatCannotBeMadeIsToldWithItsPath) {
  Mounts mounts;
  const struct {
    const char* name;
    const char* tmpfs;  // mount options of the runtime folder; null: a folder of root's
    const char* error;
  } cases[] = {
      {"a folder of root's", nullptr, "Permission denied (os error 13)"},
      {"no inode left", "nr_inodes=2,size=64k,mode=0700,uid=65534,gid=65534", "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.path() + "/run-" + (c.tmpfs ? "full" : "root");
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    if (c.tmpfs) {
      ASSERT_TRUE(mounts.tmpfs(dir, c.tmpfs)) << std::strerror(errno);
    } else {
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    std::vector<std::string> env = server_env();
    env.front() = "XDG_RUNTIME_DIR=" + dir;
    ServiceChild server(VORNA_SERVICE_BIN, {"--console", "--pipe-suffix", "e2e", "--volumes", mount_point("a")},
                        server_uid, env);
    EXPECT_EQ(server.wait_exit(), 3) << server.log();
    EXPECT_NE(server.log().find("파이프를 만들 수 없습니다(이미 다른 서비스가 실행 중일 수 있음): " + dir +
                                "/vornafile-engine-e2e.sock: " + c.error + "\n"),
              std::string::npos)
        << server.log();
  }
}

// A stop signal ends the server through its accept loop: the socket and its
// lock file are gone, and the parent sees the server ended by that signal.
TEST_F(ServiceE2E, StopSignalsRemoveTheSocketAndItsLock) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    start_server(mount_point("a"));
    struct stat st {};
    ASSERT_EQ(stat(socket_.c_str(), &st), 0);
    ASSERT_EQ(stat((socket_ + ".lock").c_str(), &st), 0);
    ASSERT_EQ(kill(server_->pid(), sig), 0);
    const int status = server_->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_NE(server_->log().find(std::string("SIG") + sigabbrev_np(sig) + " 받음: 소켓을 지우고 끝냄"),
              std::string::npos)
        << server_->log();
    EXPECT_NE(stat(socket_.c_str(), &st), 0) << "socket left behind";
    EXPECT_NE(stat((socket_ + ".lock").c_str(), &st), 0) << "lock file left behind";
  }
}

TEST(ServiceCommandLine, HelpPrintsTheUsageAndExitsZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"--console", "--pipe-suffix", "x", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string out;
    auto run = vorna::platform::run_captured(VORNA_SERVICE_BIN, args, {.memory = &out}, 1 << 20);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->err, "");
    EXPECT_TRUE(out.starts_with("사용법: vorna-service --console --pipe-suffix <이름> [--volumes <마운트 지점,...>]\n"))
        << out;
    EXPECT_NE(out.find("--volumes <목록>       색인할 볼륨의 마운트 지점"), std::string::npos);
  }
}

TEST(ServiceCommandLine, VersionPrintsTheProjectVersionAndExitsZero) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, std::vector<std::string>{"--console", "--version", "--bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::string out;
    auto run = vorna::platform::run_captured(VORNA_SERVICE_BIN, args, {.memory = &out}, 1 << 20);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->err, "");
    EXPECT_EQ(out, std::string("vorna-service ") + vorna::project_version + "\n");
  }
}

// Needs no mount: each refusal's line on standard error and exit code.
TEST(ServiceCommandLine, RefusalsPrintTheirLineAndExitCode) {
  struct Row {
    std::vector<std::string> args;
    uid_t uid;
    int code;
    std::string err;
  };
  const uid_t user = geteuid() == 0 ? server_uid : geteuid();
  std::vector<Row> rows = {
      {{"--volumes", "/", "--nope"}, user, 2, "알 수 없는 인자: --nope\n"},
      {{"--console"}, user, 2,
       "--console 실행에는 --pipe-suffix <이름>이 필요합니다(제품 파이프 이름은 systemd 서비스 전용).\n"},
      {{"--console", "--pipe-suffix", "a.b"}, user, 2,
       "파이프 이름을 만들 수 없습니다: 파이프 접미사는 영문 · 숫자 · - · _ 1~32자: a.b\n"},
      {{"--console", "--pipe-suffix"}, user, 2, "--pipe-suffix 값이 필요합니다\n"},
      {{"--broker-pid", "12"}, user, 2, "worker-only arguments\n"},
      {{"--worker", "--console"}, user, 2, "worker arguments cannot be combined with console/volumes\n"},
      {{"--pipe-suffix", "dev"}, user, 2, "systemd 실행에는 --volumes/--pipe-suffix를 사용하지 않습니다.\n"},
      {{"--worker", "--broker-pid", "1", "--broker-created", "1", "--generation-seed", "4294967297"}, user, 1,
       "limited worker failed: invalid production generation seed\n"},
  };
  if (geteuid() == 0) rows.push_back({{"--console", "--pipe-suffix", "e2e-root"}, 0, 1, "SYSTEM console collection is forbidden\n"});
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    ServiceChild c(VORNA_SERVICE_BIN, r.args, r.uid, {"XDG_RUNTIME_DIR=/nonexistent"});
    EXPECT_EQ(c.wait_exit(), r.code);
    EXPECT_EQ(c.log(), r.err);
  }
}

// Rows that carry the paths of a chain of 2,000 nested folders with long
// names: a full page of them would pass the 64 MiB frame by far.
class LongRowsE2E : public ServiceE2E {
 protected:
  LongRowsE2E() { image_bytes_ = 32 << 20; }

  static constexpr int depth = 2000;
  // The folder at `level` (from 1) of a chain of nested folders.
  static std::string name_at(int level) {
    char stem[24];
    std::snprintf(stem, sizeof stem, "chain_%04d_", level);
    return std::string(stem) + std::string(89, 'x');  // 100 bytes
  }
  // The chain on volume "a": its deep rows are long enough that a page of
  // them passes the reply's byte bound.
  void make_chain() {
    Fd at(::open(mount_point("a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 1; level <= depth && at; ++level) {
      ASSERT_EQ(::mkdirat(at.get(), name_at(level).c_str(), 0755), 0) << level;
      at = Fd(::openat(at.get(), name_at(level).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(at.valid());
  }
};

TEST_F(LongRowsE2E, APageThatWouldPassTheFrameIsCutAtWholeRowsAndPagingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  start_server(mount_point("a"));
  const auto page = [&](uint64_t offset, uint64_t limit, const json& generation) {
    json req = {{"id", 7}, {"type", "search"}, {"query", "chain_"}, {"sort", "name"}, {"offset", offset}, {"limit", limit}};
    if (!generation.is_null()) req["generation"] = generation;
    return ask(req);
  };
  // A small page fits whole and says nothing of a cut.
  const json small = page(0, 100, nullptr);
  ASSERT_TRUE(small.value("ok", false)) << small.dump().substr(0, 400);
  EXPECT_EQ(small["rows"].size(), 100u);
  EXPECT_FALSE(small.contains("cut"));

  // The full page is answered, cut after its last whole row under the bound.
  const json first = page(0, 5000, nullptr);
  ASSERT_TRUE(first.value("ok", false)) << first.dump().substr(0, 400);
  EXPECT_EQ(first["total"], depth);
  ASSERT_TRUE(first.contains("cut")) << "no cut: " << first["rows"].size() << " rows";
  const size_t held = first["rows"].size();
  EXPECT_EQ(first["cut"]["rows"], held);
  EXPECT_LE(first["cut"]["byte_bound"].get<uint64_t>(), uint64_t{64} << 20);
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, static_cast<size_t>(depth));
  for (size_t i = 0; i < held; ++i) ASSERT_EQ(first["rows"][i]["name"], name_at(static_cast<int>(i) + 1)) << i;

  // The client goes on at the row after the last one it holds, in the same
  // generation, on the same connection.
  const json second = page(held, 5000, first["generation"]);
  ASSERT_TRUE(second.value("ok", false)) << second.dump().substr(0, 400);
  ASSERT_FALSE(second["rows"].empty());
  EXPECT_EQ(second["rows"][0]["name"], name_at(static_cast<int>(held) + 1));
  ASSERT_TRUE(second.contains("cut"));
  EXPECT_EQ(second["cut"]["rows"], second["rows"].size());
  EXPECT_LT(second["rows"].size(), held);  // deeper rows are longer
  EXPECT_TRUE(server_->wait_log("응답 행을 바이트 한도에서 자름: search · " + std::to_string(held) + "/2000행", stall_guard))
      << server_->log();
}

// The main page over the real server: scrolled into the deep end of the
// chain, where the service cuts every page, it shows each row of the page,
// the ones after the cut included.
TEST_F(LongRowsE2E, ThePageShowsTheRowsAfterACut) {
  ASSERT_NO_FATAL_FAILURE(make_chain());
  start_server(mount_point("a"));
  constexpr int row = 1970;  // in the page of rows 1800-1999, past its cut
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + run_dir_, "TZ=UTC"};
  const std::vector<std::string> run = {
      "-c", "exec node " VORNA_SOURCE_DIR "/tests/ui/real_server.mjs " + socket_ + " chain_ " + std::to_string(row) + " 1>&2"};
  ServiceChild page("/bin/sh", run, server_uid, env);
  const int code = page.wait_exit();
  const std::string log = page.log();
  if (code == 77 || code == 127) GTEST_SKIP() << "no node or browser here: " << log;  // 127: no node
  ASSERT_EQ(code, 0) << log;
  json shown;  // the last JSON line; chromium may have written lines of its own
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("{")) shown = json::parse(line, nullptr, false);
  }
  ASSERT_TRUE(shown.is_object()) << log;
  EXPECT_TRUE(server_->wait_log("응답 행을 바이트 한도에서 자름: search · ", stall_guard)) << server_->log();
  EXPECT_EQ(shown["settled"], true) << shown.dump().substr(0, 2000);
  ASSERT_GE(shown["rows"].size(), 10u) << shown.dump().substr(0, 2000);
  for (const json& r : shown["rows"]) {
    const int i = r[0];
    ASSERT_TRUE(r[1].is_string()) << "row " << i << " never arrived";
    EXPECT_EQ(r[1], name_at(i + 1)) << i;
  }
  EXPECT_EQ(shown["rows"][0][0], row);
  EXPECT_EQ(shown["errors"], json::array());
}

}  // namespace
