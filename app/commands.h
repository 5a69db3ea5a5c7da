// app/commands.h: the pages' command surface. Every page call arrives here
// by name with one JSON object of arguments and is answered exactly once.
// Inline commands answer before dispatch_command returns; task commands run
// on the host's blocking pool and answer on the main thread.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/unavailable_kind.h"

namespace vorna::app {

struct AppState;
struct AssetTable;

// An answer that is JSON text already, a service's reply: the page gets the
// text as it came and parses it itself.
struct JsonText {
  std::string text;
};
using Answer = std::variant<nlohmann::json, JsonText>;
// A command's failure: the text the page gets, and for an `engine` call that
// reached no service that serves it, why, as the kind the rejection carries
// beside the text (the pages decide by it, never by the text).
struct CommandFailure {
  CommandFailure(std::string text) : text(std::move(text)) {}  // NOLINT: every plain failure is a text
  CommandFailure(std::string text, UnavailableKind kind) : text(std::move(text)), kind(kind) {}
  std::string text;
  std::optional<UnavailableKind> kind;
};
using CommandResult = std::expected<Answer, CommandFailure>;

// The commands that answer with JsonText: the host script parses their
// answers in the page.
inline constexpr std::string_view text_answer_commands[] = {"engine"};
using Responder = std::function<void(CommandResult)>;

// What the commands need of the windowing side. Everything but run_blocking
// is called on the main thread.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Runs `job` on a worker thread; the job hands its answer to on_main.
  virtual void run_blocking(std::function<void()> job) = 0;
  // Runs `fn` on the main thread, later.
  virtual void on_main(std::function<void()> fn) = 0;
  virtual void open_settings_window() = 0;
  virtual void close_settings_window() = 0;
  // Opens a file or folder with the desktop's default handler; the path
  // travels as data. Called on a worker thread.
  [[nodiscard]] virtual std::expected<void, std::string> open_default(const std::string& path) = 0;
  // Shows the item selected in the file manager, or opens its folder.
  [[nodiscard]] virtual std::expected<void, std::string> reveal(const std::string& path) = 0;
};

// The shell's own rejection of a call that never reaches a command.
[[nodiscard]] std::string command_not_found_text(std::string_view name);

// Takes a call the pages may make; false (not answered) for any other name:
// the caller rejects it with command_not_found_text.
bool dispatch_command(AppState& app, const AssetTable& assets, CommandHost& host, const std::string& name,
                      const nlohmann::json& args, Responder respond);

}  // namespace vorna::app
