/*
 * Tests settings loading, patching, saving and the autostart entry against files in a temporary
 * folder. The fixture points SettingsPlaces into that folder and uses a program path containing a
 * space. store() builds a SettingsStore whose callback counts its calls in url_changes_. Loading
 * tests feed damaged files and expect defaults, and patch tests check which keys and types are
 * taken. Store tests check that a file is written only on a real change, that a failed write keeps
 * the old state, and when an existing autostart entry counts as this program's.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fixture_tree.h"

namespace vorna::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the file in binary mode, so the bytes come back unchanged for exact comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates missing parent folders first, so a test can write a settings or autostart file before
// the store ever has.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files live under the temporary folder, so each test starts with neither present.
    places_.settings_file = (dir_ / "VornaFile/settings.json").string();
    places_.autostart_file = (dir_ / "autostart/vornafile.desktop").string();
    // The space in the program path exercises the quoting of the Exec line.
    places_.program = "/opt/vorna file/vornafile";
    places_.icon = "app.vornafile.app";
  }
  SettingsStore store(Settings loaded = {}) {
    return SettingsStore(places_, loaded, [this] { ++url_changes_; });
  }

  testsupport::TempDir tmp_;
  // Initialised after tmp_, because members are initialised in declaration order.
  const fs::path dir_ = tmp_.path();
  SettingsPlaces places_;
  int url_changes_ = 0;
};

TEST_F(SettingsTest, LoadingDamagedFilesGivesDefaults) {
  struct Row {
    const char* name;
    std::string text;
    bool close_to_tray;
    size_t excluded;
  };
  // Each row gives the file text and the expected close_to_tray value and exclusion count. Damaged
  // input falls back to defaults for the whole file, but two leading BOMs still load. A relative
  // exclusion is dropped while the rest of the file is kept, and "/a//b/" and "/a/b" collapse to
  // one entry.
  const Row rows[] = {
      {"array", "[1,2]", true, 0},
      {"null", "null", true, 0},
      {"not JSON", "close_to_tray = false", true, 0},
      {"not UTF-8", "{\"update_url\":\"\xff\"}", true, 0},
      {"two BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF{\"close_to_tray\":false}", false, 0},
      {"relative exclusion dropped alone", R"({"close_to_tray":false,"duplicate_excluded_paths":["rel/x"]})", false, 0},
      {"good list", R"({"duplicate_excluded_paths":["/a//b/","/a/b"]})", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write(*places_.settings_file, row.text);
    const Settings s = load_settings(places_.settings_file);
    EXPECT_EQ(s.close_to_tray, row.close_to_tray);
    EXPECT_EQ(s.duplicate_excluded_paths.size(), row.excluded);
    // Only the not-UTF-8 row checks update_url, which must be the default; the other rows compare
    // the value with itself.
    EXPECT_EQ(s.update_url, row.name == std::string("not UTF-8") ? default_update_url : s.update_url);
  }
  // No path at all and a missing file both give default settings.
  EXPECT_EQ(load_settings(std::nullopt), Settings{});
  EXPECT_EQ(load_settings((dir_ / "missing.json").string()), Settings{});
}

TEST_F(SettingsTest, PatchTakesOnlyWellTypedKeys) {
  const Settings base;
  // A wrongly typed close_to_tray and an unknown key are ignored, the URL is trimmed of
  // surrounding white space, and the patch still succeeds.
  auto s = apply_settings_patch(base, json{{"close_to_tray", "no"}, {"update_url", "  https://x/u.json \t"},
                                           {"update_auto_check", false}, {"autostart", true}, {"other", 1}});
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->close_to_tray);
  EXPECT_FALSE(s->update_auto_check);
  EXPECT_EQ(s->update_url, "https://x/u.json");
  // A patch that is not an object leaves the settings unchanged.
  EXPECT_EQ(apply_settings_patch(base, json::array()).value(), base);
  // A bad exclusion list fails the whole patch, even with a valid close_to_tray beside it.
  for (const json& bad : {json(nullptr), json(5), json::array({"/a", 1})}) {
    SCOPED_TRACE(bad.dump());
    auto r = apply_settings_patch(base, json{{"duplicate_excluded_paths", bad}, {"close_to_tray", false}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "중복 제외 경로는 문자열 배열이어야 합니다");
  }
  EXPECT_FALSE(apply_settings_patch(base, json{{"duplicate_excluded_paths", {"relative"}}}));
}

TEST_F(SettingsTest, SaveWritesTheFileOnlyOnAChange) {
  auto s = store();
  // An empty patch changes nothing, so no file is written.
  ASSERT_TRUE(s.set(json::object()));
  EXPECT_FALSE(fs::exists(*places_.settings_file));

  // The two exclusions collapse to "/x". The file holds the keys in sorted order with a two-space
  // indent and no trailing newline.
  auto view = s.set(json{{"close_to_tray", false}, {"duplicate_excluded_paths", {"/x/", "/x"}}});
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(read(*places_.settings_file),
            "{\n  \"close_to_tray\": false,\n  \"duplicate_excluded_paths\": [\n    \"/x\"\n  ],\n"
            "  \"update_auto_check\": true,\n  \"update_url\": \"https://vornafile.app/update/latest.json\"\n}");
  // The write leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(*places_.settings_file + ".tmp"));
  EXPECT_EQ(load_settings(places_.settings_file), s.copy());
  EXPECT_EQ((*view)["settings_path"], *places_.settings_file);
  EXPECT_EQ((*view)["version"], project_version);  // the build's one version
  // Changing other keys does not fire the callback.
  EXPECT_EQ(url_changes_, 0);

  // After trimming, the second set changes nothing, so the callback fires only once.
  ASSERT_TRUE(s.set(json{{"update_url", " https://y/latest.json "}}));
  ASSERT_TRUE(s.set(json{{"update_url", "https://y/latest.json"}}));
  EXPECT_EQ(url_changes_, 1);
  // An empty URL turns updates off in the view.
  auto off = s.set(json{{"update_url", ""}});
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["update"]["enabled"], false);
}

TEST_F(SettingsTest, FailedSaveKeepsTheOldSettings) {
  auto s = store();
  ASSERT_TRUE(s.set(json{{"close_to_tray", false}}));
  const std::string before = read(*places_.settings_file);
  // A folder where the temporary file would go: the write fails.
  fs::create_directory(*places_.settings_file + ".tmp");
  // The failed save returns an error, and the in-memory update_auto_check keeps its old value.
  auto r = s.set(json{{"update_auto_check", false}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("설정을 쓸 수 없습니다: ")) << r.error();
  EXPECT_TRUE(s.copy().update_auto_check);
  EXPECT_EQ(read(*places_.settings_file), before);

  // Without a settings file path, every set fails and the view shows a null path.
  SettingsPlaces nowhere = places_;
  nowhere.settings_file.reset();
  SettingsStore lost(nowhere, {});
  auto r2 = lost.set(json{{"close_to_tray", false}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "XDG_CONFIG_HOME를 찾을 수 없습니다");
  EXPECT_EQ(lost.view()["settings_path"], nullptr);
}

TEST_F(SettingsTest, AutostartEntryRoundTrip) {
  auto s = store();
  EXPECT_EQ(s.view()["autostart"], false);
  // Switching autostart off succeeds even when no entry exists.
  ASSERT_TRUE(s.set(json{{"autostart", false}}));  // none there: still fine

  auto on = s.set(json{{"autostart", true}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ((*on)["autostart"], true);
  EXPECT_EQ((*on)["autostart_command"], "\"/opt/vorna file/vornafile\" --tray");
  EXPECT_FALSE(fs::exists(*places_.settings_file));  // only autostart changed
  const std::string entry = read(*places_.autostart_file);
  // The program path is quoted in the Exec line because it contains a space.
  EXPECT_NE(entry.find("\nExec=\"/opt/vorna file/vornafile\" --tray\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=app.vornafile.app\n"), std::string::npos) << entry;

  // Letter case of the program path is not what tells them apart.
  write(*places_.autostart_file, "[Desktop Entry]\nExec=\"/OPT/VORNA FILE/VORNAFILE\" --TRAY\n");
  // An entry that differs only in letter case still counts as on.
  EXPECT_EQ(s.view()["autostart"], true);

  // Switching autostart off removes the entry file.
  ASSERT_TRUE(s.set(json{{"autostart", false}}));
  EXPECT_FALSE(fs::exists(*places_.autostart_file));
}

// Run through a command on PATH, the program still knows an entry that names
// its own path (as earlier builds wrote it): it is on, and can be switched off.
TEST_F(SettingsTest, AutostartEntryNamingTheProgramsOwnPathCounts) {
  // program is the command the entry should name, and program_path is the file it runs; an entry
  // naming either one counts.
  places_.program = "/usr/bin/vornafile";
  places_.program_path = "/usr/lib/vornafile/vornafile";
  auto s = store();
  struct Case {
    const char* exec;
    bool on;
  };
  const Case cases[] = {
      {"\"/usr/lib/vornafile/vornafile\" --tray", true},
      {"\"/usr/bin/vornafile\" --tray", true},
      {"\"/usr/local/bin/vornafile\" --tray", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    write(*places_.autostart_file, std::string("[Desktop Entry]\nExec=") + c.exec + "\n");
    EXPECT_EQ(s.view()["autostart"], c.on);
  }
  ASSERT_TRUE(s.set(json{{"autostart", false}}));
  EXPECT_FALSE(fs::exists(*places_.autostart_file));
  ASSERT_TRUE(s.set(json{{"autostart", true}}));
  // A newly written entry names program, not program_path.
  EXPECT_NE(read(*places_.autostart_file).find("\nExec=\"/usr/bin/vornafile\" --tray\n"), std::string::npos);
}

// An entry written under another PATH names the program through another
// link: it is on when the file it names is the program, whatever the text.
TEST_F(SettingsTest, AutostartEntryNamingTheProgramThroughAnotherLinkCounts) {
  // The program is reached through two symlinks, and a plain file with the same name sits
  // elsewhere to prove that the text alone does not decide.
  const fs::path program = dir_ / "lib/vornafile";
  write(program, "program");
  write(dir_ / "other/vornafile", "another program");
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "local bin");
  fs::create_symlink(program, dir_ / "bin/vornafile");
  fs::create_symlink(program, dir_ / "local bin/vorna%file");
  places_.program = (dir_ / "bin/vornafile").string();
  places_.program_path = program.string();
  auto s = store();
  struct Case {
    std::string exec;
    bool on;
  };
  // In Exec text, %% stands for one %, so these entries name the link "vorna%file". Only the
  // argument --tray, in any letter case, counts; a missing or extra argument, another file or a
  // path that does not exist is off.
  const Case cases[] = {
      {"\"" + (dir_ / "local bin/vorna%%file").string() + "\" --tray", true},
      {"\"" + (dir_ / "local bin/vorna%%file").string() + "\" --TRAY", true},
      {"\"" + (dir_ / "other/vornafile").string() + "\" --tray", false},
      {"\"" + (dir_ / "local bin/vorna%%file").string() + "\"", false},
      {"\"" + (dir_ / "local bin/vorna%%file").string() + "\" --tray --other", false},
      {"\"" + (dir_ / "nowhere").string() + "\" --tray", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    write(*places_.autostart_file, "[Desktop Entry]\nExec=" + c.exec + "\n");
    EXPECT_EQ(s.view()["autostart"], c.on);
  }
}

TEST(AutostartEntry, ProgramPathIsQuotedAsData) {
  // A quote, dollar sign, backtick and backslash each get a doubled backslash inside the quotes, %
  // is doubled, and a newline is written as \n. An empty icon name writes no Icon line.
  const std::string entry = autostart_entry_text("/p/a\"b$c`d\\e%f\ng", "");
  EXPECT_EQ(entry.find("Icon="), std::string::npos) << entry;  // no icon name, no line
  EXPECT_NE(entry.find("Exec=\"/p/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\\ng\" --tray\n"), std::string::npos) << entry;
  // A byte that is not UTF-8 becomes U+FFFD in the command line.
  EXPECT_EQ(autostart_command_line("/p/\xff"), "\"/p/\xEF\xBF\xBD\" --tray");
}

}  // namespace
}  // namespace vorna::app
