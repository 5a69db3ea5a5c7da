/*
 * These tests drive dispatch_command through call() with an InlineHost that runs every job and
 * main-thread callback immediately and records open, reveal and settings requests. SetUp grants
 * all eleven command names and builds an AppState whose pipe name maps to a socket in a private
 * runtime folder, with an update URL that cannot be reached. The checks cover which names are
 * taken and how arguments are validated. They also cover how open and reveal treat missing files
 * and non-UTF-8 paths, and which commands answer inline. The engine tests show how ids are stamped
 * and replies passed through, and how failures carry a kind beside their text.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string_view>

#include "app/app_state.h"
#include "app/asset_table.h"
#include "app/service_launch.h"
#include "base/path.h"
#include "base/utf8.h"
#include "protocol/frame.h"
#include "tests/double/service_double.h"
#include "tests/support/runtime_dir.h"

namespace vorna::app {
namespace {

using namespace std::literals;
using nlohmann::json;

// An answer as the page sees it: JSON text parsed, a value as it is.
json value(const CommandResult& result) {
  // An engine reply arrives as JsonText holding the service's raw bytes, while inline commands
  // answer with a json value; parsing the text lets tests compare both the same way.
  if (const auto* text = std::get_if<JsonText>(&*result)) return json::parse(text->text);
  return std::get<json>(*result);
}

// Runs everything at once on the calling thread and records what it was asked.
class InlineHost final : public CommandHost {
 public:
  // Running the job inline means the answer callback fires before dispatch_command returns, which
  // call() relies on to check that exactly one answer came.
  void run_blocking(std::function<void()> job) override { job(); }
  void on_main(std::function<void()> fn) override { fn(); }
  void open_settings_window() override { ++settings_opened; }
  void close_settings_window() override {}
  std::expected<void, std::string> open_default(const std::string& path) override {
    opened.push_back(path);
    return {};
  }
  std::expected<void, std::string> reveal(const std::string& path) override {
    revealed.push_back(path);
    return {};
  }
  int settings_opened = 0;
  std::vector<std::string> opened, revealed;
};

constexpr std::string_view all_commands[] = {"engine",        "open_path",      "reveal_path",  "app_info",
                                             "get_settings",  "set_settings",   "open_settings", "close_settings",
                                             "update_check",  "update_download", "update_install"};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.commands = all_commands;
    Settings settings;
    settings.update_url = "https://127.0.0.1:9/latest.json";  // never the network
    // The pipe name's suffix c1 maps to dir_/vornafile-engine-c1.sock, as the app_info test
    // expects.
    state_.emplace("\\\\.\\pipe\\vornafile-engine-c1", SettingsPlaces{}, settings);
  }

  // The answer of one call, or nullopt when the dispatcher did not take it.
  std::optional<CommandResult> call(const std::string& name, const json& args) {
    std::optional<CommandResult> answer;
    // The lambda fails the test if the dispatcher answers twice; taken false means the name was
    // unknown or not granted.
    const bool taken = dispatch_command(*state_, table_, host_, name, args, [&](CommandResult r) {
      EXPECT_FALSE(answer.has_value()) << "answered twice";
      answer = std::move(r);
    });
    if (!taken) return std::nullopt;
    EXPECT_TRUE(answer.has_value()) << "not answered";
    return answer;
  }

  testsupport::RuntimeDir runtime_;  // where the engine's socket is looked for
  // runtime_ is declared before dir_, so the folder exists before its path is copied.
  const std::string dir_ = runtime_.path();
  AssetTable table_{};
  InlineHost host_;
  // Held in an optional so SetUp can emplace it once the settings are ready.
  std::optional<AppState> state_;
};

TEST_F(CommandsTest, UnknownOrUngrantedNamesAreNotTaken) {
  // A trailing space, a case change, a prefix and the empty name are all refused; matching is
  // exact.
  for (const char* name : {"Engine", "engine ", "open", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::object()));
  }
  EXPECT_EQ(command_not_found_text("Engine"), "Command Engine not found");
  // app_info is a known command, but once only engine is granted it is not taken either.
  table_.commands = std::span(all_commands, 1);  // the configuration grants engine only
  EXPECT_FALSE(call("app_info", json::object()));
}

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheBody) {
  struct Row {
    const char* name;
    json args;
    const char* error;
  };
  // A missing key and a wrong type give different texts; every row's error has an empty kind,
  // since the failure is not about reaching the service.
  const Row rows[] = {
      {"open_path", json::object(), "command open_path missing required key path"},
      {"open_path", json{{"path", 5}},
       "invalid args `path` for command `open_path`: invalid type: integer `5`, expected a string"},
      {"reveal_path", json{{"path", nullptr}},
       "invalid args `path` for command `reveal_path`: invalid type: null, expected a string"},
      {"engine", json::object(), "command engine missing required key request"},
      {"set_settings", json::object(), "command set_settings missing required key patch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = call(row.name, row.args);
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().text, row.error);
    EXPECT_FALSE(answer->error().kind);
  }
  // Argument checks run before the body, so no row reached the host.
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(CommandsTest, OpenChecksTheFileRevealDoesNot) {
  // The name mixes a newline, a quote, a dollar and a semicolon; open_path checks the file first
  // and fails without calling the host.
  auto missing = call("open_path", json{{"path", dir_ + "/gone\n'$;.txt"}});
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().text, "파일을 찾을 수 없습니다(마지막 색인 이후 바뀌었을 수 있음)");
  EXPECT_TRUE(host_.opened.empty());

  // The folder itself exists, so opening it succeeds and answers null.
  auto present = call("open_path", json{{"path", dir_}});
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(value(*present), nullptr);
  // reveal_path does not check existence and hands the missing path straight to the host.
  auto reveal = call("reveal_path", json{{"path", dir_ + "/gone"}});
  ASSERT_TRUE(reveal && *reveal);
  EXPECT_EQ(host_.revealed, std::vector<std::string>{dir_ + "/gone"});
}

// A name that is not UTF-8 reaches the page as U+FFFD; open and reveal act
// on the real bytes the row carries in path_bytes.
TEST_F(CommandsTest, OpenAndRevealActOnTheRealBytesOfALossyPath) {
  for (const std::string& raw : {"\xC7\xD1\xB1\xDB.txt"s, "a\xFF"s}) {  // CP949 한글.txt, a lone 0xFF
    SCOPED_TRACE(percent_encode_path(raw));
    host_.opened.clear();
    host_.revealed.clear();
    const std::string real = dir_ + "/" + raw;
    std::string shown;
    // shown is what the page would display after lossy conversion; real keeps the raw bytes, which
    // path_bytes carries percent-encoded.
    append_utf8_lossy(shown, real);
    ASSERT_TRUE(std::ofstream(real).good());
    const json args{{"path", shown}, {"path_bytes", percent_encode_path(real)}};

    auto opened = call("open_path", args);
    ASSERT_TRUE(opened && *opened) << opened->error().text;
    EXPECT_EQ(host_.opened, std::vector<std::string>{real});
    auto revealed = call("reveal_path", args);
    ASSERT_TRUE(revealed && *revealed);
    EXPECT_EQ(host_.revealed, std::vector<std::string>{real});
    // The text alone names no file.
    auto lossy = call("open_path", json{{"path", shown}});
    ASSERT_TRUE(lossy && !*lossy);
    EXPECT_EQ(lossy->error().text, "파일을 찾을 수 없습니다(마지막 색인 이후 바뀌었을 수 있음)");
  }

  const std::string bad = "invalid args `path_bytes` for command `open_path`: not an absolute path in percent form";
  // Each row is malformed in its own way: a non-string, a bad hex digit, a cut-off escape, an
  // encoded NUL, and a path that is not absolute.
  const std::pair<json, std::string> rows[] = {
      {5, "invalid args `path_bytes` for command `open_path`: invalid type: integer `5`, expected a string"},
      {"%G0", bad}, {"/a%0", bad}, {"/a%00b", bad}, {"a%FF", bad},
  };
  host_.opened.clear();
  for (const auto& [bytes, error] : rows) {
    SCOPED_TRACE(bytes.dump());
    auto answer = call("open_path", json{{"path", dir_}, {"path_bytes", bytes}});
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().text, error);
  }
  // Every bad path_bytes was rejected even though path named a real folder, so the host opened
  // nothing.
  EXPECT_TRUE(host_.opened.empty());
}

TEST_F(CommandsTest, AppInfoAndSettingsAnswerInline) {
  auto info = call("app_info", json::object());
  ASSERT_TRUE(info && *info);
  // The page gets the socket path derived from the pipe name, not the pipe name itself.
  EXPECT_EQ(value(*info)["pipe"], dir_ + "/vornafile-engine-c1.sock");  // the socket, not the name on the wire
  EXPECT_EQ(value(*info)["spawned_service_pid"], nullptr);
  auto settings = call("get_settings", json::object());
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ(value(*settings)["settings"]["close_to_tray"], true);
  ASSERT_TRUE(call("open_settings", json::object()));
  EXPECT_EQ(host_.settings_opened, 1);
  auto update = call("update_check", json::object());
  // The update URL points at a closed loopback port, so the check fails.
  ASSERT_TRUE(update && !*update);
}

TEST_F(CommandsTest, EngineStampsIdsAndPassesTheReplyThrough) {
  testing::ServiceDouble server(dir_ + "/vornafile-engine-c1.sock");
  server.start();
  // The page's id 99 is replaced by the dispatcher's own counter, which starts at 1 and grows with
  // each call.
  for (uint64_t expected_id : {1u, 2u}) {
    auto answer = call("engine", json{{"request", {{"type", "search"}, {"query", "q"}, {"id", 99}}}});
    ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().text : "");
    // The service's bytes, not a rewriting of them.
    ASSERT_TRUE(std::holds_alternative<JsonText>(**answer));
    EXPECT_EQ(std::get<JsonText>(**answer).text, server.last_reply());
    EXPECT_EQ(value(*answer)["id"], expected_id);
    EXPECT_EQ(server.last_request()["id"], expected_id);
  }
  // A not_found reply is still a delivered answer, so the call succeeds and the code sits in the
  // payload.
  auto refused = call("engine", json{{"request", {{"type", "search"}, {"query", "x"}, {"scope", "/nowhere/"}}}});
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ(value(*refused)["code"], "not_found");
  server.stop();
  // With the server stopped the request fails at connection, before its null body matters.
  auto down = call("engine", json{{"request", nullptr}});
  ASSERT_TRUE(down && !*down);
  EXPECT_TRUE(down->error().text.starts_with("service_unavailable: ")) << down->error().text;
}

// An engine call that reaches no service that serves it fails with the
// kind the pages decide by beside the text they show; once the development
// service has refused for good the kind says none will be started, where
// the text alone would have said the socket is missing.
TEST_F(CommandsTest, AnEngineFailureCarriesItsKindBesideItsText) {
  testing::ServiceDouble server(dir_ + "/vornafile-engine-c1.sock");
  server.start();
  // Prefixes the payload with a protocol frame header, so the double sends it as a complete reply.
  auto waiting_reply = [](std::string_view payload) {
    const auto header = protocol::encode_frame_header(uint32_t(payload.size()));
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload);
  };
  struct Row {
    const char* name;
    std::function<void()> arrange;
    UnavailableKind kind;
    const char* words;
  };
  // Rows run in order and their effects stay in place: the server stopped by the second row is
  // still down when the third sets a lasting refusal, which turns the kind into not_started.
  const Row rows[] = {
      {"waits for its owner",
       [&] {
         server.raw_next_reply(waiting_reply(
             R"({"code":"collection_waiting","generation":0,"id":1,"message":"m","ok":false,"waiting_for":"owner_login"})"));
       },
       UnavailableKind::waiting, "화면에서 이 사용자로 로그인하면"},
      {"stopped", [&] { server.stop(); }, UnavailableKind::down, "서비스가 실행 중이 아닙니다"},
      {"refused for good",
       [&] { state_->service_refusal = std::string(root_refusal_text); },
       UnavailableKind::not_started, "개발 서비스는 root로 실행되지 않습니다"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto answer = call("engine", json{{"request", {{"type", "status"}}}});
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().kind, row.kind);
    EXPECT_TRUE(answer->error().text.starts_with("service_unavailable: ")) << answer->error().text;
    EXPECT_NE(answer->error().text.find(row.words), std::string::npos) << answer->error().text;
  }
}

}  // namespace
}  // namespace vorna::app
